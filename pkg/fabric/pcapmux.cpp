/*
 * Relays frames from local capture sockets to a websocket, one binary message per frame, on
 * coroutines that share one io_context and one thread. Route calls arrive on other threads: they
 * change the sockets map under the lock and post the socket work to that thread. A reader per
 * stream fills the stream's own buffer, queues a reference to it and sleeps until the websocket
 * task releases it, so a stream has at most one message queued or being written. The websocket
 * task dials, writes kept and queued messages, pings when idle and redials after a loss. Stop
 * posts the shutdown to the same thread, waits a bounded time and then joins it.
 */
#include "pkg/fabric/pcapmux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"
#include "pkg/kit/rate_limit.h"
#include "pkg/kit/spawn.h"
#include "pkg/net/websocket.h"
#include "pkg/response/response.h"

namespace pkg::fabric {

namespace asio = boost::asio;
namespace log = pkg::kit::log;
namespace ws = pkg::net::ws;
using asio::awaitable;
using SeqPacket = asio::generic::seq_packet_protocol;

// How often a capture peer that stays unreachable is logged again.
constexpr std::chrono::minutes kUnreachableLogWindow{10};

// ---------------------------------------------------------------------------------------------
// Keys and address

namespace {

// Gives -1 for a non-hexadecimal character, which the parser tells apart from the digit 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Strips the optional prefix and brackets, then folds the digits into 16 bytes in one pass. bytes
// is set at the very end, so a result holds either a key or an error text.
ParsedCaptureKey ParseCaptureKey(std::string_view t) {
  ParsedCaptureKey out;
  // Taken before anything is stripped, so length errors report the size the caller sent, while
  // format errors quote the stripped text.
  const std::size_t given = t.size();
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() >= kUrn.size()) {
    bool urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i) urn = urn && std::tolower(static_cast<unsigned char>(t[i])) == kUrn[i];
    if (urn) t.remove_prefix(kUrn.size());
  }
  // Each end is stripped by itself: the brackets need not match, and one may stand without the
  // other.
  if (!t.empty() && (t.front() == '{' || t.front() == '(' || t.front() == '[')) t.remove_prefix(1);
  if (!t.empty() && (t.back() == '}' || t.back() == ')' || t.back() == ']')) t.remove_suffix(1);
  CaptureKeyBytes bytes{};
  std::size_t digits = 0;
  bool lastWasDash = false;
  for (char c : t) {
    if (c == '-') {
      // A dash may stand only between two groups, once.
      bool boundary = digits == 8 || digits == 12 || digits == 16 || digits == 20;
      // The boundary is counted in digits, so a leading dash (0 digits) and one inside a group are
      // both refused, and "--" fails on its second dash.
      if (!boundary || lastWasDash) {
        out.error = fmt::format("invalid UUID format: {}", t);
        return out;
      }
      lastWasDash = true;
      continue;
    }
    lastWasDash = false;
    int v = HexValue(c);
    // The digit limit is tested before the write below, which keeps digits / 2 at 15 or less. Once
    // 32 digits are in, a further character other than a dash is a length error, whatever it is.
    if (v < 0 || digits >= 32) {
      out.error = digits >= 32 ? fmt::format("invalid UUID length: {}", given) : fmt::format("invalid UUID format: {}", t);
      return out;
    }
    // An even digit fills the high half of its byte and the next one the low half: "a7" gives
    // 0xa0, then 0xa7.
    bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] | (digits % 2 == 0 ? v << 4 : v));
    ++digits;
  }
  if (digits != 32 || lastWasDash) {
    out.error = fmt::format("invalid UUID length: {}", given);
    return out;
  }
  // The version is the 13th digit, the high half of byte 6: a third group of "4c1d" makes that
  // byte 0x4c and the version 4.
  int version = bytes[6] >> 4;
  if (version < 1 || version > 5) {
    out.error = fmt::format("invalid UUID version: {}", version);
    return out;
  }
  out.bytes = bytes;
  return out;
}

std::string CaptureKeyText(const CaptureKeyBytes& k) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11], k[12], k[13], k[14],
                     k[15]);
}

std::string PcapMuxURL(const std::string& controller) {
  std::string scheme = controller.find(":443") != std::string::npos ? "wss" : "ws";
  return scheme + "://" + controller + "/ws/pktsplit/add";
}

// ---------------------------------------------------------------------------------------------
// Streams and the websocket task, all on the multiplexer's one thread

namespace {

// The kind decides what a failed write costs: a header or an end is kept for the next connection,
// a frame is dropped.
enum class MuxMessageKind { kHeader, kFrame, kEnd };

// One capture socket and the message being built from it. The map, the queue and the reader
// coroutine hold it by shared_ptr, so it outlives its removal from the map until its last message
// is dealt with.
struct MuxStream {
  MuxStream(asio::io_context& io, const CaptureKeyBytes& k)
      : key(k), keyText(CaptureKeyText(k)), sock(io), readyTimer(io), finishedTimer(io) {}
  CaptureKeyBytes key;
  std::string keyText;
  int fd = -1;  // until the socket adopts it on the multiplexer's thread
  SeqPacket::socket sock;
  // Bytes 0-15 hold the key. The header message puts the 24-byte pcap header at 16; later messages
  // put a 16-byte record header there and the frame at 32.
  std::array<std::uint8_t, kStreamBuffer> buf{};
  asio::socket_base::message_flags outFlags{};
  // The flag carries the state and the timer serves as a condition variable: it is set to a time
  // that never comes, and cancelling it wakes the waiter, which checks the flag again. finished
  // and finishedTimer work the same way.
  bool ready = false;
  asio::steady_timer readyTimer;
  bool finished = false;
  asio::steady_timer finishedTimer;
  std::shared_ptr<MuxStream> predecessor;  // a replaced stream whose end message goes first
  std::uint64_t frames = 0;

  // The descriptor belongs either to sock or, before adoption, to fd; this closes whichever holds
  // it and may be called repeatedly. Closing sock also ends a pending receive with an error, which
  // is how a reader is told to finish.
  void closeSocket() {
    boost::system::error_code ec;
    if (sock.is_open()) sock.close(ec);
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

// Carries no bytes: the message is the first len bytes of the stream's buffer, which the reader
// leaves alone until release().
struct MuxOutgoing {
  std::shared_ptr<MuxStream> stream;
  std::size_t len = 0;
  MuxMessageKind kind = MuxMessageKind::kFrame;
};

// Writes the pcap record header at offsets 16-31, big-endian to agree with the global header. Both
// length fields get n: a 60-byte frame stores 00 00 00 3c twice.
void FillPCAPHeader(std::uint8_t* buf, std::size_t n) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  auto put = [buf](std::size_t at, std::uint32_t v) {
    buf[at] = static_cast<std::uint8_t>(v >> 24);
    buf[at + 1] = static_cast<std::uint8_t>(v >> 16);
    buf[at + 2] = static_cast<std::uint8_t>(v >> 8);
    buf[at + 3] = static_cast<std::uint8_t>(v);
  };
  // Seconds and the microseconds left over: 1500000 us becomes 1 and 500000.
  put(16, static_cast<std::uint32_t>(us / 1000000));
  put(20, static_cast<std::uint32_t>(us % 1000000));
  put(24, static_cast<std::uint32_t>(n));
  put(28, static_cast<std::uint32_t>(n));
}

}  // namespace

struct PCAPmux::Impl {
  explicit Impl(const Options& o)
      : opts(o), guard(io.get_executor()), wake(io), retry(io) {}

  Options opts;
  asio::io_context io;  // first: destroyed last, after what runs on it
  // Keeps io.run() from returning while no work is pending; Stop resets it.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;

  std::mutex lock;  // guards sockets; never held with another lock
  std::map<CaptureKeyBytes, std::shared_ptr<MuxStream>> sockets;

  // The multiplexer's thread only.
  std::deque<MuxOutgoing> fromUDS;
  std::deque<std::string> kept;  // header and end messages whose write failed
  // Mirrors kept.size() so that keptMessages() can read it from another thread without touching
  // the deque.
  std::atomic<std::size_t> keptCount{0};
  // Also reaches streams already replaced in or removed from sockets whose readers may still be
  // waiting, so stopOnThread can wake them.
  std::vector<std::weak_ptr<MuxStream>> live;
  asio::steady_timer wake;   // the websocket task sleeps here
  asio::steady_timer retry;  // the wait before a new connection
  bool stopping = false;
  // Fulfilled when the websocket task ends. Its future can be taken just once, so an Impl serves a
  // single Start and Stop.
  std::promise<void> done;

  // Gives the buffer back to the reader. The flag is set first because the woken reader goes back
  // to sleep if it finds it false.
  void release(MuxStream& s) {
    s.ready = true;
    s.readyTimer.cancel();
  }

  // Lends the stream's buffer to the websocket task for one message and waits until it is
  // written (or given up); false once the multiplexer stops.
  awaitable<bool> hand(std::shared_ptr<MuxStream> s, std::size_t len, MuxMessageKind kind) {
    if (stopping) co_return false;
    s->ready = false;
    fromUDS.push_back({s, len, kind});
    wake.cancel();
    while (!s->ready && !stopping) {
      s->readyTimer.expires_at(asio::steady_timer::time_point::max());
      co_await s->readyTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return !stopping;
  }

  // Life of a stream: one header message, a message per frame, then one end message that is the
  // bare key. It waits for each to be released before it touches the buffer again.
  awaitable<void> streamReader(std::shared_ptr<MuxStream> s) {
    // Both streams use the same key, so the new header must wait until the old end message is
    // written or kept; otherwise the two captures would mix at the receiver.
    if (auto prev = std::move(s->predecessor)) {
      while (!prev->finished && !stopping) {
        prev->finishedTimer.expires_at(asio::steady_timer::time_point::max());
        co_await prev->finishedTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    log::Info("streamReader starting for {}", s->keyText);
    // The key is written once: record headers start at offset 16 and frames at 32, so it heads
    // every later message too.
    std::memcpy(s->buf.data(), s->key.data(), 16);
    std::memcpy(s->buf.data() + 16, kPcapGlobalHeader, sizeof kPcapGlobalHeader);
    // 40 is the 16-byte key plus the 24-byte global header.
    if (co_await hand(s, 40, MuxMessageKind::kHeader)) {
      bool open = true;
      while (open) {
        // Received straight behind the space for key and record header, so the message is
        // contiguous without a copy. A packet beyond kStreamFrameMax is cut, as a seqpacket
        // receive discards what does not fit.
        auto [ec, n] = co_await s->sock.async_receive(asio::buffer(s->buf.data() + 32, kStreamFrameMax), s->outFlags,
                                                      asio::as_tuple(asio::use_awaitable));
        // Both the peer's close and closeSocket() from a stop or a replacement end up here, and
        // both lead to the end message.
        if (ec || n == 0) {
          log::Error("received {}", ec ? ec.message() : std::string("EOF"));
          break;
        }
        KLOG_V(3, "read {} bytes", n);
        FillPCAPHeader(s->buf.data(), n);
        ++s->frames;
        if (log::V(4)) {
          log::Info("header packet {}:\n{}", s->frames,
                    pkg::kit::HexDump(std::span<const std::uint8_t>(s->buf.data() + 16, 16)));
        }
        open = co_await hand(s, 32 + n, MuxMessageKind::kFrame);
      }
      // open is false when hand() reported the shutdown; an end message would then find no writer.
      if (open) co_await hand(s, 16, MuxMessageKind::kEnd);
    }
    // The entry stays for the status query; its descriptor is of no further use.
    s->closeSocket();
    // Set after the end message is dealt with, then the timer is cancelled to wake a successor
    // waiting in its own streamReader.
    s->finished = true;
    s->finishedTimer.cancel();
    log::Info("streamReader exiting for {}", s->keyText);
  }

  // Reads and discards whatever the peer sends until Read reports an error. Waking the packet loop
  // afterwards lets it find the connection closed and return for a redial.
  awaitable<void> drainWebsocket(ws::ConnectionPtr conn) {
    log::Info("ws drain start");
    ws::Message m;
    while (!co_await conn->Read(m)) {
    }
    log::Info("ws drain exit");
    // A peer that went away is noticed at once, not at the next write.
    conn->CloseNow();
    wake.cancel();
  }

  // true: shutdown; false: the connection was lost.
  awaitable<bool> runPacketLoop(ws::ConnectionPtr conn) {
    auto nextPing = std::chrono::steady_clock::now() + opts.pingInterval;
    auto lost = [&conn] {
      conn->CloseNow();
      return false;
    };
    while (true) {
      KLOG_V(4, "Waiting for packets...");
      if (stopping) {
        co_await conn->Close(1013, "pcapmux shutdown", std::chrono::seconds(2));
        KLOG_V(3, "ctx signaled, stop packetloop");
        co_return true;
      }
      if (!conn->is_open()) co_return lost();
      if (!kept.empty()) {
        // The message stays at the front until its write succeeds, so a failure here leaves it for
        // the next connection.
        auto ec = co_await conn->Write(ws::MessageType::kBinary, kept.front(), opts.writeTimeout);
        if (ec) {
          log::Error("Error writing to ws: {}", ec.message());
          co_return lost();
        }
        kept.pop_front();
        keptCount = kept.size();
        continue;
      }
      if (!fromUDS.empty()) {
        MuxOutgoing m = std::move(fromUDS.front());
        fromUDS.pop_front();
        // A view into the stream's buffer, valid because the reader is asleep in hand() until
        // release() below.
        std::string_view bytes(reinterpret_cast<const char*>(m.stream->buf.data()), m.len);
        if (log::V(3)) log::Info("Read packet from UDS of len {}", m.len);
        if (log::V(4)) {
          log::Info("Hexdump of packet\n{}",
                    pkg::kit::HexDump(std::span<const std::uint8_t>(m.stream->buf.data(), m.len)));
        }
        boost::system::error_code ec;
        if (opts.failWrite && opts.failWrite(m.len)) {
          ec = ws::make_error_code(ws::error::write_timeout);
        } else {
          ec = co_await conn->Write(ws::MessageType::kBinary, bytes, opts.writeTimeout);
        }
        if (ec) {
          log::Error("Error writing to ws: {}", ec.message());
          // Without its header or end, pktsplit would hold a headless or never-ending capture:
          // these two go out first on the next connection. A frame is lost.
          if (m.kind != MuxMessageKind::kFrame) {
            // Copied, because the reader reuses the buffer once it is released.
            kept.emplace_back(bytes);
            keptCount = kept.size();
          }
          // Released after a failure too, so the reader goes on: its next message then waits in
          // the queue until a connection is up again.
          release(*m.stream);
          co_return lost();
        }
        release(*m.stream);
        continue;
      }
      // Reached when no message waits, so pings go out on idle passes.
      if (std::chrono::steady_clock::now() >= nextPing) {
        KLOG_V(4, "Writing keep alive");
        if (co_await conn->Ping("", opts.writeTimeout)) co_return lost();
        nextPing = std::chrono::steady_clock::now() + opts.pingInterval;
        continue;
      }
      // Ends at the next ping time or through a cancel from hand(), the drain or the stop. The
      // result is ignored since the next pass checks every condition afresh.
      wake.expires_at(nextPing);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Dials, runs the packet loop and waits reconnectDelay before the next round, after a failed
  // dial as well as after a lost connection. Readers keep running in the meantime, each blocked on
  // its one queued message.
  awaitable<void> websocketToDemux() {
    const std::string url = PcapMuxURL(opts.controller);
    // A peer that stays unreachable is told once, then through the rate-limited line (with the
    // count of the failures in between), never once per retry; a connection starts afresh.
    std::optional<log::RateLimitedLine> unreachable;
    unreachable.emplace(log::Severity::kError, kUnreachableLogWindow);
    bool retrying = false;
    while (!stopping) {
      if (!retrying) {
        log::Info("Trying to connect to {}", url);
      } else {
        KLOG_V(2, "Trying to connect to {}", url);
      }
      ws::DialOptions o;
      o.handshake_timeout = opts.handshakeTimeout;
      o.verify_tls = opts.verifyTLS;
      o.ca_file = opts.caFile;
      o.proxy_from_environment = true;
      o.connection.write_timeout = opts.writeTimeout;
      o.connection.close_timeout = std::chrono::seconds(2);
      auto r = co_await ws::Dial(url, o);
      const bool connected = static_cast<bool>(r);
      if (!connected) {
        (*unreachable)("dial: {}", r.error);
      } else {
        if (retrying) unreachable->Flush("dial: failures not logged before the connection ");
        unreachable.emplace(log::Severity::kError, kUnreachableLogWindow);
        log::Info("PCAP mux connected to demux on controller");
        asio::co_spawn(io, drainWebsocket(r.conn), pkg::kit::LogFailure("pcapmux websocket drain"));
        if (co_await runPacketLoop(r.conn)) break;
      }
      if (stopping) break;
      if (!retrying) {
        log::Info("sleeping before trying to re-connect");
      } else {
        KLOG_V(2, "sleeping before trying to re-connect");
      }
      // Only a failed dial quiets the next round's log lines; after a lost connection the next
      // attempt is logged at full level again.
      retrying = !connected;
      retry.expires_after(opts.reconnectDelay);
      co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping) {
        KLOG_V(3, "ctx signaled, stop re-connect");
        break;
      }
    }
    // Closing the sockets makes pending receives fail, so the readers run to their end. done comes
    // last because Stop halts the io_context once it is set.
    closeAllConns();
    KLOG_V(3, "WebsocketToDemux stopped");
    done.set_value();
  }

  void closeAllConns() {
    std::lock_guard lk(lock);
    for (auto& [k, s] : sockets) s->closeSocket();
  }

  // stopping is set before the cancels, since every woken coroutine checks it to decide whether to
  // go on.
  void stopOnThread() {
    stopping = true;
    wake.cancel();
    retry.cancel();
    for (auto& w : live) {
      if (auto s = w.lock()) {
        s->readyTimer.cancel();
        s->finishedTimer.cancel();
      }
    }
  }
};

// impl_ is built from opts_, which is declared first and so initialised first; the parameter has
// been moved from by then. The route handlers capture this, so the router must not be used after
// the object is gone.
PCAPmux::PCAPmux(Options opts) : opts_(std::move(opts)), impl_(std::make_shared<Impl>(opts_)) {
  namespace http = pkg::net::http;
  auto send = [](pkg::net::Response& res, const Reply& r) {
    if (r.body) {
      pkg::response::WriteJSONData(res, r.status, *r.body);
    } else {
      res.result(static_cast<unsigned>(r.status));
      res.body().clear();
    }
  };
  auto key = [](const pkg::net::RequestContext& c) { return std::string(c.params.Get("ckey")); };
  router_.Handle(http::verb::post, "/{ckey}", [this, send, key](const pkg::net::RequestContext& c, pkg::net::Response& res) {
    send(res, StartStream(key(c)));
  });
  router_.Handle(http::verb::delete_, "/{ckey}", [this, send, key](const pkg::net::RequestContext& c, pkg::net::Response& res) {
    send(res, StopStream(key(c)));
  });
  router_.Handle(http::verb::get, "/{ckey}", [this, send, key](const pkg::net::RequestContext& c, pkg::net::Response& res) {
    send(res, StreamStatus(key(c)));
  });
}

PCAPmux::~PCAPmux() { Stop(); }

// Does nothing while the thread is running. The websocket task is queued first and begins once the
// thread enters run().
void PCAPmux::Start() {
  Impl* impl = impl_.get();
  if (impl->thread.joinable()) return;
  asio::co_spawn(impl->io, impl->websocketToDemux(), pkg::kit::LogFailure("pcapmux websocket"));
  impl->thread = std::thread([impl] { impl->io.run(); });
}

// Returns at once if Start was not called or the thread is already joined.
void PCAPmux::Stop() {
  Impl* impl = impl_.get();
  if (!impl->thread.joinable()) return;
  auto done = impl->done.get_future();
  asio::post(impl->io, [impl] { impl->stopOnThread(); });
  // The close handshake and the readers' ends are bounded; a dial in progress is not waited for.
  done.wait_for(std::chrono::seconds(5));
  impl->guard.reset();
  // Needed when the wait above timed out, as run() would otherwise continue with the unfinished
  // work and the join would block.
  impl->io.stop();
  impl->thread.join();
  // A stream whose adoption was posted but did not run still holds its descriptor in fd; it is
  // closed here.
  std::lock_guard lk(impl->lock);
  for (auto& [k, s] : impl->sockets) {
    if (s->fd >= 0) {
      ::close(s->fd);
      s->fd = -1;
    }
  }
}

std::size_t PCAPmux::keptMessages() const { return impl_->keptCount.load(); }

// Connects on the caller's thread, then publishes the stream and posts its adoption. A failed
// connect is logged and leaves the map, including an earlier stream for the key, as it was.
void PCAPmux::addCaptureStream(const CaptureKeyBytes& key) {
  Impl* impl = impl_.get();
  auto s = std::make_shared<MuxStream>(impl->io, key);
  std::string path = opts_.socketDir + "/" + s->keyText + ".sock";
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating NUL, which the copy below includes.
  bool ok = fd >= 0 && path.size() < sizeof addr.sun_path;
  if (ok) {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!ok) {
    if (fd >= 0) ::close(fd);
    log::Info("Unable to connect to uds packet stream {}", s->keyText);
    return;
  }
  // Stored before the stream enters the map, so that closeSocket() finds the descriptor even
  // before adoption.
  s->fd = fd;
  std::shared_ptr<MuxStream> old;
  {
    std::lock_guard lk(impl->lock);
    auto& slot = impl->sockets[key];
    old = std::move(slot);
    slot = s;
  }
  if (old) {
    log::Warning("Replacing previous stale socket for {}", s->keyText);
    s->predecessor = old;
    // Posted, because the old reader uses this socket on the multiplexer's thread.
    asio::post(impl->io, [old] { old->closeSocket(); });
  }
  asio::post(impl->io, [impl, s] {
    if (impl->stopping) {
      s->closeSocket();
      return;
    }
    boost::system::error_code ec;
    // On success the socket owns the descriptor, and fd is reset so it is not closed twice. On
    // failure the reader is still started: its receive fails at once and it sets finished, for
    // which a successor may be waiting.
    s->sock.assign(SeqPacket(AF_UNIX, 0), s->fd, ec);
    if (ec) {
      log::Error("capture stream {}: {}", s->keyText, ec.message());
      s->closeSocket();
    } else {
      s->fd = -1;
    }
    std::erase_if(impl->live, [](const auto& w) { return w.expired(); });
    impl->live.push_back(s);
    asio::co_spawn(impl->io, impl->streamReader(s), pkg::kit::LogFailure("pcapmux stream reader"));
  });
  log::Info("Added socket to websocket forwarder to dispatcher for: {}", path);
}

// Takes the entry out under the lock and posts the close; the reader, holding its own reference,
// then sends the end message. An unknown key is ignored, so StopStream answers 204 for it as well.
void PCAPmux::removeCaptureStream(const CaptureKeyBytes& key) {
  Impl* impl = impl_.get();
  std::shared_ptr<MuxStream> s;
  {
    std::lock_guard lk(impl->lock);
    KLOG_V(4, "acquired lock");
    auto it = impl->sockets.find(key);
    if (it == impl->sockets.end()) {
      KLOG_V(4, "Capture not found to remove {}", CaptureKeyText(key));
      return;
    }
    log::Info("Removing Capture streamer");
    s = std::move(it->second);
    impl->sockets.erase(it);
  }
  asio::post(impl->io, [s] { s->closeSocket(); });
  log::Info("Removed Capture streamer {}", s->keyText);
}

Reply PCAPmux::StartStream(std::string_view ckey) {
  auto k = ParseCaptureKey(ckey);
  if (!k.bytes) return TextReply(400, k.error);
  addCaptureStream(*k.bytes);
  return TextReply(200, "added");
}

Reply PCAPmux::StopStream(std::string_view ckey) {
  auto k = ParseCaptureKey(ckey);
  if (!k.bytes) return TextReply(400, k.error);
  removeCaptureStream(*k.bytes);
  return Reply{204, std::nullopt};
}

// Reports whether the key has an entry. One whose capture ended by itself keeps its entry until
// StopStream removes it or a new StartStream replaces it.
Reply PCAPmux::StreamStatus(std::string_view ckey) {
  auto k = ParseCaptureKey(ckey);
  if (!k.bytes) return TextReply(400, k.error);
  std::lock_guard lk(impl_->lock);
  return TextReply(200, impl_->sockets.count(*k.bytes) ? "pcap running" : "pcap not running");
}

}  // namespace pkg::fabric
