#include "cmd/socktty/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <functional>
#include <limits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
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

// A pipe that wakes the input task out of its wait on standard input when the session ends
// for another reason (the dispatcher went away, a signal).
class Wake {
 public:
  Wake() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Wake() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  void Fire() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
  }
  // Waits until fd can be read (true) or the wake fired (false).
  bool WaitReadable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {fds_[0], POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, fds_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return true;  // let the read report the failure
      if (p[1].revents) return false;
      return true;
    }
  }

 private:
  int fds_[2];
};

// Standard input as the telnet filter's client stream; the end of the session reads as its end.
class FdConn : public pkg::telnetfsm::Conn {
 public:
  FdConn(int fd, const Wake& wake) : fd_(fd), wake_(wake) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (!wake_.WaitReadable(fd_)) return {0, pkg::telnetfsm::ReadErr::kEof};
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, pkg::telnetfsm::ReadErr::kEof};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, std::error_code(errno, std::generic_category())};
    }
  }

 private:
  int fd_;
  const Wake& wake_;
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

// How the session ended, as the main task learns it.
enum class End { kNone, kInput, kOutput, kSignal };

struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  bool input_done = false;   // written under mu
  bool output_done = false;  // written under mu
  End first = End::kNone;    // written under mu
};

void Report(Ends& e, bool Ends::*flag, End what) {
  std::lock_guard lk(e.mu);
  if (flag) e.*flag = true;
  if (e.first == End::kNone) e.first = what;
  e.cv.notify_all();
}

void InputPlain(const ws::ConnectionPtr& conn, int in_fd, const Wake& wake) {
  std::array<char, 4096> buf;  // reused for every read
  for (;;) {
    if (!wake.WaitReadable(in_fd)) return;
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    size_t esc = chunk.find(static_cast<char>(kEscape));
    // Write failures are ignored: the output task notices a dispatcher that has gone.
    if (esc == std::string_view::npos) {
      (void)conn->WriteSync(ws::MessageType::kText, chunk);
      continue;
    }
    (void)conn->WriteSync(ws::MessageType::kText, chunk.substr(0, esc));
    return;
  }
}

void InputTelnet(const ws::ConnectionPtr& conn, int in_fd, const Wake& wake) {
  FdConn client(in_fd, wake);
  WsWriter target(conn);
  pkg::telnetfsm::TelnetFSM fsm(client, target);
  fsm.Run();
}

using Ticks = std::chrono::steady_clock::rep;
Ticks Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void Output(const ws::ConnectionPtr& conn, int out_fd, std::atomic<Ticks>& last_pong) {
  ws::Message m;
  for (;;) {
    if (conn->ReadSync(m)) return;
    switch (m.type) {
      case ws::MessageType::kBinary:
        (void)WriteAll(out_fd, m.payload);
        break;
      case ws::MessageType::kPong:
        last_pong.store(Now(), std::memory_order_release);
        break;
      case ws::MessageType::kPing:  // answered by the connection
        break;
      default:
        (void)WriteAll(out_fd, fmt::format("unknown message type {}", static_cast<int>(m.type)));
    }
  }
}

// Pings the dispatcher; a ping whose pong has not come back when the next one is due means the
// dispatcher (or the path to it) is gone, and `on_silent` ends the session.
class Heartbeat {
 public:
  Heartbeat(const ws::ConnectionPtr& conn, std::chrono::milliseconds interval,
            const std::atomic<Ticks>& last_pong, std::function<void()> on_silent)
      : conn_(conn),
        interval_(interval),
        last_pong_(last_pong),
        on_silent_(std::move(on_silent)),
        thread_([this] { Loop(); }) {}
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
      const Ticks sent = Now();
      if (auto ec = conn_->PingSync(kHeartbeatPayload, 1s)) {
        klog::Error("heartbeat error: {}", ec.message());
        break;
      }
      KLOG_V(6, "heartbeat sent!");
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, interval_, [this] { return stop_; })) break;
      lk.unlock();
      if (last_pong_.load(std::memory_order_acquire) < sent) {
        klog::Error("heartbeat error: no pong within {} ms", interval_.count());
        on_silent_();
        break;
      }
      KLOG_V(6, "heartbeat woke up again");
    }
    KLOG_V(3, "heartbeat done!");
  }

  const ws::ConnectionPtr& conn_;
  const std::chrono::milliseconds interval_;
  const std::atomic<Ticks>& last_pong_;
  const std::function<void()> on_silent_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // written under mu_
  std::thread thread_;
};

// While the terminal is raw its line discipline adds no carriage returns, so log lines written
// to it then land as a staircase across the console. When standard error is a terminal, this
// sends it to memory for its life and writes what was held back once it ends, after the
// terminal has been restored.
class DeferredStderr {
 public:
  DeferredStderr() {
    if (!::isatty(2)) return;
    int mem = ::memfd_create("socktty-stderr", MFD_CLOEXEC);
    if (mem < 0) return;
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(mem, 2) < 0) {
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      ::close(mem);
      return;
    }
    mem_ = mem;
  }
  ~DeferredStderr() {
    if (mem_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(mem_, buf, sizeof buf, off);
      if (n <= 0) break;
      if (!WriteAll(2, std::string_view(buf, static_cast<size_t>(n)))) break;
      off += n;
    }
    ::close(mem_);
  }
  DeferredStderr(const DeferredStderr&) = delete;
  DeferredStderr& operator=(const DeferredStderr&) = delete;

 private:
  int saved_ = -1;
  int mem_ = -1;
};

// Sends a close frame and gives the dispatcher a moment to answer it; the caller drops the
// connection afterwards in any case.
void CloseWith(const ws::ConnectionPtr& conn, std::uint16_t code) {
  auto done = boost::asio::co_spawn(
      conn->get_executor(), [conn, code]() { return conn->Close(code, "", 1s); },
      boost::asio::use_future);
  done.wait_for(2s);
}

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

ws::DialOptions SessionDialOptions() {
  ws::DialOptions o;
  o.proxy_from_environment = true;
  o.connection.deliver_control = true;  // the heartbeat watches for pongs
  o.connection.max_message_size = ws::kDaemonMaxMessage;
  return o;
}

void RunSession(const ws::ConnectionPtr& conn, const SessionOptions& opts) {
  if (!opts.telnet) {
    WriteAll(opts.out_fd, "Connected to Quelm terminalserver.\nEscape character is '^]'.\n");
  }
  // Declared before the raw terminal, so it ends after the terminal is restored.
  DeferredStderr deferred;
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
  Wake wake;
  std::atomic<Ticks> last_pong{std::numeric_limits<Ticks>::min()};
  Heartbeat heartbeat(conn, opts.ping_interval, last_pong, [&conn] { conn->CloseNow(); });
  std::thread input([&] {
    if (opts.telnet) {
      InputTelnet(conn, opts.in_fd, wake);
    } else {
      InputPlain(conn, opts.in_fd, wake);
    }
    Report(ends, &Ends::input_done, End::kInput);
  });
  std::thread output([&] {
    Output(conn, opts.out_fd, last_pong);
    Report(ends, &Ends::output_done, End::kOutput);
  });
  std::thread signal_watch;
  if (opts.signals) {
    signal_watch = std::thread([&] {
      int sig = opts.signals->Wait();
      if (sig == 0) return;  // the session ended first
      klog::Info("signal caught: {}", pkg::kit::SignalName(sig));
      Report(ends, nullptr, End::kSignal);
    });
  }

  End first;
  {
    std::unique_lock lk(ends.mu);
    ends.cv.wait(lk, [&] { return ends.first != End::kNone; });
    first = ends.first;
  }
  if (first == End::kInput || first == End::kSignal) {
    // A normal end: the dispatcher hears a close, not a dropped connection. Its answer ends
    // the output task; one that does not answer is dropped after a bound.
    CloseWith(conn, first == End::kInput ? ws::close_code::kNormal : ws::close_code::kGoingAway);
    std::unique_lock lk(ends.mu);
    ends.cv.wait_for(lk, 1s, [&] { return ends.output_done; });
  }
  conn->CloseNow();
  wake.Fire();
  {
    std::unique_lock lk(ends.mu);
    ends.cv.wait(lk, [&] { return ends.input_done && ends.output_done; });
  }
  input.join();
  output.join();
  if (opts.signals) {
    opts.signals->Cancel();
    signal_watch.join();
  }

  klog::Info("canceling heartbeat");
  heartbeat.RequestStop();
  klog::Info("sent heartbeat cancel");
  heartbeat.Wait();
  klog::Info("received done from heartbeat");
}

}  // namespace socktty
