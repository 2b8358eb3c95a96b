/*
 * Answers the router's keepalives for interfaces that are switched on, and lets a control client
 * switch them. Start posts both halves to the io_context, and their handlers share the switches
 * there without locks. A keepalive is read, checked and answered before the next read. The control
 * side serves one client at a time, alternating command and reply. An up command may have to wait,
 * in which case a timer enables the interface later; the switches call Announce to send the router
 * an unasked keepalive.
 */
#include "pkg/jevrunner/l1.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/jev/unix_socket.h"
#include "pkg/kit/log.h"

namespace pkg::jevrunner {

namespace log = pkg::kit::log;
namespace asio = boost::asio;
using boost::system::error_code;

// Prints the largest unit that fits, without trailing zeros: 1'500'000'000 ns gives "1.5s" and
// 2'000'000 ns gives "2ms". Below a millisecond it stays with whole nanoseconds, so 2'500 gives
// "2500ns".
std::string DurationText(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  auto trimmed = [](std::int64_t whole, std::int64_t frac, int digits) {
    // The padding keeps the leading zeros of the fraction: 1'050'000'000 ns leaves 50'000'000,
    // written as "050000000" and trimmed to "05", hence "1.05s" and not "1.5s".
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}", whole) : fmt::format("{}.{}", whole, f);
  };
  // The sign comes from the whole part alone, so the remainder is made positive: -1.5 seconds
  // gives "-1.5s".
  if (ns >= 1'000'000'000 || ns <= -1'000'000'000) return trimmed(ns / 1'000'000'000, std::abs(ns % 1'000'000'000), 9) + "s";
  if (ns >= 1'000'000 || ns <= -1'000'000) return trimmed(ns / 1'000'000, std::abs(ns % 1'000'000), 6) + "ms";
  return fmt::format("{}ns", ns);
}

// The two socket names cross over: this side listens at the file numbered remote_app and sends to
// the one numbered local_app.
L1Service::L1Service(asio::io_context& io, const Config& c, int debug, std::string tmp, std::string control_path)
    : io_(io),
      config_(c),
      debug_(debug),
      count_(InterfaceCount(c)),
      l1_dir_(fmt::format("{}/netl1{}", tmp, c.user_id)),
      listen_path_(fmt::format("{}/L1{}", l1_dir_, c.remote_app)),
      router_path_(fmt::format("{}/L1{}", l1_dir_, c.local_app)),
      control_path_(std::move(control_path)),
      switches_(count_, &InterfaceSwitches::Clock::now, [this](int i) { Announce(i); }),
      ka_socket_(io),
      acceptor_(io) {}

L1Service::~L1Service() {
  if (ka_sender_ >= 0) ::close(ka_sender_);
}

void L1Service::Start() {
  asio::post(io_, [this] {
    StartKeepalives();
    StartControl();
  });
}

void L1Service::Stop() {
  asio::post(io_, [this] { Shutdown(); });
}

void L1Service::Shutdown() {
  // Set before the closing, so that the aborted handlers stay quiet and EndClient does not accept
  // again.
  stopping_ = true;
  error_code ec;
  ka_socket_.close(ec);
  if (acceptor_.is_open()) {
    acceptor_.close(ec);
    if (control_bound_) ::unlink(control_path_.c_str());
  }
  if (client_) client_->close(ec);
  // Cancelling only queues the handlers. Each erases its own timer later, so the list does not
  // change under this loop.
  for (asio::steady_timer& t : timers_) t.cancel();
}

// Every failure here returns without keepalives, but the control socket is still started after it.
void L1Service::StartKeepalives() {
  std::error_code ec;
  // As for the console: a router slower than the runner's pause must not cost the whole run's
  // keepalives, so whoever comes first makes the directory.
  std::filesystem::create_directories(l1_dir_, ec);
  ec.clear();
  // A file left by an earlier run would make the bind fail, as BindUnixgram removes nothing.
  std::filesystem::remove_all(listen_path_, ec);
  if (ec) {
    log::Plain("remove {}: {}", listen_path_, ec.message());
    return;
  }
  std::string err;
  const int fd = pkg::jev::BindUnixgram(listen_path_, err);
  if (fd < 0) {
    log::Plain("{}", err);
    return;
  }
  // If assign fails, the descriptor still belongs to this function and has to be closed here.
  error_code aec;
  ka_socket_.assign(asio::local::datagram_protocol(), fd, aec);
  if (aec) {
    ::close(fd);
    log::Plain("keepalive socket: {}", aec.message());
    return;
  }
  log::Plain("keepalive runner starting...");
  ReadKeepalive();
}

void L1Service::ReadKeepalive() {
  // An 8-byte buffer: of a longer datagram only the header is read, the rest is discarded.
  ka_socket_.async_receive(asio::buffer(ka_buf_), [this](const error_code& ec, std::size_t n) {
    if (ec) {
      if (!stopping_) log::Plain("keepalive read: {}", ec.message());
      error_code ignored;
      ka_socket_.close(ignored);
      log::Plain("keepaliveRunner done");
      return;
    }
    Header h;
    // h is looked at only once decoding has succeeded. Ports count from 0, so with two interfaces
    // 0 and 1 pass and 2 is dropped. A bad datagram does not end the reading.
    if (!DecodeHeader(ka_buf_.data(), n, h) || h.dport >= count_) {
      if (debug_ > 0) bad_keepalive_("dropped a keepalive: {} bytes, no interface for it", n);
    } else {
      if (debug_ > 0) {
        log::Plain("KA {}:{} ({}) => {}:{} mtype:{} atype:{}", h.sapp, PortString(h.sport), h.sport, h.dapp, h.dport,
                   h.mtype, h.apptype);
      }
      AnswerKeepalive(h);
    }
    ReadKeepalive();
  });
}

void L1Service::AnswerKeepalive(const Header& h) {
  // An interface that is off is shown to the router by silence: no answer is sent.
  if (!switches_.On(h.dport)) {
    if (debug_ > 0) log::Plain("KA off");
    return;
  }
  Header a;
  a.dapp = static_cast<std::uint16_t>(config_.local_app);
  a.sapp = static_cast<std::uint16_t>(config_.remote_app);
  // The ports are swapped: a keepalive from port 1 to port 0 is answered from 0 to 1. The
  // application numbers come from the configuration, not from the datagram.
  a.dport = h.sport;
  a.sport = h.dport;
  a.mtype = 3;
  std::uint8_t out[kHeaderSize];
  EncodeHeader(a, out);
  SendAnswer(out, sizeof out);
}

// The connection is kept between answers. When it is refused, the first try closes it and the
// second dials the path again; a second refusal gives up without a line, and the next answer
// starts with a new dial.
void L1Service::SendAnswer(const std::uint8_t* data, std::size_t n) {
  // Two tries: a router that bound its socket again refuses the old connection once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ka_sender_ < 0) {
      std::string err;
      ka_sender_ = pkg::jev::DialUnixgram(router_path_, err);
      if (ka_sender_ < 0) return;  // the router is not there yet: no answer, no line
    }
    // Never blocking: the io thread also serves the control socket.
    if (::send(ka_sender_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      if (debug_ > 0) log::Plain("KA sent");
      return;
    }
    if (errno == ECONNREFUSED) {
      ::close(ka_sender_);
      ka_sender_ = -1;
      continue;
    }
    // Other errors, such as a full queue, lose this answer but keep the connection for the next
    // one.
    send_failed_("keepalive write unixgram {}: {}", router_path_, std::strerror(errno));
    return;
  }
}

// Uses a connection of its own for each call, so it needs no retry for a stale one and leaves
// ka_sender_ alone.
void L1Service::Announce(int index) {
  std::string err;
  const int fd = pkg::jev::DialUnixgram(router_path_, err);
  if (fd < 0) {
    log::Plain("gratuitious keepalive: {}", err);
    return;
  }
  std::uint8_t out[kHeaderSize];
  EncodeHeader(ToRouterHeader(config_, index, 3), out);
  if (::send(fd, out, sizeof out, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    log::Plain("gratuitious keepalive write unixgram {}: {}", router_path_, std::strerror(errno));
  } else if (debug_ > 0) {
    log::Plain("gratuitious KA sent");
  }
  ::close(fd);
}

void L1Service::StartControl() {
  ::unlink(control_path_.c_str());
  error_code ec;
  const asio::local::stream_protocol::endpoint ep(control_path_);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  // bind creates the file, and listen can still fail after it. The flag records that the file is
  // ours, so that only then is it unlinked.
  if (!ec) control_bound_ = true;
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Plain("listen unix {}: {}", control_path_, ec.message());
    error_code ignored;
    acceptor_.close(ignored);
    if (control_bound_) ::unlink(control_path_.c_str());
    control_bound_ = false;
    log::Plain("controlSocket done");
    return;
  }
  log::Plain("controlSocket listener started {}", control_path_);
  Accept();
}

// The next accept is started only by EndClient, so a second client waits in the listen queue until
// the first has gone.
void L1Service::Accept() {
  client_ = std::make_unique<asio::local::stream_protocol::socket>(io_);
  acceptor_.async_accept(*client_, [this](const error_code& ec) {
    if (ec) {
      // Drops the socket that was never connected, so that Shutdown finds no client to close.
      client_.reset();
      log::Plain("controlSocket stopping");
      log::Plain("controlSocket done");
      return;
    }
    error_code pec;
    const auto peer = client_->remote_endpoint(pec);
    peer_ = pec ? std::string() : peer.path();
    log::Plain("controlSocket new connection from {}", peer_);
    if (count_ == 0) {
      // No interfaces, nothing to switch: say so and hang up.
      error_code wec;
      asio::write(*client_, asio::buffer(NoInterfacesLine()), wec);
      client_->close(wec);
      EndClient();
      return;
    }
    log::Plain("socket reader started");
    ReadCommand();
  });
}

// Whatever one read delivers is parsed as one command; pieces are not joined across reads.
void L1Service::ReadCommand() {
  client_->async_read_some(asio::buffer(cmd_buf_), [this](const error_code& ec, std::size_t n) {
    if (ec) {
      EndClient();
      return;
    }
    Handle(n);
  });
}

void L1Service::Handle(std::size_t n) {
  const ControlCommand cmd = ParseControlCommand(std::string_view(cmd_buf_.data(), n), count_);
  // Kept in a member because the asynchronous write needs the text after this function has
  // returned. The next command is read only once the reply is written, so it is not replaced too
  // early.
  reply_ = cmd.reply;
  if (cmd.kind == ControlCommand::Kind::kUp) {
    const auto r = switches_.Up(cmd.index);
    if (r.kind == InterfaceSwitches::UpResult::Kind::kAlreadyPrimed) log::Plain("timer already set");
    // Only a newly primed interface gets a timer, so repeated up commands do not stack several for
    // the same one.
    if (r.kind == InterfaceSwitches::UpResult::Kind::kPrimed) PrimeTimer(cmd.index, r.wait);
  } else if (cmd.kind == ControlCommand::Kind::kDown) {
    switches_.Down(cmd.index);
  }
  asio::async_write(*client_, asio::buffer(reply_), [this](const error_code& ec, std::size_t) {
    if (ec) {
      EndClient();
      return;
    }
    ReadCommand();
  });
}

void L1Service::EndClient() {
  error_code ignored;
  if (client_) client_->close(ignored);
  log::Plain("done for {}", peer_);
  // During shutdown the chain ends here; otherwise the listener takes the next client.
  if (stopping_) {
    client_.reset();
    log::Plain("controlSocket stopping");
    log::Plain("controlSocket done");
    return;
  }
  Accept();
}

void L1Service::PrimeTimer(int index, InterfaceSwitches::Clock::duration wait) {
  log::Plain("prime timer {}", DurationText(wait));
  // Shutdown cancels only the timers it finds, so one added afterwards would keep the io_context
  // busy until it expired. The mark is taken back instead.
  if (stopping_) {
    switches_.Unprime(index);
    return;
  }
  auto it = timers_.emplace(timers_.end(), io_, wait);
  // The handler carries the iterator to its own timer, so that entry must stay put while others
  // come and go. A cancelled wait takes the primed mark back, an expired one enables the
  // interface, and either way the entry is erased last.
  it->async_wait([this, index, it](const error_code& ec) {
    if (ec) {
      switches_.Unprime(index);
    } else {
      switches_.Enable(index);
    }
    timers_.erase(it);
  });
}

}  // namespace pkg::jevrunner
