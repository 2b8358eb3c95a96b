/*
 * Gives tests both ends of a console session: a websocket server inside the test process that
 * plays the dispatcher, and the real program run as a child on a pseudo-terminal or a pipe. The
 * server's handler stores what the client sends under mu_ and signals cv_, which the waiting calls
 * in the test's thread sleep on. On the child's side, reads are bounded by deadlines and gather in
 * out_ and err_. The server comes first, since its port is known only once its constructor has
 * listened.
 */
#include "cmd/socktty/tests/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#ifndef SOCKTTY_BIN
#error "SOCKTTY_BIN must name the program under test"
#endif

namespace socktty::testing {

namespace ws = pkg::net::ws;
namespace http = pkg::net::http;

FakeDispatcher::FakeDispatcher() : FakeDispatcher(Options{}) {}

FakeDispatcher::FakeDispatcher(Options opts) : opts_(std::move(opts)) {
  router_.SetRequestLogger({});
  // A later connection replaces conn_ and uuid_ but adds to the same messages_ and pings_.
  router_.HandleWebSocket(
      "/ws/dispatch/frontend/console", [this](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
        auto key = up.context().Query("uuid");
        if (opts_.refuse_upgrade || !key) {
          pkg::net::Response res{http::status::bad_request, 11};
          co_await up.Respond(std::move(res));
          co_return;
        }
        ws::AcceptOptions ao;
        ao.connection.deliver_control = true;  // to see the heartbeat's pings
        // With answer_pings off, pings are still recorded but get no pong, so the client's
        // heartbeat ends the session when its next ping is due.
        ao.connection.auto_pong = opts_.answer_pings;
        boost::system::error_code ec;
        ws::ConnectionPtr c = co_await up.Accept(ao, ec);
        if (!c) co_return;
        {
          std::lock_guard lk(mu_);
          uuid_ = *key;
          conn_ = c;
        }
        cv_.notify_all();
        ws::Message m;
        for (;;) {
          auto rec = co_await c->Read(m);
          // Taken only after the read has resumed: holding mu_ across co_await would block the
          // test's waiting calls for as long as the client stays silent.
          std::lock_guard lk(mu_);
          if (rec) {
            ended_ = true;
            close_status_ = c->peer_close();
            break;
          }
          if (m.type == ws::MessageType::kPing) {
            pings_.emplace_back(m.payload);
          } else if (m.type == ws::MessageType::kText || m.type == ws::MessageType::kBinary) {
            messages_.push_back({m.type, std::string(m.payload)});
          }
          cv_.notify_all();
        }
        // The break above skips the notify inside the loop, so WaitEnded depends on this one.
        cv_.notify_all();
      });
  server_ = std::make_unique<pkg::net::Server>(router_, pkg::net::ServerOptions{.threads = 2});
  pkg::net::ListenSpec spec = pkg::net::ListenSpec::Tcp(opts_.listen);
  spec.tls = opts_.tls;
  auto r = server_->Listen(spec);
  if (!r.ok()) throw std::runtime_error(r.error);
  port_ = r.port;
  server_->Start();
}

FakeDispatcher::~FakeDispatcher() {
  {
    // Released before Stop, because the handler needs mu_ to record the end once CloseNow makes
    // its read fail.
    std::lock_guard lk(mu_);
    if (conn_) conn_->CloseNow();
  }
  server_->Stop();
}

ws::ConnectionPtr FakeDispatcher::WaitConnection(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // On a timeout conn_ is still null, which is what the callers test for.
  cv_.wait_for(lk, limit, [&] { return conn_ != nullptr; });
  return conn_;
}

std::optional<WsMessage> FakeDispatcher::NextMessage(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !messages_.empty(); })) return std::nullopt;
  WsMessage m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

bool FakeDispatcher::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return ended_; });
}

std::vector<std::string> FakeDispatcher::pings() const {
  std::lock_guard lk(mu_);
  return pings_;
}
std::string FakeDispatcher::uuid() const {
  std::lock_guard lk(mu_);
  return uuid_;
}
ws::CloseStatus FakeDispatcher::close_status() const {
  std::lock_guard lk(mu_);
  return close_status_;
}

void FakeDispatcher::Send(ws::MessageType type, std::string_view payload) {
  // Works on a copy of the pointer, so mu_ is free for the handler during the write.
  ws::ConnectionPtr c = WaitConnection();
  if (!c) throw std::runtime_error("no frontend connected");
  if (auto ec = c->WriteSync(type, payload)) throw std::runtime_error(ec.message());
}

void FakeDispatcher::Close() {
  ws::ConnectionPtr c = WaitConnection();
  if (c) (void)c->CloseSync(1000, "");
}

void FakeDispatcher::Drop() {
  ws::ConnectionPtr c = WaitConnection();
  if (c) c->CloseNow();
}

void FakeDispatcher::BreakProtocol() {
  ws::ConnectionPtr c = WaitConnection();
  if (!c) return;
  // Opcode 0x3 is reserved in the websocket protocol, so a conforming client must fail the
  // connection on receiving it.
  auto done = boost::asio::co_spawn(
      c->get_executor(), [c]() { return c->WriteFrame(static_cast<ws::Opcode>(0x3), true, "x"); },
      boost::asio::use_future);
  done.wait_for(5s);
}

// ----- the process -----

Socktty::Socktty(Options opts) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int slave = -1;
  int out_pipe[2] = {-1, -1};
  if (opts.tty) {
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  // Built before the fork; argv points into these strings, so argv_s must not change until execv.
  std::vector<std::string> argv_s{SOCKTTY_BIN};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setsid();
    if (opts.tty) {
      // Needs the setsid above, as only a session leader without a terminal can take one. With it,
      // HangUp also raises SIGHUP in the child.
      if (opts.controlling) ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::close(slave);
      ::close(master_);  // else the terminal never hangs up while socktty runs
    } else {
      // Not a terminal, so tcgetattr fails on it and the session reports that it can't use a tty.
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(opts.tty && opts.stderr_on_tty ? 1 : err_pipe[1], 2);
    // The program takes its proxy from the environment, and an inherited one could divert the
    // dial. Cleared before opts.env is applied, so a test can still set its own.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    for (auto& [k, v] : opts.env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  err_fd_ = err_pipe[0];
  if (opts.tty) {
    ::close(slave);
  } else {
    ::close(out_pipe[1]);
    // Lets ReadUntil serve both modes; Type needs a terminal, since this end of the pipe can't be
    // written.
    master_ = out_pipe[0];
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

Socktty::~Socktty() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Socktty::Type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      // master_ is non-blocking, so a full terminal buffer shows up as EAGAIN and the write is
      // retried.
      if (errno == EINTR || errno == EAGAIN) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      throw std::runtime_error("write to terminal failed");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns everything read since the start, found or not, so the caller checks for the needle. Text
// that arrived earlier matches at once.
std::string Socktty::ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || master_ < 0) break;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;  // the terminal's other side is gone (EIO) or the pipe ended
    }
  }
  return out_;
}

std::string Socktty::Drain(std::chrono::milliseconds window) {
  size_t before = out_.size();
  // A text the program is not expected to print, so reading goes on for the whole window unless
  // the other side closes.
  ReadUntil(std::string_view("\x01never\x02", 7), window);
  return out_.substr(before);
}

std::optional<int> Socktty::Wait(std::chrono::milliseconds limit) {
  // waitpid can reap a child only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a limit of zero still looks once, as Running needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Socktty::Running() { return !Wait(0ms).has_value(); }

std::string Socktty::Stderr() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    // err_fd_ is non-blocking: this stops when nothing is waiting as well as at the end, so call
    // Wait first for the full text.
    if (n <= 0) break;
    err_.append(buf, static_cast<size_t>(n));
  }
  return err_;
}

void Socktty::Signal(int sig) { ::kill(pid_, sig); }

void Socktty::HangUp() {
  if (master_ >= 0) ::close(master_);
  // Keeps the destructor from closing the descriptor again and makes ReadUntil stop.
  master_ = -1;
}

uint16_t UnusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind lets the kernel choose a free one, which getsockname then reads
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace socktty::testing
