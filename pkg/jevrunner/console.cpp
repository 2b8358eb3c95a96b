/*
 * Carries console traffic between the router's datagram sockets and a set of clients. Open must
 * succeed before Start, which posts the first reads to the io_context; from then on handlers on
 * that context do the work and share the client list and output buffer without locks. Output goes
 * from ttyC to the log file, then to the clients, and only then is the next datagram read. Input
 * goes from each client's own buffer through one shared connection to ttyS. Stop posts a shutdown
 * that closes the sockets, and the aborted handlers then remove the clients.
 */
#include "pkg/jevrunner/console.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "pkg/jev/unix_socket.h"
#include "pkg/kit/log.h"

namespace pkg::jevrunner {

namespace log = pkg::kit::log;
namespace asio = boost::asio;
using boost::system::error_code;

// The tty names are built from paths before it is moved into paths_, which is declared after them.
// User 501 with local_app 1 and the default directory gives /tmp/netio501/ttyC1.
ConsoleService::ConsoleService(asio::io_context& io, const Config& c, ConsolePaths paths)
    : io_(io),
      tty_c_(fmt::format("{}/netio{}/ttyC{}", paths.tmp, c.user_id, c.local_app)),
      tty_s_(fmt::format("{}/netio{}/ttyS{}", paths.tmp, c.user_id, c.local_app)),
      paths_(std::move(paths)),
      out_socket_(io),
      acceptor_(io) {}

// Only the plain descriptors need closing here; the asio objects close their own. Restoring the
// terminal again does nothing if it was already done.
ConsoleService::~ConsoleService() {
  if (log_fd_ >= 0) ::close(log_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
  RestoreTerminal();
}

bool ConsoleService::Open(std::string& error) {
  log::Plain("remoteConsole starting");
  std::error_code ec;
  // The router makes this directory at its start, but a router slower than the runner's pause
  // would otherwise end the runner here; whoever comes first makes it.
  std::filesystem::create_directories(std::filesystem::path(tty_c_).parent_path(), ec);
  ec.clear();
  // BindUnixgram removes nothing, so a socket file left by an earlier run would make the bind
  // fail.
  std::filesystem::remove_all(tty_c_, ec);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int fd = pkg::jev::BindUnixgram(tty_c_, error);
  if (fd < 0) return false;
  ::chmod(tty_c_.c_str(), 0777);  // the router runs as another user in some set-ups; best effort
  // Until assign succeeds the descriptor belongs to this function and must be closed by hand;
  // afterwards out_socket_ owns it.
  error_code aec;
  out_socket_.assign(asio::local::datagram_protocol(), fd, aec);
  if (aec) {
    ::close(fd);
    error = fmt::format("console socket: {}", aec.message());
    return false;
  }
  // Anyone may write in /tmp: a FIFO planted at the name must not hold the runner in open().
  log_fd_ = ::open(paths_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   0666);
  if (log_fd_ < 0) {
    error = fmt::format("open {}: {}", paths_.log, std::strerror(errno));
    return false;
  }
  // A FIFO with a reader, or a device, would still open, so the type is checked on the open
  // descriptor rather than by name. O_NONBLOCK served only the open and is then cleared.
  struct stat st {};
  const int fl = ::fcntl(log_fd_, F_GETFL);
  if (::fstat(log_fd_, &st) != 0 || !S_ISREG(st.st_mode) || fl < 0 || ::fcntl(log_fd_, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    error = fmt::format("open {}: not a regular file", paths_.log);
    ::close(log_fd_);
    log_fd_ = -1;
    return false;
  }
  return true;
}

bool ConsoleService::Start(bool stdio, std::string& error) {
  stdio_ = stdio;
  if (stdio) {
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) != 0) {
      error = fmt::format("raw mode: {}", std::strerror(errno));
      return false;
    }
    // The copy is taken before cfmakeraw changes t, as it is what RestoreTerminal writes back.
    saved_term_ = t;
    ::cfmakeraw(&t);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
      error = fmt::format("raw mode: {}", std::strerror(errno));
      return false;
    }
    term_saved_ = true;
    log::Plain("muxConsoleStdio (reader) start");
    log::Plain("muxConsoleStdio (writer) start");
    auto c = std::make_shared<Client>(io_);
    error_code ec;
    // A duplicate, so that closing the client leaves standard input itself open for
    // RestoreTerminal. It is numbered 3 or higher, clear of the standard descriptors.
    c->in.assign(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3), ec);
    c->out_fd = STDOUT_FILENO;
    c->peer = "stdio";
    if (ec) {
      error = fmt::format("stdin: {}", ec.message());
      return false;
    }
    // Posted, not called, so that the client list is touched only by handlers of the io_context.
    asio::post(io_, [this, c] {
      AddClient(c);
      ReadOutput();
    });
    return true;
  }
  asio::post(io_, [this] {
    Listen();
    ReadOutput();
  });
  return true;
}

void ConsoleService::Stop() {
  asio::post(io_, [this] { Shutdown(); });
}

void ConsoleService::RestoreTerminal() {
  if (!term_saved_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_term_);
  term_saved_ = false;
}

void ConsoleService::Shutdown() {
  // Set before anything is closed: the handlers that the closing aborts check it to leave out
  // their error lines, and FanOut to start no further read.
  stopping_ = true;
  error_code ec;
  out_socket_.close(ec);
  // The acceptor is open only if Listen succeeded, so another program's socket file is not removed
  // after a failed bind.
  if (acceptor_.is_open()) {
    acceptor_.close(ec);
    ::unlink(paths_.socket.c_str());
  }
  // Closing only queues the aborted handlers. They call DropClient later, so the list does not
  // change during this loop.
  for (const ClientPtr& c : clients_) c->in.close(ec);
  if (stdio_) log::Plain("muxConsoleStdio (reader) done");
}

void ConsoleService::ReadOutput() {
  log::Plain("tcon reader start");
  ReadNextOutput();
}

void ConsoleService::ReadNextOutput() {
  // Up to 4096 bytes: the rest of a longer datagram is lost, in console.log as well.
  out_socket_.async_receive(asio::buffer(out_buf_), [this](const error_code& ec, std::size_t n) {
    if (ec) {
      if (!stopping_) log::Plain("console read: {}", ec.message());
      log::Plain("tcon reader done");
      return;
    }
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from where it stopped. Any error
    // but an interruption ends the output reader: this datagram and later ones then reach no
    // client either.
    while (done < n) {
      const ssize_t w = ::write(log_fd_, out_buf_.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        log::Plain("write {}: {}", paths_.log, std::strerror(errno));
        log::Plain("tcon reader done");
        return;
      }
      done += static_cast<std::size_t>(w);
    }
    FanOut(n);
  });
}

void ConsoleService::FanOut(std::size_t n) {
  // The next datagram is read only when every client has taken this one.
  auto pending = std::make_shared<std::size_t>(1);
  auto done = [this, pending] {
    if (--*pending == 0 && !stopping_) ReadNextOutput();
  };
  for (const ClientPtr& c : clients_) {
    // The terminal is written in place and is finished when the loop ends, so it is not counted in
    // pending.
    if (c->out_fd >= 0) {
      std::size_t w = 0;
      while (w < n) {
        const ssize_t r = ::write(c->out_fd, out_buf_.data() + w, n - w);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;  // a failed client write is ignored
        w += static_cast<std::size_t>(r);
      }
      continue;
    }
    ++*pending;
    // The handler holds c, which keeps the descriptor alive if the client is dropped meanwhile. A
    // failed write counts as done too; otherwise one dead client would stop the output for good.
    asio::async_write(c->in, asio::buffer(out_buf_.data(), n), [c, done](const error_code&, std::size_t) { done(); });
  }
  done();
}

void ConsoleService::Listen() {
  ::unlink(paths_.socket.c_str());
  error_code ec;
  const asio::local::stream_protocol::endpoint ep(paths_.socket);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // A failure here costs only the clients: the caller still starts the output reader, so the log
  // file is written.
  if (ec) {
    log::Plain("listen unix {}: {}", paths_.socket, ec.message());
    error_code ignored;
    acceptor_.close(ignored);
    log::Plain("muxConsole done");
    return;
  }
  log::Plain("muxConsoleUDS listener started {}", paths_.socket);
  log::Plain("muxConsoleUDS (reader) start");
  Accept();
}

void ConsoleService::Accept() {
  auto sock = std::make_shared<asio::local::stream_protocol::socket>(io_);
  acceptor_.async_accept(*sock, [this, sock](const error_code& ec) {
    if (ec) {
      log::Plain("muxConsoleUDS stopping");
      log::Plain("muxConsole done");
      return;
    }
    auto c = std::make_shared<Client>(io_);
    error_code pec;
    // The peer's path has to be read before release, which leaves sock without a descriptor. A
    // client that did not bind its own socket has an empty path.
    const auto peer = sock->remote_endpoint(pec);
    c->peer = pec ? std::string() : peer.path();
    error_code aec;
    // The descriptor moves into the same stream type that holds standard input, so both kinds of
    // client share the code below.
    c->in.assign(sock->release(aec), aec);
    log::Plain("muxConsoleUDS new connection from {}", c->peer);
    if (!aec) AddClient(c);
    Accept();
  });
}

void ConsoleService::AddClient(const ClientPtr& c) {
  clients_.push_back(c);
  log::Plain("socket reader started");
  ReadInput(c);
}

void ConsoleService::ReadInput(const ClientPtr& c) {
  c->in.async_read_some(asio::buffer(c->buf), [this, c](const error_code& ec, std::size_t n) {
    if (ec) {
      log::Plain("sock -> jev done");
      DropClient(c, ec.message());
      return;
    }
    // The chunk is sent before the next read is started, so the buffer can be used again.
    SendInput(c->buf.data(), n);
    ReadInput(c);
  });
}

// All clients share in_fd_. If the router has restarted, the first send is refused, the connection
// is closed and the second try dials the new socket. If that is refused too, the chunk is lost but
// the next one dials again.
void ConsoleService::SendInput(const char* data, std::size_t n) {
  if (input_ended_) return;
  // Two tries: a router that bound ttyS again refuses the old connection once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (in_fd_ < 0) {
      std::string err;
      in_fd_ = pkg::jev::DialUnixgram(tty_s_, err);
      if (in_fd_ < 0) {
        // The router has not bound its console yet (typing during boot): this chunk is lost,
        // the next one tries again.
        input_dropped_("console input dropped: {}", err);
        return;
      }
      // The send blocks the io thread, so a router that does not read may hold it for at most one
      // second.
      timeval tv{1, 0};
      ::setsockopt(in_fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (::send(in_fd_, data, n, MSG_NOSIGNAL) >= 0) return;
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(in_fd_);
    in_fd_ = -1;
    if (e == ECONNREFUSED) {
      if (attempt == 0) continue;
      input_dropped_("console input dropped: {}", std::strerror(e));
      return;
    }
    // Any other error, the timeout included, ends input from every client for the rest of the run.
    if (!stopping_) log::Plain("console write unixgram {}: {}", tty_s_, std::strerror(e));
    input_ended_ = true;
    return;
  }
}

void ConsoleService::DropClient(const ClientPtr& c, const std::string& why) {
  if (!stopping_) log::Plain("socket closed {}, {}", c->peer, why);
  error_code ignored;
  c->in.close(ignored);
  // c refers to the pointer held by the running handler, so the client outlives its removal from
  // the list and can still be named in the log.
  clients_.remove(c);
  log::Plain("done for {}", c->peer);
  if (stdio_) log::Plain("muxConsoleStdio (writer) done");
}

}  // namespace pkg::jevrunner
