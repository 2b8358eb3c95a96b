#pragma once
// Websocket clients for the dispatcher's tests: one on the network kit with a reader thread,
// and a raw one that speaks frames by hand over TCP or a unix socket (for the unix listener,
// for header checks and for a reader that stops reading).
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "pkg/net/ws_frame.h"

namespace pkg::dispatcher::testing {

using namespace std::chrono_literals;
namespace ws = pkg::net::ws;

struct Received {
  int type = 0;
  std::string payload;
};

class Client {
 public:
  // Dials url; on failure conn is null and `result` tells why.
  static std::unique_ptr<Client> Dial(pkg::net::IoThread& io, const std::string& url,
                                      ws::DialOptions opts = {}) {
    auto c = std::unique_ptr<Client>(new Client());
    c->result = ws::DialSync(io.executor(), url, opts);
    c->conn = c->result.conn;
    if (c->conn) c->reader_ = std::thread([p = c.get()] { p->ReadAll(); });
    return c;
  }
  ~Client() {
    if (conn) conn->CloseNow();
    if (reader_.joinable()) reader_.join();
  }

  // The next message (data, or control when delivered), or none within the time.
  std::optional<Received> Next(std::chrono::milliseconds within = 3s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, within, [&] { return !queue_.empty() || ended_; })) return std::nullopt;
    if (queue_.empty()) return std::nullopt;
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  // The next data message, skipping pings and pongs.
  std::optional<Received> NextData(std::chrono::milliseconds within = 3s) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto r = Next(left);
      if (!r || r->type == static_cast<int>(ws::MessageType::kText) || r->type == static_cast<int>(ws::MessageType::kBinary)) return r;
    }
  }
  bool Quiet(std::chrono::milliseconds during = 300ms) { return !NextData(during).has_value(); }
  // True once the reader has seen the connection end (within the time).
  bool Ended(std::chrono::milliseconds within = 3s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return ended_; });
  }
  boost::system::error_code Send(ws::MessageType t, std::string_view payload) {
    return conn->WriteSync(t, payload);
  }

  ws::DialResult result;
  ws::ConnectionPtr conn;

 private:
  Client() = default;
  void ReadAll() {
    ws::Message m;
    for (;;) {
      auto ec = conn->ReadSync(m);
      std::lock_guard lk(mu_);
      if (ec) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      queue_.push_back(Received{static_cast<int>(m.type), std::string(m.payload)});
      cv_.notify_all();
    }
  }
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> queue_;
  bool ended_ = false;
};

// Frames by hand over a blocking socket with receive time limits.
class RawClient {
 public:
  static std::unique_ptr<RawClient> Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<RawClient>(new RawClient(fd));
  }
  static std::unique_ptr<RawClient> Tcp(std::uint16_t port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<RawClient>(new RawClient(fd));
  }
  ~RawClient() { ::close(fd_); }

  // Sends the upgrade request (`key_header` is the whole Sec-WebSocket-Key line, or empty for
  // none) and returns the reply's head (status line and headers), or "" on failure.
  std::string Upgrade(const std::string& target,
                      const std::string& key_header = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==") {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    if (!key_header.empty()) req += key_header + "\r\n";
    req += "\r\n";
    if (!SendAll(req)) return "";
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return head;
      head.push_back(c);
    }
    return head;
  }
  // After a non-upgrade reply: the rest of the body as far as Content-Length says.
  std::string Body(const std::string& head) {
    auto p = head.find("Content-Length: ");
    if (p == std::string::npos) return "";
    std::size_t n = std::stoul(head.substr(p + 16));
    std::string body(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      auto r = ::recv(fd_, body.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    body.resize(got);
    return body;
  }
  bool SendFrame(ws::Opcode op, std::string_view payload, bool fin = true) {
    ws::FrameHeader h;
    h.fin = fin;
    h.opcode = op;
    h.masked = true;
    h.mask_key = 0x11223344;
    h.payload_len = payload.size();
    std::uint8_t hdr[ws::kMaxFrameHeader];
    std::size_t hl = ws::EncodeFrameHeader(h, hdr);
    std::string f(reinterpret_cast<char*>(hdr), hl);
    std::string body(payload);
    ws::ApplyMask(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), h.mask_key);
    return SendAll(f + body);
  }
  // Only the header of an unfragmented masked frame announcing `len` payload bytes.
  bool SendFrameHeader(ws::Opcode op, std::uint64_t len) {
    ws::FrameHeader h;
    h.opcode = op;
    h.masked = true;
    h.mask_key = 0x11223344;
    h.payload_len = len;
    std::uint8_t hdr[ws::kMaxFrameHeader];
    std::size_t hl = ws::EncodeFrameHeader(h, hdr);
    return SendAll(std::string_view(reinterpret_cast<char*>(hdr), hl));
  }
  // The next data message or control frame; none on time-out or end.
  std::optional<Received> Read(std::chrono::milliseconds within = 3s) {
    timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>((within.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    for (;;) {
      ws::DecodedMessage dm;
      auto st = decoder_.Next(dm);
      if (st == ws::MessageDecoder::Status::kMessage) {
        return Received{static_cast<int>(dm.type), std::string(dm.payload)};
      }
      if (st == ws::MessageDecoder::Status::kError) return std::nullopt;
      std::size_t avail = 0;
      auto* p = decoder_.Prepare(4096, avail);
      auto r = ::recv(fd_, p, avail, 0);
      if (r <= 0) return std::nullopt;
      decoder_.Commit(static_cast<std::size_t>(r));
    }
  }
  int fd() const { return fd_; }

 private:
  explicit RawClient(int fd) : fd_(fd), decoder_(false) {
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  bool SendAll(std::string_view s) {
    while (!s.empty()) {
      auto r = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (r <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  }
  int fd_;
  ws::MessageDecoder decoder_;
};

}  // namespace pkg::dispatcher::testing
