/*
 * Runs a WebSocket connection over a plain or TLS stream and provides the client dial that creates
 * one. Dial parses the URL, connects (through a proxy if one is set), does TLS and the HTTP
 * upgrade under one deadline, then hands the socket and any bytes read too far to MakeConnection.
 * The resulting connection feeds received bytes to a frame decoder and sends frames under a lock,
 * with its work serialized on a strand. Calls from outside hop onto that strand first. The Sync
 * forms block the calling thread on the same coroutines, so another thread must be running the
 * executor.
 */
#include "pkg/net/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "pkg/net/on_strand.h"
#include "pkg/net/system_roots.h"
#include "pkg/net/ws_internal.h"

namespace pkg::net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using asio::ip::tcp;

// ----- errors -----

namespace {
class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<error>(ev)) {
      case error::closed:
        return "websocket: close frame received";
      case error::abnormal_closure:
        return "websocket: close 1006 (abnormal closure): unexpected EOF";
      case error::protocol_error:
        return "websocket: protocol error";
      case error::message_too_big:
        return "websocket: read limit exceeded";
      case error::write_timeout:
        return "websocket: write deadline exceeded";
      case error::handshake_timeout:
        return "websocket: handshake timed out";
      case error::bad_handshake:
        return "websocket: bad handshake";
      case error::origin_refused:
        return "websocket: request origin not allowed";
      case error::already_closed:
        return "websocket: use of closed connection";
    }
    return "websocket: unknown error";
  }
};
}  // namespace

// Boost compares categories like this one by address, so every error code must refer to the same
// object. The function-local static gives that one instance and is initialized once even when
// threads race to the first call.
const boost::system::error_category& error_category() {
  static const Category c;
  return c;
}
error_code make_error_code(error e) { return {static_cast<int>(e), error_category()}; }

// ----- helpers -----

namespace detail {

// Computes the Sec-WebSocket-Accept value: the SHA-1 of the key text followed by the protocol's
// fixed GUID, in base64. The key is hashed as the characters sent, not decoded first. The server
// proves with it that it understood the upgrade, and Dial compares it with the reply.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // A 20-byte digest encodes to 4 * ((20 + 2) / 3) = 28 characters. EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte, but leaves it out of the length it returns.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A key is 16 bytes in base64: five full groups give 20 characters, and the last byte gives two
// more plus "==", so 24 in total. The form is checked without decoding.
bool ValidKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    // The cast matters because isalnum has undefined behaviour for negative values, which a plain
    // char holding a byte above 127 can have.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return true;
}

// Looks for a token in a comma-separated header value, ignoring ASCII case and the blanks around
// an element. "keep-alive, Upgrade" contains "upgrade", while "upgraded" does not, because whole
// elements are compared. An empty value gives false.
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // With no comma left, find returns npos and substr takes the whole rest, so the last element
    // needs no special case. The npos test further down then ends the loop.
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == token.size() &&
        std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// A lock for writers on one strand; ownership passes straight to the next waiter.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // Takes the lock at once when it is free, otherwise queues and sleeps until Unlock hands it
  // over. On return the caller owns the lock and must call Unlock exactly once. If the wait is
  // cancelled from outside, it throws and the caller does not own the lock. There is no locking
  // inside: calls must come from one strand.
  asio::awaitable<void> Lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!w->granted) {
      // Cancelled from outside while waiting: give up the place in the queue.
      std::erase(waiters_, w);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  // If A holds the lock while B and C wait, this call wakes B and leaves locked_ true, so a
  // newcomer arriving before B resumes still has to queue behind C. The flag is cleared when
  // nobody waits.
  void Unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
  }

 private:
  // The timer is set to a time that does not come and serves as a wake-up signal: cancelling it
  // resumes the waiter. Shared ownership lets Unlock drop its queue entry while the sleeping
  // coroutine still uses the timer.
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    // Tells a handover from an outside cancellation. Both end the wait with the same aborted
    // error, so this must be set before the timer is cancelled.
    bool granted = false;
  };
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Groups the ways a peer can vanish without a close frame. A TLS peer that drops the connection
// without its closing alert shows up as stream_truncated rather than eof. ReadFailed reports all
// of these as one abnormal closure.
bool IsEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// Copies and masks in one pass (a client must not send its payload in the clear).
void CopyMasked(std::uint8_t* dst, const char* src, std::size_t len, std::uint32_t key) {
  // The 4-byte key, most significant byte first, is written twice so that one 8-byte XOR masks
  // eight payload bytes. Building it as bytes and copying with memcpy makes the result the same on
  // either byte order, and memcpy also permits unaligned source and target addresses.
  std::uint8_t k[8] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                       static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key),
                       static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                       static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  std::uint64_t m64;
  std::memcpy(&m64, k, 8);
  std::size_t i = 0;
  // For 45 bytes this loop handles 0 to 31, the next one 32 to 39, and the last one the remaining
  // five. Both wide loops advance by multiples of 4, so k[i % 4] in the tail continues the key at
  // the right byte.
  for (; i + 32 <= len; i += 32) {
    std::uint64_t v[4];
    std::memcpy(v, src + i, 32);
    v[0] ^= m64;
    v[1] ^= m64;
    v[2] ^= m64;
    v[3] ^= m64;
    std::memcpy(dst + i, v, 32);
  }
  for (; i + 8 <= len; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= m64;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < len; ++i) dst[i] = static_cast<std::uint8_t>(src[i]) ^ k[i % 4];
}

std::uint32_t RandomMask() {
  // One generator per thread needs no locking and calls the system's random source once per
  // thread. Setting the lowest bit keeps the state from being zero, a value at which the shifts
  // and XORs would return zero forever.
  thread_local std::uint64_t state = [] {
    std::uint64_t s = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s);
    return s | 1;
  }();
  // xorshift64*: masking keys only need to be unpredictable enough to defeat cache poisoning
  // by scripts; the generator is seeded from the system's random source.
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  // The upper half of the product is taken because the low bits of this kind of generator are the
  // weaker ones.
  return static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
}

// One connection, for a plain socket or a TLS stream. State is changed on strand_, and the few
// fields read from other threads are atomic or guarded by status_mu_. Writes may overlap, since
// write_lock_ queues them. Reads have no such queue: the decoder and read_error_ are shared, so a
// caller must let one Read finish before starting the next.
template <class Stream>
class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(Stream&& s, Strand strand, bool server, const Options& opts, std::string remote,
                 std::string_view leftover)
      : stream_(std::move(s)),
        strand_(std::move(strand)),
        server_(server),
        opts_(opts),
        remote_(std::move(remote)),
        decoder_(server, opts.max_message_size),
        write_lock_(strand_),
        write_timer_(strand_),
        close_timer_(strand_) {
    // Bytes that arrived together with the handshake belong to the first frames. They are copied
    // into the decoder here, so the first DoRead can return a message without touching the socket,
    // and the view need not outlive the constructor.
    if (!leftover.empty()) {
      std::size_t avail = 0;
      auto* p = decoder_.Prepare(leftover.size(), avail);
      std::memcpy(p, leftover.data(), leftover.size());
      decoder_.Commit(leftover.size());
    }
    error_code ignored;
    // Disables Nagle's algorithm so that small frames go out without waiting for earlier ones to
    // be acknowledged. Failing to set it does not matter to correctness, so the error is dropped.
    beast::get_lowest_layer(stream_).set_option(tcp::no_delay(true), ignored);
    // Reads without a held buffer try the socket first and must never block the strand.
    if (opts_.release_idle_buffer) beast::get_lowest_layer(stream_).non_blocking(true, ignored);
  }

  // Closes the socket below the TLS layer, so neither a close frame nor a TLS closing alert is
  // sent. Coroutines and timer handlers that hold Self() postpone this until they finish.
  ~ConnectionImpl() override {
    error_code ignored;
    beast::get_lowest_layer(stream_).close(ignored);
  }

  // Runs DoRead directly when already on the strand and moves there otherwise. The message is
  // filled through a reference, so it has to stay alive until the awaited call completes.
  asio::awaitable<error_code> Read(Message& out) override {
    if (strand_.running_in_this_thread()) co_return co_await DoRead(out);
    // Lambdas are named before co_await: GCC 12 copies closure temporaries of a co_await
    // expression bytewise, which breaks their captures.
    auto fn = [self = Self(), &out]() { return self->DoRead(out); };
    co_return co_await OnStrand(strand_, std::move(fn));
  }

  asio::awaitable<error_code> Write(MessageType type, std::string_view payload,
                                    std::optional<std::chrono::milliseconds> timeout) override {
    // The cast relies on MessageType and Opcode using the same numeric values.
    return WriteFrame(static_cast<Opcode>(type), true, payload, timeout);
  }

  asio::awaitable<error_code> WriteFrame(Opcode op, bool fin, std::string_view payload,
                                         std::optional<std::chrono::milliseconds> timeout) override {
    if (strand_.running_in_this_thread()) co_return co_await DoWrite(op, fin, payload, timeout);
    // The payload is captured as a view, not copied, so its bytes must stay valid until the write
    // completes, including the time spent waiting for the strand and for other writers.
    auto fn = [self = Self(), op, fin, payload, timeout]() { return self->DoWrite(op, fin, payload, timeout); };
    co_return co_await OnStrand(strand_, std::move(fn));
  }

  asio::awaitable<error_code> Ping(std::string_view payload,
                                   std::optional<std::chrono::milliseconds> timeout) override {
    // The protocol limits control frames to 125 bytes of payload, so a longer one is cut rather
    // than refused. A 200-byte payload goes out as its first 125 bytes.
    return WriteFrame(Opcode::kPing, true, payload.substr(0, 125), timeout);
  }
  asio::awaitable<error_code> Pong(std::string_view payload,
                                   std::optional<std::chrono::milliseconds> timeout) override {
    return WriteFrame(Opcode::kPong, true, payload.substr(0, 125), timeout);
  }

  asio::awaitable<error_code> Close(std::uint16_t code, std::string_view reason,
                                    std::optional<std::chrono::milliseconds> timeout) override {
    // The payload becomes an owned string before any hop to the strand, so the reason's bytes are
    // not needed once this line has run.
    std::string payload = ClosePayload(code, reason);
    if (strand_.running_in_this_thread()) co_return co_await DoClose(std::move(payload), timeout);
    auto fn = [self = Self(), payload, timeout]() mutable { return self->DoClose(std::move(payload), timeout); };
    co_return co_await OnStrand(strand_, std::move(fn));
  }

  // Drops the connection without a closing handshake. Off the strand this is merely posted, so
  // is_open() may still be true when the call returns. The captured pointer keeps the object alive
  // until the posted work runs.
  void CloseNow() override {
    if (strand_.running_in_this_thread()) {
      Shut();
      return;
    }
    auto self = Self();
    asio::post(strand_, [self] { self->Shut(); });
  }

  CloseStatus peer_close() const override {
    std::lock_guard lk(status_mu_);
    return peer_close_;
  }
  bool is_open() const override { return open_.load(std::memory_order_acquire); }
  const std::string& remote() const override { return remote_; }
  asio::any_io_executor get_executor() const override { return strand_; }
  std::size_t receive_buffer_bytes() const override { return held_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<ConnectionImpl> Self() {
    return std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  }

  // Ends the connection and can be called repeatedly. The flag goes first, so that coroutines
  // resumed by the close find the connection marked closed. Closing the socket makes pending reads
  // and writes finish with an error. Cancelling the timers releases the references to this object
  // held by their handlers.
  void Shut() {
    open_.store(false, std::memory_order_release);
    error_code ignored;
    beast::get_lowest_layer(stream_).shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close(ignored);
    write_timer_.cancel();
    close_timer_.cancel();
  }

  // The first recorded result wins. After a peer's close with code 1000, the abnormal status set
  // by a later read failure is ignored. This holds status_mu_, which is not recursive, so it must
  // not call peer_close().
  void SetPeerClose(bool received, std::uint16_t code, std::string_view reason) {
    std::lock_guard lk(status_mu_);
    if (peer_close_.received || peer_close_.code) return;
    peer_close_.received = received;
    peer_close_.code = code;
    peer_close_.reason = std::string(reason);
  }

  // Returns the next message, alternating between asking the decoder and reading more bytes.
  // Pings, pongs and closes are handled on the way, so one call may take many reads. The first
  // failure is kept in read_error_ and repeated by later calls without touching the socket.
  asio::awaitable<error_code> DoRead(Message& out) {
    if (read_error_) co_return read_error_;
    for (;;) {
      DecodedMessage dm;
      switch (decoder_.Next(dm)) {
        case MessageDecoder::Status::kMessage:
          switch (dm.type) {
            case MessageType::kText:
            case MessageType::kBinary:
              out.type = dm.type;
              out.payload = dm.payload;
              co_return error_code{};
            case MessageType::kPing:
              if (opts_.auto_pong && !close_sent_) {
                // The result is ignored on purpose: a failed write shuts the connection, and the
                // next socket read then reports it through ReadFailed. The decoder is not advanced
                // during the wait, so the ping's payload can still be delivered below.
                co_await DoWrite(Opcode::kPong, true, dm.payload, opts_.write_timeout);
              }
              if (opts_.deliver_control) {
                out.type = dm.type;
                out.payload = dm.payload;
                co_return error_code{};
              }
              continue;
            case MessageType::kPong:
              if (opts_.deliver_control) {
                out.type = dm.type;
                out.payload = dm.payload;
                co_return error_code{};
              }
              continue;
            case MessageType::kClose: {
              // Recorded before the reply is written, because a DoClose running at the same time
              // checks it after its own write and then shuts down at once instead of waiting for
              // the peer.
              SetPeerClose(true, dm.close_code, dm.close_reason);
              // If this side already sent a close frame, the peer's frame is the answer to it and
              // completes the handshake, so nothing more is sent.
              if (!close_sent_ && is_open()) {
                // Echo the peer's code, as the closing handshake asks.
                std::uint16_t code = dm.close_code == close_code::kNoStatus ? 0 : dm.close_code;
                // kNoStatus stands for a close frame without a code and must not itself be sent,
                // so it is answered with an empty payload. A peer code of 1000 is sent back as
                // 1000 without a reason.
                std::string payload = code ? ClosePayload(code, {}) : std::string{};
                co_await DoWrite(Opcode::kClose, true, payload, std::chrono::seconds(1));
              }
              Shut();
              read_error_ = make_error_code(error::closed);
              co_return read_error_;
            }
          }
          break;
        case MessageDecoder::Status::kError: {
          bool too_big = decoder_.error_code() == close_code::kTooBig;
          if (!close_sent_ && is_open()) {
            // Tells the peer why before closing, using the code and text the decoder chose. The
            // one-second limit keeps a peer that has stopped reading from holding up the error for
            // the usual write timeout.
            co_await DoWrite(Opcode::kClose, true,
                             ClosePayload(decoder_.error_code(), decoder_.error_text()),
                             std::chrono::seconds(1));
          }
          Shut();
          SetPeerClose(false, close_code::kAbnormal, {});
          read_error_ = make_error_code(too_big ? error::message_too_big : error::protocol_error);
          co_return read_error_;
        }
        case MessageDecoder::Status::kNeedMore:
          break;
      }
      error_code ec;
      // This path is for plain sockets: with TLS, the library may already hold decrypted bytes,
      // and waiting for the socket to become readable would miss them. It is taken when the
      // decoder is idle, so no partly received data is lost when the buffer is released.
      if constexpr (std::is_same_v<Stream, Socket>) {
        if (opts_.release_idle_buffer && decoder_.idle()) {
          // Read what has already arrived into the buffer still held; when nothing has, give
          // the buffer back and wait for data without one.
          if (decoder_.capacity() > 0) {
            // Data often follows closely on the last message, so one attempt with the buffer
            // already held saves freeing and allocating it again. The socket was made non-blocking
            // in the constructor, so an empty socket returns would_block here instead of stalling
            // the strand.
            std::size_t avail = 0;
            auto* p = decoder_.Prepare(read_size_, avail);
            std::size_t n = stream_.read_some(asio::buffer(p, avail), ec);
            if (!ec) {
              Grown(n, avail);
              decoder_.Commit(n);
              continue;
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ReadFailed(ec);
            decoder_.Release();
            held_.store(decoder_.capacity(), std::memory_order_relaxed);
            ec = {};
          }
          // A connection with no traffic stays parked here without a receive buffer. The wait
          // reports readiness but takes no bytes.
          co_await stream_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return ReadFailed(ec);
          // The wake-up can carry readiness left from bytes the read above already took: read
          // without blocking, and when nothing came, give the buffer back and wait again.
          std::size_t avail = 0;
          auto* p = decoder_.Prepare(read_size_, avail);
          std::size_t n = stream_.read_some(asio::buffer(p, avail), ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) {
            decoder_.Release();
            held_.store(decoder_.capacity(), std::memory_order_relaxed);
            continue;
          }
          if (ec) co_return ReadFailed(ec);
          Grown(n, avail);
          decoder_.Commit(n);
          continue;
        }
      }
      std::size_t avail = 0;
      auto* p = decoder_.Prepare(read_size_, avail);
      held_.store(decoder_.capacity(), std::memory_order_relaxed);
      // The usual path, for TLS, for partly received data, or when idle buffers are kept. The
      // space stays allocated in the decoder for as long as the read is pending.
      std::size_t n = co_await stream_.async_read_some(asio::buffer(p, avail),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ReadFailed(ec);
      Grown(n, avail);
      decoder_.Commit(n);
    }
  }

  // The size asked of the receive buffer follows the traffic: it doubles after a read that
  // filled the space, up to the option's size.
  void Grown(std::size_t n, std::size_t avail) {
    // With read_buffer at 10000 and idle buffers released, reads ask for 4096, then 8192 after a
    // full read, then 10000 instead of 16384. A read that leaves space unused changes nothing, and
    // the size does not shrink again. Connections that keep their buffer start at the cap.
    const std::size_t cap = opts_.read_buffer > 0 ? opts_.read_buffer : 4096;
    if (n == avail && read_size_ < cap) read_size_ = std::min(cap, read_size_ * 2);
  }

  // Turns a socket error into the result that Read reports and keeps. A close frame already
  // received gives closed. A connection shut on this side, including by a write timeout, gives
  // already_closed. A vanished peer gives abnormal_closure, and any other error is passed on as it
  // is.
  error_code ReadFailed(const error_code& ec) {
    // Must be taken before Shut clears the flag, because it separates a failure found by this read
    // from one caused by an earlier shutdown.
    bool was_open = is_open();
    Shut();
    if (peer_close().received) {
      read_error_ = make_error_code(error::closed);
    } else if (!was_open && !peer_gone_) {
      read_error_ = make_error_code(error::already_closed);
    } else if (!was_open || IsEndOfStream(ec)) {
      SetPeerClose(false, close_code::kAbnormal, {});
      read_error_ = make_error_code(error::abnormal_closure);
    } else {
      SetPeerClose(false, close_code::kAbnormal, {});
      read_error_ = ec;
    }
    return read_error_;
  }

  // Sends one frame as a unit: waits for the lock, builds the header, writes under a deadline and
  // shuts the connection if the write fails. A partly written frame would leave the peer unable to
  // find the next one, so no write is tried on the connection after a failure.
  asio::awaitable<error_code> DoWrite(Opcode op, bool fin, std::string_view payload,
                                      std::optional<std::chrono::milliseconds> timeout) {
    if (!is_open() || (close_sent_ && op != Opcode::kClose)) co_return make_error_code(error::already_closed);
    co_await write_lock_.Lock();
    // Releases the lock on each return below and also when an exception leaves the coroutine. It
    // is created after Lock succeeds, so a cancelled wait does not unlock somebody else's turn.
    struct Unlocker {
      AsyncMutex& m;
      ~Unlocker() { m.Unlock(); }
    } unlock{write_lock_};
    // Checked again because the connection may have been shut while this writer was queued.
    if (!is_open()) co_return make_error_code(error::already_closed);

    FrameHeader h;
    h.fin = fin;
    h.opcode = op;
    h.payload_len = payload.size();
    h.masked = !server_;
    std::uint8_t hdr[kMaxFrameHeader];
    std::array<asio::const_buffer, 2> bufs;
    if (h.masked) {
      h.mask_key = RandomMask();
      std::size_t hl = EncodeFrameHeader(h, hdr);
      // Header and masked payload share one reused buffer and leave the caller's bytes unchanged.
      // The buffer belongs to whichever writer holds write_lock_, so resizing it cannot disturb a
      // write in progress.
      mask_buf_.resize(hl + payload.size());
      std::memcpy(mask_buf_.data(), hdr, hl);
      CopyMasked(mask_buf_.data() + hl, payload.data(), payload.size(), h.mask_key);
      bufs = {asio::buffer(mask_buf_), asio::const_buffer()};
    } else {
      std::size_t hl = EncodeFrameHeader(h, hdr);
      // A server sends unmasked, so the payload goes out from the caller's memory without a copy.
      // The header array lives in the coroutine frame, which lasts through the write.
      bufs = {asio::buffer(hdr, hl), asio::buffer(payload.data(), payload.size())};
    }

    auto limit = timeout.value_or(opts_.write_timeout);
    // The first write has generation 1, and the counter is 2 once it ends. A late timer handler
    // carrying 1 then finds no match, and the next write uses 3. A limit of zero or less sets no
    // timer.
    std::uint64_t gen = ++write_gen_;
    if (limit.count() > 0) {
      write_timer_.expires_after(limit);
      // The handler may run after this write has finished; the generation tells it apart.
      write_timer_.async_wait([self = Self(), gen](const error_code& ec) {
        if (!ec && self->write_gen_ == gen) {
          // Set before Shut, so the writer, resumed with an aborted error, can recognise its own
          // deadline and report write_timeout.
          self->write_timed_out_gen_ = gen;
          self->Shut();
        }
      });
    }
    error_code ec;
    co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
    ++write_gen_;
    if (limit.count() > 0) write_timer_.cancel();
    if (op == Opcode::kClose) close_sent_ = true;
    if (write_timed_out_gen_ == gen) co_return make_error_code(error::write_timeout);
    if (ec) {
      // If the connection is still open here, the transport failed by itself rather than through a
      // local Shut. Recording that lets a pending Read report an abnormal closure instead of
      // already_closed.
      if (is_open()) peer_gone_ = true;
      Shut();
      co_return ec;
    }
    co_return error_code{};
  }

  // Sends the close frame and returns without waiting for the peer's answer. A second call gives
  // already_closed.
  asio::awaitable<error_code> DoClose(std::string payload, std::optional<std::chrono::milliseconds> timeout) {
    if (close_sent_) co_return make_error_code(error::already_closed);
    error_code ec = co_await DoWrite(Opcode::kClose, true, payload, timeout);
    // DoWrite sets this too, but not when it returns before writing. Setting it here makes a close
    // attempt final even if it failed.
    close_sent_ = true;
    if (ec) co_return ec;
    if (peer_close().received) {
      Shut();
      co_return error_code{};
    }
    // Wait (in the background) for the peer's close; a pending Read sees it and shuts down.
    close_timer_.expires_after(opts_.close_timeout);
    // The handler's reference keeps the connection alive until the peer has answered or
    // close_timeout has passed. Shut cancels the timer, which releases it sooner.
    auto self = Self();
    close_timer_.async_wait([self](const error_code& e) {
      if (!e) self->Shut();
    });
    co_return error_code{};
  }

  Stream stream_;
  // Must be declared before write_lock_ and the timers, which are built from it.
  Strand strand_;
  bool server_;
  // A copy, so the caller's options may go away. It must be declared before read_size_, whose
  // initializer reads it.
  Options opts_;
  std::string remote_;
  MessageDecoder decoder_;
  AsyncMutex write_lock_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;
  std::vector<std::uint8_t> mask_buf_;
  // Reads ask for this much space; see Grown.
  std::size_t read_size_ = opts_.release_idle_buffer ? std::min<std::size_t>(4096, std::max<std::size_t>(opts_.read_buffer, 1))
                                                     : (opts_.read_buffer > 0 ? opts_.read_buffer : 4096);
  std::atomic<std::size_t> held_{0};  // decoder_.capacity() as last seen on the strand
  error_code read_error_;
  bool close_sent_ = false;
  bool peer_gone_ = false;  // a write failed while the connection was open
  std::uint64_t write_gen_ = 0;
  // Zero matches no write, because generations start at 1.
  std::uint64_t write_timed_out_gen_ = 0;
  std::atomic<bool> open_{true};
  // Guards peer_close_, whose reason string cannot be read while the strand is assigning it.
  mutable std::mutex status_mu_;
  CloseStatus peer_close_;
};

}  // namespace

ConnectionPtr MakeConnection(Socket&& s, Strand strand, bool server, const Options& opts,
                             std::string remote, std::string_view leftover) {
  // The object has to be owned by a shared_ptr from the start, because Self() relies on
  // shared_from_this().
  return std::make_shared<ConnectionImpl<Socket>>(std::move(s), std::move(strand), server, opts,
                                                  std::move(remote), leftover);
}
ConnectionPtr MakeConnection(TlsStream&& s, Strand strand, bool server, const Options& opts,
                             std::string remote, std::string_view leftover) {
  return std::make_shared<ConnectionImpl<TlsStream>>(std::move(s), std::move(strand), server, opts,
                                                     std::move(remote), leftover);
}

}  // namespace detail

// ----- blocking forms -----

error_code Connection::ReadSync(Message& out) {
  auto self = shared_from_this();
  // The coroutine starts on the connection's strand, so Read runs DoRead directly. Calling this
  // from the strand, or from the sole thread running the executor, would wait forever. The
  // reference to the message stays valid because the caller is blocked in get().
  return asio::co_spawn(
             get_executor(), [self, &out]() { return self->Read(out); }, asio::use_future)
      .get();
}
error_code Connection::WriteSync(MessageType type, std::string_view payload,
                                 std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  // get() blocks until the write is over, so passing the payload as a view is enough here. An
  // exception in the coroutine is thrown again by get().
  return asio::co_spawn(
             get_executor(), [self, type, payload, timeout]() { return self->Write(type, payload, timeout); },
             asio::use_future)
      .get();
}
error_code Connection::PingSync(std::string_view payload, std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  return asio::co_spawn(
             get_executor(), [self, payload, timeout]() { return self->Ping(payload, timeout); },
             asio::use_future)
      .get();
}
error_code Connection::CloseSync(std::uint16_t code, std::string_view reason) {
  auto self = shared_from_this();
  return asio::co_spawn(
             get_executor(), [self, code, reason]() { return self->Close(code, reason, std::nullopt); },
             asio::use_future)
      .get();
}

// Drops the error code. A caller who needs the reason for a failure uses the overload that takes
// one. The options are held by reference and must live until the awaited call completes.
asio::awaitable<ConnectionPtr> WsUpgrade::Accept(const AcceptOptions& opts) {
  error_code ec;
  co_return co_await Accept(opts, ec);
}

asio::awaitable<ConnectionPtr> WsUpgrade::Accept() {
  // The default options live in this coroutine's frame, which lasts until the inner Accept has
  // finished with them.
  AcceptOptions opts;
  error_code ec;
  co_return co_await Accept(opts, ec);
}

bool SameHostOrigin(const Request& req) {
  auto origin = req[http::field::origin];
  // Browsers send Origin with WebSocket requests, while other clients usually leave it out, so a
  // missing header is accepted.
  if (origin.empty()) return true;
  auto u = boost::urls::parse_uri(std::string_view(origin.data(), origin.size()));
  // This also refuses the opaque origin "null", which is not an absolute URI.
  if (!u) return false;
  std::string ohost(u->encoded_host_and_port());
  auto host = req[http::field::host];
  std::string_view h(host.data(), host.size());
  return ohost.size() == h.size() &&
         std::equal(ohost.begin(), ohost.end(), h.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// ----- client dial -----

namespace {

struct ParsedUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

bool ParseWsUrl(std::string_view url, ParsedUrl& out, std::string& err) {
  auto r = boost::urls::parse_uri(url);
  if (!r) {
    err = fmt::format("parse \"{}\": {}", url, r.error().message());
    return false;
  }
  std::string scheme(r->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws" || scheme == "http") {
    out.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else {
    err = fmt::format("malformed ws or wss URL \"{}\"", url);
    return false;
  }
  std::string host = r->host();
  // host() keeps the brackets of an IPv6 address, but the resolver and the certificate check need
  // the bare address. The Host header below is built from the bracketed form.
  if (r->host_type() == boost::urls::host_type::ipv6) host = r->host_address();
  if (host.empty()) {
    err = fmt::format("malformed ws or wss URL \"{}\"", url);
    return false;
  }
  out.host = host;
  out.port = r->has_port() && !r->port().empty() ? std::string(r->port()) : (out.tls ? "443" : "80");
  std::string path(r->encoded_path());
  if (path.empty()) path = "/";
  out.target = path;
  if (r->has_query()) out.target += "?" + std::string(r->encoded_query());
  out.host_header = std::string(r->encoded_host());
  if (r->has_port() && !r->port().empty()) out.host_header += ":" + std::string(r->port());
  return true;
}

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The string is sized for the characters alone. The NUL that EVP_EncodeBlock appends lands on the
// string's own terminator. Sixteen bytes give 24 characters, and empty input gives an empty
// string.
std::string Base64(const unsigned char* data, int n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// A failed certificate check reaches the caller as a general handshake error, so the stored
// verification result is consulted first for the precise reason.
std::string TlsErrorText(const error_code& ec, SSL* ssl) {
  if (ssl) {
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      return fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr));
    }
  }
  return fmt::format("tls: handshake failed: {}", ec.message());
}

}  // namespace

// Picks the proxy for a URL from the environment, or returns an empty string for a direct
// connection. That also covers a URL that does not parse. Plain URLs use the http variables and
// TLS URLs the https ones. The lower-case name is tried first, and an empty value counts as unset.
std::string ProxyFromEnvironment(std::string_view url) {
  ParsedUrl u;
  std::string err;
  if (!ParseWsUrl(url, u, err)) return {};
  auto env = [](const char* a, const char* b) -> std::string {
    const char* v = std::getenv(a);
    if (!v || !*v) v = std::getenv(b);
    return v ? std::string(v) : std::string{};
  };
  std::string proxy = u.tls ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) return {};
  std::string no_proxy = env("no_proxy", "NO_PROXY");
  std::string_view np(no_proxy);
  while (!np.empty()) {
    auto comma = np.find(',');
    std::string_view item = np.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return {};
    auto colon = item.rfind(':');
    // Exactly one colon and no bracket means "host:port", so an IPv6 address is not cut apart.
    // "example.com:8080" applies to port 8080 alone, and for another port the item is emptied and
    // skipped.
    if (colon != std::string_view::npos && item.find(']') == std::string_view::npos && item.find(':') == colon) {
      if (item.substr(colon + 1) != u.port) item = {};
      else item = item.substr(0, colon);
    }
    if (!item.empty()) {
      if (item.front() == '.') item.remove_prefix(1);
      // "example.com" and ".example.com" both cover the domain itself and names such as
      // "api.example.com". The dot required before the suffix keeps "notexample.com" from
      // matching. The comparison is case-sensitive.
      if (u.host == item || (u.host.size() > item.size() && u.host.ends_with(item) &&
                             u.host[u.host.size() - item.size() - 1] == '.')) {
        return {};
      }
    }
    if (comma == std::string_view::npos) break;
    np.remove_prefix(comma + 1);
  }
  // Values such as "proxy:3128" are common, but Dial parses the proxy as a URI, which requires a
  // scheme.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Failures are returned in the result, with a code and readable text, rather than thrown by this
// code. URL and options are taken by value because the coroutine may run long after the caller's
// arguments are gone.
asio::awaitable<DialResult> Dial(asio::any_io_executor ex, std::string url, DialOptions opts) {
  DialResult res;
  ParsedUrl u;
  if (!ParseWsUrl(url, u, res.error)) {
    res.ec = make_error_code(error::bad_handshake);
    co_return res;
  }
  // Everything of this dial runs on the connection's strand.
  detail::Strand strand = asio::make_strand(ex);
  auto fn = [strand, u, opts, url]() -> asio::awaitable<DialResult> {
        DialResult res;
        std::string proxy = opts.proxy;
        // A proxy given in the options takes precedence over the environment.
        if (proxy.empty() && opts.proxy_from_environment) proxy = ProxyFromEnvironment(url);
        std::string connect_host = u.host, connect_port = u.port;
        std::string proxy_auth;
        if (!proxy.empty()) {
          auto pu = boost::urls::parse_uri(proxy);
          if (!pu) {
            res.ec = make_error_code(error::bad_handshake);
            res.error = fmt::format("invalid proxy URL \"{}\"", proxy);
            co_return res;
          }
          connect_host = pu->host_type() == boost::urls::host_type::ipv6 ? pu->host_address() : pu->host();
          connect_port = pu->has_port() && !pu->port().empty() ? std::string(pu->port()) : "80";
          if (pu->has_userinfo()) {
            std::string ui = pu->userinfo();
            proxy_auth = "Basic " + Base64(reinterpret_cast<const unsigned char*>(ui.data()), static_cast<int>(ui.size()));
          }
        }

        tcp::resolver resolver(strand);
        tcp::socket tsock(strand);
        asio::steady_timer deadline(strand);
        // What the deadline closes; the pointers follow the socket as it is wrapped, and are
        // cleared before this frame ends (the timer's handler may still be queued then).
        struct Watch {
          bool timed_out = false;
          bool done = false;
          tcp::resolver* resolver = nullptr;
          tcp::socket* tcp_sock = nullptr;
          detail::Socket* gen = nullptr;
        };
        auto watch = std::make_shared<Watch>();
        watch->resolver = &resolver;
        watch->tcp_sock = &tsock;
        deadline.expires_after(opts.handshake_timeout);
        deadline.async_wait([watch](const error_code& ec) {
          if (ec || watch->done) return;
          // Set before anything is closed, so the step that fails as a result is reported as a
          // timeout rather than as an aborted operation.
          watch->timed_out = true;
          error_code ignored;
          if (watch->resolver) watch->resolver->cancel();
          if (watch->tcp_sock) watch->tcp_sock->close(ignored);
          if (watch->gen) watch->gen->close(ignored);
        });
        // Must run before the watched socket is moved or destroyed, because the handler follows
        // these raw pointers. timed_out is left alone, since fail reads it afterwards.
        auto finish = [&]() {
          watch->done = true;
          watch->resolver = nullptr;
          watch->tcp_sock = nullptr;
          watch->gen = nullptr;
          deadline.cancel();
        };
        // Fills res and also returns a copy of it. The dial returns that copy directly, while the
        // handshake lambda relies on the side effect and its caller then returns res. Once the
        // deadline has fired, the given error and text are replaced by the timeout.
        auto fail = [&](error_code ec, std::string text) {
          finish();
          if (watch->timed_out) {
            res.ec = make_error_code(error::handshake_timeout);
            res.error = fmt::format("dial {}: i/o timeout (handshake exceeded {} ms)", connect_host,
                                    opts.handshake_timeout.count());
          } else {
            res.ec = ec;
            res.error = std::move(text);
          }
          res.conn.reset();
          return res;
        };

        error_code ec;
        auto eps = co_await resolver.async_resolve(connect_host, connect_port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec, fmt::format("dial tcp: lookup {}: {}", connect_host, ec.message()));
        co_await asio::async_connect(tsock, eps, asio::redirect_error(asio::use_awaitable, ec));
        // The deadline can fire after the connect succeeded but before this coroutine resumes. The
        // error is then clear although the socket is already closed, so the flag is tested as
        // well.
        if (ec || watch->timed_out) {
          co_return fail(ec, fmt::format("dial tcp {}:{}: connect: {}", connect_host, connect_port,
                                         ec.message()));
        }
        tsock.set_option(tcp::no_delay(true), ec);
        std::string remote;
        {
          // If the peer's address cannot be read, the dial continues with an empty remote string.
          auto rep = tsock.remote_endpoint(ec);
          if (!ec) {
            remote = rep.address().is_v6() ? fmt::format("[{}]:{}", rep.address().to_string(), rep.port())
                                           : fmt::format("{}:{}", rep.address().to_string(), rep.port());
          }
        }
        // Used for each reply in turn, because a read may bring in more than the header being
        // parsed. What remains after the upgrade reply is passed to the connection.
        beast::flat_buffer buf;

        if (!proxy.empty()) {
          // CONNECT needs an explicit port and brackets around IPv6 addresses, as in
          // "example.com:443" or "[::1]:80". The tunnel is used for plain and TLS targets alike,
          // so the steps after it are the same as without a proxy.
          std::string authority = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;
          http::request<http::empty_body> creq{http::verb::connect, authority, 11};
          creq.set(http::field::host, authority);
          if (!proxy_auth.empty()) creq.set(http::field::proxy_authorization, proxy_auth);
          co_await http::async_write(tsock, creq, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return fail(ec, fmt::format("proxy CONNECT: {}", ec.message()));
          http::response_parser<http::empty_body> cp;
          cp.skip(true);  // a CONNECT reply has no body
          co_await http::async_read_header(tsock, buf, cp, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return fail(ec, fmt::format("proxy CONNECT: {}", ec.message()));
          if (cp.get().result_int() != 200) {
            co_return fail(make_error_code(error::bad_handshake),
                           fmt::format("proxy CONNECT refused: {} {}", cp.get().result_int(),
                                       std::string(cp.get().reason())));
          }
        }

        detail::Socket gsock(std::move(tsock));
        watch->tcp_sock = nullptr;
        // The deadline has to follow the socket to its new object. Nothing suspends between the
        // move and this line, so the handler, which runs on the same strand, cannot see the
        // pointers half updated.
        watch->gen = &gsock;
        std::string key;
        {
          unsigned char raw[16];
          RAND_bytes(raw, sizeof raw);
          key = Base64(raw, sizeof raw);
        }
        http::request<http::empty_body> req{http::verb::get, u.target, 11};
        req.set(http::field::host, u.host_header);
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::sec_websocket_key, key);
        req.set(http::field::sec_websocket_version, "13");
        // Applied last, so a caller's header replaces a default of the same name, such as Host.
        // Replacing Sec-WebSocket-Key would make the reply check fail, as it uses the key
        // generated above.
        for (const auto& [k, v] : opts.headers) req.set(k, v);

        // Sends the upgrade request and checks the reply, for either stream type. On false, res
        // has already been filled through fail.
        auto handshake = [&](auto& stream) -> asio::awaitable<bool> {
          error_code e;
          co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, e));
          if (e) {
            fail(e, fmt::format("websocket handshake: {}", e.message()));
            co_return false;
          }
          http::response_parser<http::string_body> rp;
          rp.body_limit(4096);
          // Reads just the header, because after a 101 reply the following bytes are WebSocket
          // frames, not an HTTP body.
          co_await http::async_read_header(stream, buf, rp, asio::redirect_error(asio::use_awaitable, e));
          if (e) {
            fail(e, fmt::format("websocket handshake: {}", e.message()));
            co_return false;
          }
          const auto& resp = rp.get();
          if (resp.result() != http::status::switching_protocols) {
            res.http_status = resp.result_int();
            error_code be;
            if (!rp.is_done()) {
              // A refusal often explains itself in its body, so up to 4096 bytes are offered to
              // the caller. A read error is ignored here, as the refusal is already the result to
              // report.
              co_await http::async_read(stream, buf, rp, asio::redirect_error(asio::use_awaitable, be));
            }
            res.http_body = rp.get().body().substr(0, 4096);
            fail(make_error_code(error::bad_handshake), fmt::format("websocket: bad handshake (status {})", res.http_status));
            co_return false;
          }
          auto up = resp[http::field::upgrade];
          auto conn = resp[http::field::connection];
          auto acc = resp[http::field::sec_websocket_accept];
          // All three headers must agree. The two tokens ignore case, but the accept value is
          // compared exactly because base64 is case-sensitive.
          if (!detail::HeaderHasToken({up.data(), up.size()}, "websocket") ||
              !detail::HeaderHasToken({conn.data(), conn.size()}, "upgrade") ||
              std::string_view(acc.data(), acc.size()) != detail::AcceptKey(key)) {
            res.http_status = resp.result_int();
            fail(make_error_code(error::bad_handshake), "websocket: bad handshake");
            co_return false;
          }
          co_return true;
        };

        // Gives a view into buf, so it must be used before this frame ends. The connection's
        // constructor copies the bytes.
        auto leftover = [&]() {
          auto d = buf.data();
          return std::string_view(static_cast<const char*>(d.data()), d.size());
        };

        if (u.tls) {
          // The context ends with this block while the stream lives on. OpenSSL counts references
          // to the underlying SSL_CTX, and the stream's SSL object holds one.
          asio::ssl::context ctx(asio::ssl::context::tls_client);
          ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3);
          if (opts.verify_tls) {
            AddSystemRoots(ctx, ec);
            if (!opts.ca_file.empty()) {
              ctx.load_verify_file(opts.ca_file, ec);
              if (ec) co_return fail(ec, fmt::format("tls: cannot load {}: {}", opts.ca_file, ec.message()));
            }
            ctx.set_verify_mode(asio::ssl::verify_peer);
            // The certificate must name the target host, even when the TCP connection goes to a
            // proxy.
            ctx.set_verify_callback(asio::ssl::host_name_verification(u.host));
          } else {
            ctx.set_verify_mode(asio::ssl::verify_none);
          }
          detail::TlsStream tls(std::move(gsock), ctx);
          // gsock has been moved from, so the deadline must now close the socket inside the TLS
          // stream.
          watch->gen = &beast::get_lowest_layer(tls);
          // Server name indication lets a server with several names choose the certificate. The
          // extension does not allow IP addresses, so they are left out.
          if (!IsIpLiteral(u.host)) SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
          co_await tls.async_handshake(asio::ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
          if (ec || watch->timed_out) co_return fail(ec, TlsErrorText(ec, tls.native_handle()));
          if (!co_await handshake(tls)) co_return res;
          // The reply may have been read just as the deadline closed the socket, and such a
          // connection must not be handed out.
          if (watch->timed_out) co_return fail(make_error_code(error::handshake_timeout), "");
          // Disarms the deadline before the stream moves into the connection, since the watch
          // still points into the local stream.
          finish();
          res.conn = detail::MakeConnection(std::move(tls), strand, false, opts.connection, remote, leftover());
          co_return res;
        }
        bool ok = co_await handshake(gsock);
        if (!ok) co_return res;
        if (watch->timed_out) co_return fail(make_error_code(error::handshake_timeout), "");
        finish();
        res.conn = detail::MakeConnection(std::move(gsock), strand, false, opts.connection, remote, leftover());
        co_return res;
      };
  co_return co_await OnStrand(strand, std::move(fn));
}

asio::awaitable<DialResult> Dial(std::string url, DialOptions opts) {
  // Uses the executor of the awaiting coroutine, with a new strand made on top of it for the
  // connection.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await Dial(ex, std::move(url), std::move(opts));
}

// Plain functions: the default options are built here, outside any coroutine frame.
asio::awaitable<DialResult> Dial(asio::any_io_executor ex, std::string url) {
  DialOptions opts;
  return Dial(std::move(ex), std::move(url), std::move(opts));
}

asio::awaitable<DialResult> Dial(std::string url) {
  DialOptions opts;
  return Dial(std::move(url), std::move(opts));
}

DialResult DialSync(asio::any_io_executor ex, std::string url, DialOptions opts) {
  // Blocks until the dial is over, so ex must be run by a thread other than the caller's.
  return asio::co_spawn(ex, Dial(ex, std::move(url), std::move(opts)), asio::use_future).get();
}

}  // namespace pkg::net::ws
