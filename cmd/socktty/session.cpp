#include "cmd/socktty/session.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/telnetfsm/telnetfsm.h"

namespace socktty {

namespace klog = pkg::kit::log;
namespace ws = pkg::net::ws;
using namespace std::chrono_literals;

namespace {

// Unreserved characters pass, everything else is percent-encoded (query value rules).
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Standard input as the telnet filter's client stream.
class FdConn : public pkg::telnetfsm::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, pkg::telnetfsm::ReadErr::kEof};
      if (errno == EINTR) continue;
      return {0, std::error_code(errno, std::generic_category())};
    }
  }

 private:
  int fd_;
};

// The console websocket as the telnet filter's target.
class WsWriter : public pkg::telnetfsm::MessageWriter {
 public:
  explicit WsWriter(const ws::ConnectionPtr& c) : conn_(c) {}
  std::error_code WriteText(std::span<const uint8_t> p) override {
    boost::system::error_code ec = conn_->WriteSync(
        ws::MessageType::kText,
        std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    return ec;
  }

 private:
  const ws::ConnectionPtr& conn_;
};

// The end reports of the input and output tasks.
struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  bool input_done = false;
  bool output_done = false;
};

void Report(Ends& e, bool Ends::*flag) {
  std::lock_guard lk(e.mu);
  e.*flag = true;
  e.cv.notify_all();
}

void InputPlain(const ws::ConnectionPtr& conn, int in_fd) {
  std::array<char, 4096> buf;  // reused for every read
  for (;;) {
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    size_t esc = chunk.find(static_cast<char>(kEscape));
    // Write failures are ignored: once the dispatcher is gone, typing is read and discarded.
    if (esc == std::string_view::npos) {
      (void)conn->WriteSync(ws::MessageType::kText, chunk);
      continue;
    }
    (void)conn->WriteSync(ws::MessageType::kText, chunk.substr(0, esc));
    return;
  }
}

void InputTelnet(const ws::ConnectionPtr& conn, int in_fd) {
  FdConn client(in_fd);
  WsWriter target(conn);
  pkg::telnetfsm::TelnetFSM fsm(client, target);
  fsm.Run();
}

void Output(const ws::ConnectionPtr& conn, int out_fd) {
  ws::Message m;
  for (;;) {
    if (conn->ReadSync(m)) return;
    if (m.type == ws::MessageType::kBinary) {
      (void)WriteAll(out_fd, m.payload);
    } else {
      (void)WriteAll(out_fd, fmt::format("unknown message type {}", static_cast<int>(m.type)));
    }
  }
}

class Heartbeat {
 public:
  explicit Heartbeat(const ws::ConnectionPtr& conn) : conn_(conn), thread_([this] { Loop(); }) {}
  ~Heartbeat() {
    RequestStop();
    Wait();
  }

  void RequestStop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  // A task that already ended on a failed ping counts as stopped: this never waits for it.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    for (;;) {
      if (auto ec = conn_->PingSync(kHeartbeatPayload, 1s)) {
        klog::Error("heartbeat error: {}", ec.message());
        break;
      }
      KLOG_V(6, "heartbeat sent!");
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, 10s, [this] { return stop_; })) break;
      lk.unlock();
      KLOG_V(6, "heartbeat woke up again");
    }
    KLOG_V(3, "heartbeat done!");
  }

  const ws::ConnectionPtr& conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::string DialURL(std::string_view host, int64_t port, std::string_view key) {
  return fmt::format("{}://{}:{}{}?uuid={}", port == 443 ? "wss" : "ws", host, port, kConsolePath,
                     QueryEscape(key));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct RawTerminal::Saved {
  termios t;
};

RawTerminal::RawTerminal(int fd) : fd_(fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  saved_ = new Saved{t};
  termios raw = t;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    error_ = std::strerror(errno);
    delete saved_;
    saved_ = nullptr;
    return;
  }
  ok_ = true;
}

RawTerminal::~RawTerminal() {
  if (saved_) {
    ::tcsetattr(fd_, TCSANOW, &saved_->t);
    delete saved_;
  }
}

void RunSession(const ws::ConnectionPtr& conn, const SessionOptions& opts) {
  if (!opts.telnet) {
    WriteAll(opts.out_fd, "Connected to Quelm terminalserver.\nEscape character is '^]'.\n");
  }
  RawTerminal term(opts.in_fd);
  if (!term.ok()) {
    WriteAll(opts.out_fd, fmt::format("Can't use tty, is there one? ({})", term.error()));
    return;
  }
  // The telnet client hears the preamble before any console output can reach it.
  if (opts.telnet) {
    WriteAll(opts.out_fd,
             std::string_view(reinterpret_cast<const char*>(pkg::telnetfsm::kPreamble.data()),
                              pkg::telnetfsm::kPreamble.size()));
  }

  Ends ends;
  Heartbeat heartbeat(conn);
  std::thread input([&] {
    if (opts.telnet) {
      InputTelnet(conn, opts.in_fd);
    } else {
      InputPlain(conn, opts.in_fd);
    }
    Report(ends, &Ends::input_done);
  });
  std::thread output([&] {
    Output(conn, opts.out_fd);
    Report(ends, &Ends::output_done);
  });

  {
    std::unique_lock lk(ends.mu);
    ends.cv.wait(lk, [&] { return ends.input_done || ends.output_done; });
  }
  // No close handshake: the reader fails at once and the dispatcher sees the connection drop.
  conn->CloseNow();
  {
    std::unique_lock lk(ends.mu);
    ends.cv.wait(lk, [&] { return ends.input_done && ends.output_done; });
  }
  input.join();
  output.join();

  klog::Info("canceling heartbeat");
  heartbeat.RequestStop();
  klog::Info("sent heartbeat cancel");
  heartbeat.Wait();
  klog::Info("received done from heartbeat");
}

}  // namespace socktty
