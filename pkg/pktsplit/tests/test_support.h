#pragma once
// Helpers of the pktsplit service tests: capture stream bytes and the dispatcher's endpoint.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"
#include "tests/support/daemon_process.h"

namespace pkg::pktsplit {

namespace fs = std::filesystem;
namespace ws = pkg::net::ws;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file's content once it is `want`, or what it holds when the wait (bounded) ends: the
// service creates a capture's file off the connection's thread, shortly after its first message.
inline std::string ReadFileOnce(const fs::path& p, const std::string& want) {
  std::string got = ReadFile(p);
  for (int i = 0; i < 300 && got != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = ReadFile(p);
  }
  return got;
}

inline std::string GlobalHeader() {
  return std::string("\xa1\xb2\xc3\xd4\x00\x02\x00\x04", 8) + std::string(8, '\0') +
         std::string("\x00\x00\xff\xff\x00\x00\x00\x01", 8);
}
inline std::string Record(std::uint32_t sec, const std::string& frame) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto len = static_cast<std::uint32_t>(frame.size());
  return be(sec) + be(0) + be(len) + be(len) + frame;
}

inline std::uint16_t FreePort() { return tests::support::FreeLoopbackPort(); }

// The dispatcher's compute endpoint on a fixed port, so it can come up after pktsplit.
class FakeDispatcher {
 public:
  explicit FakeDispatcher(std::uint16_t port) : port_(port) {
    router_.HandleWebSocket("/ws/dispatch/compute/pcap", [this](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
      auto conn = co_await up.Accept();
      if (!conn) co_return;
      ws::Message m;
      while (!co_await conn->Read(m)) {
        std::lock_guard l(mu_);
        messages_.emplace_back(m.payload);
        cv_.notify_all();
      }
    });
  }
  void Start() {
    server_ = std::make_unique<pkg::net::Server>(router_);
    ASSERT_TRUE(server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:" + std::to_string(port_))).ok());
    server_->Start();
  }
  // Waits for n messages; returns what arrived.
  std::vector<std::string> Wait(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::uint16_t port_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

}  // namespace pkg::pktsplit
