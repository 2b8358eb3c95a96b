#pragma once
// The pieces of the console and screen port tests: a plain TCP client standing for a telnet or
// screen client, the compute side of a console at the real dispatcher, and rules as the desired
// map builds them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kit/uuid.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "pkg/portkeep/rules.h"
#include "tests/support/daemon_process.h"

namespace pkg::portkeep::testing {

using namespace std::chrono_literals;

// A port free on every address, IPv4 and IPv6, as the ports listen (a port free on 127.0.0.1 alone
// may be held elsewhere).
inline int FreePort() { return tests::support::FreeLoopbackPort(); }

// A blocking TCP client of 127.0.0.1 whose every read is bounded.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `n` bytes arrived, the stream ended or the time is up.
  std::string Read(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      if (!waitReadable(until)) break;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        ended_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True once the peer closed the connection within the time; `seen` gets what arrived first.
  bool WaitEnd(std::chrono::milliseconds limit = 5s, std::string* seen = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      if (!waitReadable(until)) return false;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        ended_ = true;
        break;
      }
      if (seen) seen->append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Nothing arrives and the connection stays open during `during`.
  bool Quiet(std::chrono::milliseconds during = 300ms) {
    const auto until = std::chrono::steady_clock::now() + during;
    return !waitReadable(until);
  }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r == 0) return false;
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

// The compute side of consoles at the dispatcher: sends console output for a key and collects
// the console input forwarded to it (text messages: the 16 key bytes, then the input).
class Producer {
 public:
  bool Dial(pkg::net::IoThread& io, std::uint16_t dispatcher) {
    auto r = pkg::net::ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(dispatcher) +
                                                       "/ws/dispatch/compute/console?cid=" +
                                                       pkg::kit::Uuid::NewV4().String());
    if (!r) return false;
    conn_ = r.conn;
    reader_ = std::thread([this] {
      pkg::net::ws::Message m;
      while (!conn_->ReadSync(m)) {
        std::lock_guard lk(mu_);
        if (m.type == pkg::net::ws::MessageType::kText) input_.emplace_back(m.payload);
        cv_.notify_all();
      }
    });
    return true;
  }
  ~Producer() {
    if (conn_) conn_->CloseNow();
    if (reader_.joinable()) reader_.join();
  }
  bool Send(const std::string& key, std::string_view output) {
    std::string frame = pkg::kit::Uuid::Parse(key)->Raw();
    frame.append(output);
    return !conn_->WriteSync(pkg::net::ws::MessageType::kBinary, frame);
  }
  // The input messages of `key` (key stripped), once there are at least `n` of them.
  std::vector<std::string> WaitInput(const std::string& key, std::size_t n, std::chrono::milliseconds limit = 5s) {
    const std::string raw = pkg::kit::Uuid::Parse(key)->Raw();
    std::unique_lock lk(mu_);
    std::vector<std::string> out;
    cv_.wait_for(lk, limit, [&] {
      out.clear();
      for (const auto& m : input_) {
        if (m.compare(0, 16, raw) == 0) out.push_back(m.substr(16));
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  pkg::net::ws::ConnectionPtr conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> input_;
};

inline Rule ConsoleRule(int port, const std::string& key) {
  Rule r;
  r.db = {.LabTitle = "lab_1", .NodeID = "n1", .NodeLabel = "router-1", .NodeTags = "serial:" + std::to_string(port),
          .ConsoleKey = key, .VNCkey = std::nullopt, .DeviceNumber = 0, .MAC = std::nullopt};
  r.port = port;
  r.ruleType = RuleType::kConsole;
  return r;
}

inline Rule ScreenRule(int port, const std::string& key) {
  Rule r;
  r.db = {.LabTitle = "lab_1", .NodeID = "n2", .NodeLabel = "server-1", .NodeTags = "vnc:" + std::to_string(port),
          .ConsoleKey = std::nullopt, .VNCkey = key, .DeviceNumber = 0, .MAC = std::nullopt};
  r.port = port;
  r.ruleType = RuleType::kVNC;
  return r;
}

}  // namespace pkg::portkeep::testing
