/*
 * Copies frames from a running link into per-capture Unix sockets and answers the requests that
 * start, stop and report captures. Captures::Start checks a request, opens the listening socket,
 * files a PcapState and hands a Capture to CaptureEngine. The engine thread accepts one
 * connection, puts the Capture on the link's consumer list, then moves frames from its ring
 * through the BPF filter to the socket. The forwarder side only touches the ring, two atomic
 * flags, the drop counter and an eventfd, so a slow reader costs dropped frames and not forwarding
 * time. The registry of states is shared with the routes under the fabric mutex.
 */
#include "pkg/fabric/capture.h"

#include <pcap/pcap.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Request and state records

nlohmann::ordered_json PcapData::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["bpfilter"] = bpfilter;
  j["maxtime"] = maxtime;
  j["maxpackets"] = maxpackets;
  j["link_capture_key"] = key;
  return j;
}

// packetsCaptured is atomic because the engine counts while a route may be building this answer.
// config is read without a lock, which works because Start finishes editing it before the state is
// filed.
nlohmann::ordered_json PcapState::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["config"] = config.toJson();
  j["starttime"] = FormatJSONTime(startTime);
  j["packetscaptured"] = packetsCaptured.load();
  return j;
}

// The key becomes part of a file name, so this check also keeps slashes and dots out of the path.
// Index 14 opens the third group and holds the version digit: a key whose third group is 4abc
// passes, one with 7abc does not. Upper-case hexadecimal is refused, so one key cannot have two
// spellings and two files.
bool IsCanonicalCaptureKey(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return t[14] >= '1' && t[14] <= '5';
}

namespace {

// The POST body as a capture request. Members that are not request keys are ignored; null
// leaves the default.
Error DecodePcapData(std::string_view body, PcapData& out) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before anything else is asked of j.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::string("the body is not a JSON document");
  if (!j.is_object()) return fmt::format("cannot read a JSON {} as a capture request", j.type_name());
  // The parser stores non-negative integers as unsigned and negative ones as signed, hence the two
  // branches: -5 takes the first, 60 the second. 9223372036854775808 is one past INT64_MAX and is
  // refused, as are 1.5 and the text "60".
  auto integer = [&j](const char* key, std::int64_t& dst) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      dst = it->get<std::int64_t>();
      return std::nullopt;
    }
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      dst = static_cast<std::int64_t>(it->get<std::uint64_t>());
      return std::nullopt;
    }
    return fmt::format("{}: cannot read {} as a signed 64-bit integer", key, it->dump());
  };
  auto text = [&j](const char* key, std::string& dst) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fmt::format("{}: cannot read {} as a text", key, it->dump());
    dst = it->get<std::string>();
    return std::nullopt;
  };
  // The first member that cannot be read ends the decoding, so on an error out may already hold
  // the members before it. Start drops the whole state then.
  if (auto e = text("bpfilter", out.bpfilter)) return e;
  if (auto e = integer("maxtime", out.maxtime)) return e;
  if (auto e = integer("maxpackets", out.maxpackets)) return e;
  if (auto e = text("link_capture_key", out.key)) return e;
  return std::nullopt;
}

// libpcap's compiler keeps global state in older releases: one compilation at a time.
std::mutex& FilterCompileMutex() {
  // A function-local static is built once on first use, even when two requests arrive together.
  static std::mutex mu;
  return mu;
}

// Owns a compiled program. The flag keeps pcap_freecode away from a program that was never filled,
// which covers both a capture without a filter and a failed compile.
struct FilterProgram {
  bpf_program prog{};
  bool compiled = false;
  ~FilterProgram() {
    if (compiled) pcap_freecode(&prog);
  }
};

// Compiles against a handle with no device behind it, for Ethernet frames of up to 65535 bytes,
// the same bound as kCaptureFrameMax. With the netmask unknown, an expression that needs one, such
// as "ip broadcast", is reported as a compile error.
Error CompileCaptureFilter(const std::string& expr, FilterProgram& out) {
  std::lock_guard lk(FilterCompileMutex());
  pcap_t* p = pcap_open_dead(DLT_EN10MB, 65535);
  if (!p) return std::string("cannot open a libpcap handle");
  Error err;
  if (pcap_compile(p, &out.prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    // pcap_geterr points into the handle, so the text is copied before pcap_close.
    err = std::string(pcap_geterr(p));
  } else {
    out.compiled = true;
  }
  pcap_close(p);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ring

CaptureRing::CaptureRing(std::size_t bytes)
    : buf_(std::bit_ceil(std::max<std::size_t>(bytes, 2 * (kCaptureFrameMax + 4)))), mask_(buf_.size() - 1) {}

// Positions only ever grow; the mask turns them into offsets, which needs the power-of-two size
// the constructor rounds up to. In a ring of 8388608 bytes, 4 bytes written at position 8388606
// put 2 at the end of the buffer and 2 at its start.
void CaptureRing::copyIn(std::uint64_t at, const void* src, std::size_t n) {
  std::size_t off = static_cast<std::size_t>(at) & mask_;
  std::size_t first = std::min(n, buf_.size() - off);
  std::memcpy(buf_.data() + off, src, first);
  if (first < n) std::memcpy(buf_.data(), static_cast<const std::uint8_t*>(src) + first, n - first);
}

// Mirror of copyIn, with the same split where the record crosses the end of the buffer.
void CaptureRing::copyOut(std::uint64_t at, void* dst, std::size_t n) const {
  std::size_t off = static_cast<std::size_t>(at) & mask_;
  std::size_t first = std::min(n, buf_.size() - off);
  std::memcpy(dst, buf_.data() + off, first);
  if (first < n) std::memcpy(static_cast<std::uint8_t*>(dst) + first, buf_.data(), n - first);
}

// Cuts a frame longer than kCaptureFrameMax to that length, then needs room for the length word as
// well: a 60-byte frame takes 64 bytes. tail minus head is the number of bytes in use, so a full
// ring and an empty one are told apart without a spare slot.
bool CaptureRing::push(std::span<const std::uint8_t> frame) {
  std::uint32_t len = static_cast<std::uint32_t>(std::min(frame.size(), kCaptureFrameMax));
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  // Pairs with the release store in pop: once the new head is seen, the engine has finished
  // reading the bytes about to be overwritten.
  std::uint64_t head = head_.load(std::memory_order_acquire);
  if (buf_.size() - (tail - head) < len + sizeof len) return false;
  copyIn(tail, &len, sizeof len);
  copyIn(tail + sizeof len, frame.data(), len);
  // Published last, so the engine cannot see a record before its bytes are in place. Sequential
  // consistency matters beyond that: Capture::write looks at waiting right after this store, and
  // drainStep does the same two things in the opposite order.
  tail_.store(tail + sizeof len + len, std::memory_order_seq_cst);
  return true;
}

// Engine side only. A zero-length record returns 0, which differs from the empty ring's nullopt.
std::optional<std::size_t> CaptureRing::pop(std::uint8_t* out) {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  std::uint64_t tail = tail_.load(std::memory_order_seq_cst);
  if (head == tail) return std::nullopt;
  std::uint32_t len = 0;
  copyOut(head, &len, sizeof len);
  copyOut(head + sizeof len, out, len);
  // Hands the space back to the producer, so it has to follow both copies.
  head_.store(head + sizeof len + len, std::memory_order_release);
  return len;
}

// For the engine thread: head is its own and can be read relaxed, while tail takes part in the
// sleep handshake of drainStep.
bool CaptureRing::empty() const {
  return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------------------------
// One capture: the consumer the link writes into, and what the engine keeps of it.

class Capture : public CaptureConsumer, public std::enable_shared_from_this<Capture> {
 public:
  // A capture moves forward only: kListening to kRunning on a connection, or straight to kEnded
  // when none comes or the link has stopped.
  enum class Phase { kListening, kRunning, kEnded };

  // A failed eventfd leaves wakeFd negative; Start tests for that before it opens the socket.
  Capture(std::shared_ptr<PcapState> st, std::weak_ptr<FabricLink> link, std::size_t ringBytes)
      : state(std::move(st)), link(std::move(link)), ring(ringBytes), frame(kCaptureFrameMax) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // teardown sets the descriptors it closes to -1, so nothing is closed twice. wakeFd is closed
  // only here, because a holder of the capture may still call wake after the engine has ended it.
  ~Capture() override {
    for (int fd : {wakeFd, listenFd, connFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Runs on the forwarder's side and does not wait: a full ring drops the frame, counts it and
  // logs at a limited rate. False tells the caller that the frame was not taken.
  bool write(std::span<const std::uint8_t> f) override {
    if (closed.load(std::memory_order_relaxed)) return false;
    if (!ring.push(f)) {
      state->drops.fetch_add(1, std::memory_order_relaxed);
      dropLine("capture {}: the capture falls behind, frame dropped", state->config.key);
      return false;
    }
    // Only the write that finds the engine asleep pays for the eventfd call; the writes that
    // follow see false and skip it.
    if (waiting.exchange(false, std::memory_order_seq_cst)) wake();
    return true;
  }
  // Only marks the end and wakes the engine. Frames already in the ring are still drained before
  // drainStep acts on the flag.
  void close() override {
    closed = true;
    wake();
  }
  void wake() const {
    std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // Shared with the registry, so counts stay readable after the capture ends, and the capture can
  // go on counting after its entry is replaced.
  std::shared_ptr<PcapState> state;
  // Weak, so a capture does not keep its link alive; each use locks it and copes with a link that
  // is gone.
  std::weak_ptr<FabricLink> link;
  CaptureRing ring;
  std::vector<std::uint8_t> frame;  // the frame being filtered and written
  std::atomic<bool> closed{false};
  std::atomic<bool> waiting{false};  // the engine sleeps on wakeFd until a frame arrives
  pkg::kit::log::RateLimitedLine dropLine{pkg::kit::log::Severity::kWarning};

  // The engine's own (its thread only, after add).
  int wakeFd = -1, listenFd = -1, connFd = -1;
  std::string path;
  // Device and inode of the socket file as bound by Start; closeListener compares them before it
  // removes anything.
  dev_t dev = 0;
  ino_t ino = 0;
  FilterProgram filter;
  Phase phase = Phase::kListening;
  // Both deadlines are set in adopt and measured on the steady clock, so changes of the wall clock
  // do not move them.
  SteadyClock::time_point acceptBy, endBy;
  // Holds the length only. The bytes stay in frame, so no further frame may be popped until this
  // one is sent.
  std::optional<std::size_t> pending;  // a frame that passed the filter, not yet written
  // True while connFd is registered with epoll, which is only while a full socket is waited on.
  bool wantOut = false;
  bool consumer = false;  // on the link's consumer list
};

// ---------------------------------------------------------------------------------------------
// Engine: one thread waits on every capture's listener, wake-up and (when the socket was full)
// connection; no thread per capture.

class CaptureEngine {
 public:
  // A null data pointer marks the engine's own eventfd; every other registration carries its
  // Capture. The thread starts last, when both descriptors are ready.
  explicit CaptureEngine(Fabric& f) : f_(f) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~CaptureEngine() { stop(); }

  // May be called from any thread: the capture is only queued here, and the engine thread adopts
  // it after the signal.
  void add(std::shared_ptr<Capture> c) {
    {
      std::lock_guard lk(mu_);
      incoming_.push_back(std::move(c));
    }
    signal();
  }

  // The flag is set before the signal, so the woken thread is sure to see it. The descriptors are
  // closed after the join because the thread uses them until then, and a second call finds nothing
  // to join.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    signal();
    thread_.join();
    ::close(ep_);
    ::close(wakeFd_);
  }

 private:
  // What a step asks of run: kIdle waits for an event, kMore wants another turn without sleeping,
  // kEnded means teardown has run.
  enum class Step { kIdle, kMore, kEnded };

  void signal() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  // epoll keeps a bare pointer. It stays valid because active_ owns the capture and teardown takes
  // its descriptors out of epoll before run erases it.
  void watch(Capture& c, int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, op, fd, &ev);
  }

  // The time limit counts from here and not from the connection: with maxtime 10 and a reader that
  // connects after 300 ms, 9.7 s remain.
  void adopt(const std::shared_ptr<Capture>& c) {
    log::Info("Starting packet loop! {}", c->state->config.key);
    auto now = SteadyClock::now();
    c->acceptBy = now + std::chrono::milliseconds(kPcapAcceptWaitMs);
    std::int64_t secs = std::min(c->state->config.maxtime, kPcapMaxTimeCap);
    c->endBy = secs <= 0 ? now : now + std::chrono::seconds(secs);
    watch(*c, c->listenFd, EPOLLIN, EPOLL_CTL_ADD);
    watch(*c, c->wakeFd, EPOLLIN, EPOLL_CTL_ADD);
    active_.push_back(c);
  }

  // Ends a capture from any phase. It refuses new writes before leaving the link's list, and sets
  // kEnded last; run then erases the capture. The registry entry is left alone, so State can still
  // report a finished capture.
  void teardown(Capture& c) {
    KLOG_V(3, "Ending packet loop!");
    if (c.connFd >= 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.connFd, nullptr);
      ::close(c.connFd);
      c.connFd = -1;
    }
    c.closed = true;
    if (c.consumer) {
      // This may drop the link's reference to the capture; the one in active_ keeps c valid for
      // the lines below.
      if (auto l = c.link.lock()) l->removeConsumer(&c);
      c.consumer = false;
      KLOG_V(2, "removed PCAP consumer");
    }
    closeListener(c);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.wakeFd, nullptr);
    c.phase = Capture::Phase::kEnded;
  }

  // Closes the listener and removes its socket file, unless a later start of the same key has
  // put its own socket there.
  void closeListener(Capture& c) {
    // Called once on accept and again from teardown, where the listener is usually gone already.
    if (c.listenFd < 0) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.listenFd, nullptr);
    ::close(c.listenFd);
    c.listenFd = -1;
    struct stat st{};
    if (::stat(c.path.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino) ::unlink(c.path.c_str());
  }

  // Takes the one connection a capture gets. Without one it stays idle until acceptBy, 500 ms
  // after adoption, and then fails as a timeout; run makes sure it is called again at that moment.
  Step acceptStep(Capture& c) {
    int fd = ::accept4(c.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (SteadyClock::now() < c.acceptBy) return Step::kIdle;
        return acceptFailed(c, "i/o timeout");
      }
      return acceptFailed(c, std::strerror(errno));
    }
    c.connFd = fd;
    log::Info("Pumper connected!");
    // One reader per capture: after this, a second connect finds no socket.
    closeListener(c);
    // The link was running when Start looked, but may have stopped while the capture waited for
    // its reader.
    auto l = c.link.lock();
    if (!l || !l->running()) {
      KLOG_V(2, "Capture Stopped: 0/link not running");
      teardown(c);
      return Step::kEnded;
    }
    // Frames can enter the ring from here on. kMore lets step go straight on to drainStep instead
    // of waiting for a first wake-up.
    l->addConsumer(c.shared_from_this());
    c.consumer = true;
    KLOG_V(2, "added PCAP consumer ({})", l->consumerCount());
    c.phase = Capture::Phase::kRunning;
    return Step::kMore;
  }

  // Unlike a capture that ran, one that was never connected also loses its registry entry. The
  // fabric mutex is released before teardown.
  Step acceptFailed(Capture& c, const std::string& why) {
    log::Error("no connection to pcap socket received: {}", why);
    {
      std::lock_guard lk(f_.mu());
      f_.removeState(c.state->linkId);
    }
    teardown(c);
    return Step::kEnded;
  }

  // Writes the pending frame; kIdle when the socket is full.
  std::optional<Step> flush(Capture& c) {
    // The socket is SOCK_SEQPACKET, so one send is one message holding one frame and there is no
    // partial write to resume. MSG_NOSIGNAL turns a vanished reader into an error result instead
    // of SIGPIPE.
    ssize_t n = ::send(c.connFd, c.frame.data(), *c.pending, MSG_DONTWAIT | MSG_NOSIGNAL);
    // The frame stays pending and EPOLLOUT is watched until the reader catches up. Meanwhile new
    // frames pile up in the ring, and once that is full, write drops them.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c.wantOut) {
        watch(c, c.connFd, EPOLLOUT, EPOLL_CTL_ADD);
        c.wantOut = true;
      }
      return Step::kIdle;
    }
    std::int64_t before = c.state->packetsCaptured.load();
    if (n <= 0) {
      KLOG_V(2, "Capture Stopped: {}/{}", n < 0 ? 0 : n, n < 0 ? std::strerror(errno) : "EOF");
      teardown(c);
      return Step::kEnded;
    }
    KLOG_V(3, "pcap conn bytes written: {}/{}/<nil>", before, n);
    c.pending.reset();
    // Only frames that passed the filter and were sent are counted. fetch_add returns the old
    // value: with maxpackets 2, the second frame gives 1 + 1 == 2 and ends the capture. Equality
    // is enough because the count rises by one at a time.
    if (c.state->packetsCaptured.fetch_add(1) + 1 == c.state->config.maxpackets) {
      KLOG_V(2, "Max Packets Reached!");
      teardown(c);
      return Step::kEnded;
    }
    return std::nullopt;
  }

  // Each turn first sends what is pending, then looks for the next frame, which is filtered and
  // left pending for the following turn. A frame made pending in the last turn goes out first on
  // the next call.
  Step drainStep(Capture& c) {
    if (c.wantOut) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.connFd, nullptr);
      c.wantOut = false;
    }
    // A bounded turn, so that one busy capture does not starve the others.
    for (int turn = 0; turn < 256; ++turn) {
      if (c.pending) {
        if (auto s = flush(c)) return *s;
      }
      if (c.ring.empty()) {
        // Looked at only when the ring is empty, so frames queued before close still reach the
        // socket.
        if (c.closed.load()) {
          KLOG_V(2, "Capture Stopped: 0/EOF");
          teardown(c);
          return Step::kEnded;
        }
        // The ring is checked again after announcing sleep. A frame pushed between the first check
        // and this store found waiting false and sent no wake-up; without the second look it would
        // lie there until another frame came. With both sides sequentially consistent, either the
        // engine sees the frame or the producer sees the flag.
        c.waiting.store(true, std::memory_order_seq_cst);
        if (!c.ring.empty()) {
          c.waiting = false;
          continue;
        }
        return Step::kIdle;
      }
      // Checked before the pop, so a frame found after endBy is not taken from the ring.
      if (SteadyClock::now() >= c.endBy) {
        KLOG_V(2, "Max Time Reached!");
        teardown(c);
        return Step::kEnded;
      }
      auto len = c.ring.pop(c.frame.data());
      // An empty frame must not reach flush: send would return 0, which is read there as the end
      // of the connection.
      if (!len || *len == 0) continue;
      KLOG_V(3, "pcap pipe bytes read: {}/<nil>", *len);
      if (c.filter.compiled) {
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<bpf_u_int32>(*len);
        // Zero means no match. The frame needs no clean-up, as the next pop overwrites the buffer,
        // but it has used up one turn.
        if (pcap_offline_filter(&c.filter.prog, &h, c.frame.data()) == 0) continue;
      }
      c.pending = *len;
    }
    return Step::kMore;
  }

  // The eventfd is emptied before the ring is looked at: a wake-up that comes later then stays
  // readable. Left unread, the level-triggered epoll would return at once every time.
  Step step(Capture& c) {
    std::uint64_t v;
    while (::read(c.wakeFd, &v, sizeof v) > 0) {
    }
    if (c.phase == Capture::Phase::kListening) {
      Step s = acceptStep(c);
      if (s != Step::kMore) return s;
    }
    if (c.phase == Capture::Phase::kRunning) return drainStep(c);
    return Step::kEnded;
  }

  // Each round gathers the captures that are due from four sources: unfinished turns, epoll
  // events, new arrivals and passed accept deadlines. It steps each of them once and then drops
  // the ended ones.
  void run() {
    std::vector<epoll_event> events(64);
    std::vector<Capture*> busy;
    while (!stopping_.load()) {
      // -1 sleeps until an event; 0 only polls, because a busy capture still has work.
      int timeout = busy.empty() ? -1 : 0;
      auto now = SteadyClock::now();
      for (auto& c : active_) {
        if (c->phase != Capture::Phase::kListening) continue;
        // The cast cuts fractions off, so one is added: with 499.6 ms left the wait is 500 ms,
        // where 499 would wake the thread just before the deadline. A deadline already past gives
        // 0.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->acceptBy - now).count() + 1;
        ms = std::max<std::int64_t>(ms, 0);
        if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
      }
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      // An interrupted wait is harmless: n is -1, the event loop below runs zero times and the
      // round goes on.
      if (n < 0 && errno != EINTR) {
        log::Error("capture engine: epoll: {}", std::strerror(errno));
        break;
      }
      std::vector<Capture*> due;
      due.swap(busy);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Capture*>(events[i].data.ptr);
        if (c) {
          due.push_back(c);
        } else {
          std::uint64_t v;
          (void)!::read(wakeFd_, &v, sizeof v);
        }
      }
      {
        std::vector<std::shared_ptr<Capture>> fresh;
        {
          std::lock_guard lk(mu_);
          fresh.swap(incoming_);
        }
        for (auto& c : fresh) {
          adopt(c);
          // Stepped in the same round, since a reader may have connected before the engine adopted
          // the capture.
          due.push_back(c.get());
        }
      }
      // Read again, because epoll_wait may have slept for a long time.
      now = SteadyClock::now();
      for (auto& c : active_) {
        if (c->phase == Capture::Phase::kListening && now >= c->acceptBy) due.push_back(c.get());
      }
      // One capture can be listed several times, for instance through its listener and its
      // deadline; after sorting, duplicates are neighbours and can be removed.
      std::sort(due.begin(), due.end());
      due.erase(std::unique(due.begin(), due.end()), due.end());
      for (Capture* c : due) {
        if (c->phase == Capture::Phase::kEnded) continue;
        if (step(*c) == Step::kMore) busy.push_back(c);
      }
      // Comes after the due loop, which works on bare pointers. busy cannot hold an erased
      // capture, since only those that returned kMore are put there.
      std::erase_if(active_, [](const auto& c) { return c->phase == Capture::Phase::kEnded; });
    }
    // Shutdown: every capture still here ends as if its pipe had closed.
    for (auto& c : active_) {
      if (c->phase != Capture::Phase::kEnded) teardown(*c);
    }
    active_.clear();
  }

  Fabric& f_;
  int ep_ = -1, wakeFd_ = -1;
  // Guards incoming_ alone; active_ belongs to the engine thread and needs no lock.
  std::mutex mu_;
  std::vector<std::shared_ptr<Capture>> incoming_;
  std::vector<std::shared_ptr<Capture>> active_;  // the engine thread's
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Registry and routes' operations

void Fabric::removeState(const std::string& linkId) {
  // Callers hold the fabric mutex. The map is keyed by capture key, so it is searched by value,
  // and every entry of the link goes, however many there are.
  std::erase_if(pcapData_, [&linkId](const auto& kv) { return kv.second->linkId == linkId; });
}

Captures::Captures(Fabric& f, std::string socketDir, std::size_t ringBytes)
    : f_(f), socketDir_(std::move(socketDir)), ringBytes_(ringBytes), engine_(std::make_unique<CaptureEngine>(f)) {}

Captures::~Captures() { Stop(); }

void Captures::Stop() {
  if (engine_) engine_->stop();
}

namespace {

Reply LinkNotFound(const std::string& id) { return TextReply(404, fmt::format("Link {} not found", id)); }
Reply LinkNotRunning(const std::string& id) { return TextReply(424, fmt::format("Link {} isn't running", id)); }

}  // namespace

// Checks run from cheap to costly, and a refusal returns before the registry or the engine has
// seen the capture. The 200 goes out with the socket already listening, so the caller can connect
// at once.
Reply Captures::Start(const std::string& linkId, std::string_view body) {
  auto st = std::make_shared<PcapState>();
  st->startTime = Now();
  st->linkId = linkId;
  auto link = f_.findLink(linkId);
  if (!link) {
    KLOG_V(3, "Link not found {}", linkId);
    return LinkNotFound(linkId);
  }
  if (!link->running()) {
    KLOG_V(3, "Link not running {}", linkId);
    return LinkNotRunning(linkId);
  }
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
  if (auto err = DecodePcapData(body, st->config)) {
    KLOG_V(3, "Link not valid json {}", *err);
    return TextReply(406, invalidJSON(*err));
  }
  PcapData& cfg = st->config;
  KLOG_V(3, "Params {}", st->toJson().dump());
  // The key names a file: only the one canonical spelling, checked before anything is touched.
  if (!IsCanonicalCaptureKey(cfg.key)) {
    return TextReply(406, "link_capture_key is not a valid UUID (36 lower-case characters, version 1 to 5)");
  }
  // One limit in range is enough, and negative values are refused outright. maxtime 60 with
  // maxpackets 0 passes; 0 with 0 does not; maxtime 90000 passes only beside a packet limit in
  // range; -1 with 10 fails on the sign.
  bool timeOk = cfg.maxtime > 0 && cfg.maxtime < kPcapMaxTime;
  bool packetsOk = cfg.maxpackets > 0 && cfg.maxpackets < kPcapMaxPackets;
  if ((!timeOk && !packetsOk) || cfg.maxtime < 0 || cfg.maxpackets < 0) {
    return TextReply(406, fmt::format("0 < maxtime < {} [s] OR 0 < maxpackets < {} [1]", kPcapMaxTime, kPcapMaxPackets));
  }
  // Owns the descriptors from here on, so the early returns below need no closing of their own.
  auto capture = std::make_shared<Capture>(st, link, ringBytes_);
  if (!cfg.bpfilter.empty()) {
    // Compiled before the socket path is touched: a bad filter leaves an existing socket of the
    // same key as it was.
    if (auto err = CompileCaptureFilter(cfg.bpfilter, capture->filter)) {
      return TextReply(406, fmt::format("BPF filter did not compile ({})", *err));
    }
  }
  capture->path = socketPath(cfg.key);
  auto sockFailed = [](const std::string& why) {
    std::string text = fmt::format("Unable to open sock: {}", why);
    log::Error("{}", text);
    return TextReply(406, text);
  };
  if (capture->wakeFd < 0) return sockFailed(std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero has to fit too, hence >=. With the default directory the path is 28 + 1 +
  // 36 + 5 = 70 bytes; a longer directory can exceed the limit.
  if (capture->path.size() >= sizeof addr.sun_path) return sockFailed("socket path too long");
  std::memcpy(addr.sun_path, capture->path.c_str(), capture->path.size() + 1);
  // bind fails on an existing path, so a socket file left from an earlier start of this key is
  // removed first. Not finding one is the normal case.
  if (::unlink(capture->path.c_str()) != 0 && errno != ENOENT) return sockFailed(std::strerror(errno));
  // SOCK_SEQPACKET keeps message boundaries, which is how the reader tells frames apart without a
  // length header.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sockFailed(std::strerror(errno));
  capture->listenFd = fd;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    return sockFailed(std::strerror(errno));
  }
  struct stat sb{};
  // Remembers which file is ours, so that closeListener leaves a successor's socket alone.
  if (::stat(capture->path.c_str(), &sb) == 0) {
    capture->dev = sb.st_dev;
    capture->ino = sb.st_ino;
  }
  // Zero meant "not given" and now becomes the default: a request with only maxtime 60 runs with
  // 1000000 packets. This has to happen before the state is filed, because config is read without
  // a lock afterwards.
  if (cfg.maxpackets == 0) cfg.maxpackets = kPcapMaxPackets;
  if (cfg.maxtime == 0) cfg.maxtime = kPcapMaxTime;
  cfg.maxtime = std::min(cfg.maxtime, kPcapMaxTimeCap);
  {
    std::lock_guard lk(f_.mu());
    // A repeated key replaces the earlier entry; a capture still running under it keeps its own
    // reference to the old state.
    f_.pcapData()[cfg.key] = st;
  }
  // Must follow the filing: if the accept failed before the entry was there, acceptFailed would
  // remove nothing and the entry would be filed afterwards.
  engine_->add(std::move(capture));
  return TextReply(200, "OK");
}

// The link's captures are stopped before the mutex is taken, and then their entries are dropped. A
// link without captures gets the same 204.
Reply Captures::StopCaptures(const std::string& linkId) {
  auto link = f_.findLink(linkId);
  if (!link) return LinkNotFound(linkId);
  if (!link->running()) return LinkNotRunning(linkId);
  log::Info("stopping PCAPs for {}", linkId);
  link->stopPCAPs();
  std::lock_guard lk(f_.mu());
  f_.removeState(linkId);
  return Reply{204, std::nullopt};
}

// Answers with the first entry found for the link, even when several captures have been filed. An
// ended capture still counts; with no entry the body is a JSON null under status 200.
Reply Captures::State(const std::string& linkId) {
  auto link = f_.findLink(linkId);
  if (!link) return LinkNotFound(linkId);
  if (!link->running()) return LinkNotRunning(linkId);
  std::lock_guard lk(f_.mu());
  for (const auto& [key, st] : f_.pcapData()) {
    if (st->linkId == linkId) return Reply{200, st->toJson()};
  }
  return Reply{200, nlohmann::ordered_json()};
}

// Includes captures that have ended, as long as their entries are filed.
nlohmann::ordered_json Captures::dropCounts() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::lock_guard lk(f_.mu());
  for (const auto& [key, st] : f_.pcapData()) j[key] = st->drops.load();
  return j;
}

}  // namespace pkg::fabric
