#pragma once
// jev-runner's keepalive mode: answers the router's L1 keepalives for interfaces that are on and
// takes "up"/"down" commands on a control socket, one client at a time.
//
// Everything runs on the io_context it is given (one thread beside the relay thread); the
// interface switches are shared with the relay, which drops fabric frames for switched-off
// interfaces.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "pkg/jevrunner/runner.h"
#include "pkg/jevrunner/switches.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::jevrunner {

class L1Service {
 public:
  // `tmp` holds the keepalive directory netl1<uid>; `control_path` is the control socket.
  L1Service(boost::asio::io_context& io, const Config& c, int debug, std::string tmp, std::string control_path);
  ~L1Service();
  L1Service(const L1Service&) = delete;
  L1Service& operator=(const L1Service&) = delete;

  InterfaceSwitches& switches() { return switches_; }
  // Binds both sockets and starts their loops (failures are logged; the run goes on without).
  void Start();
  // Posts the shutdown to the io_context: sockets closed (the control socket file removed),
  // pending enables cancelled, the client closed. The io_context runs out of work afterwards.
  void Stop();

 private:
  void StartKeepalives();
  void ReadKeepalive();
  void AnswerKeepalive(const Header& h);
  void SendAnswer(const std::uint8_t* data, std::size_t n);
  void Announce(int index);  // the unsolicited keepalive, under the switches' lock

  void StartControl();
  void Accept();
  void ReadCommand();
  void Handle(std::size_t n);
  void EndClient();
  void PrimeTimer(int index, InterfaceSwitches::Clock::duration wait);
  void Shutdown();

  boost::asio::io_context& io_;
  const Config config_;
  const int debug_;
  const int count_;
  const std::string l1_dir_, listen_path_, router_path_, control_path_;
  InterfaceSwitches switches_;
  bool stopping_ = false;

  boost::asio::local::datagram_protocol::socket ka_socket_;
  std::array<std::uint8_t, kHeaderSize> ka_buf_{};
  int ka_sender_ = -1;

  boost::asio::local::stream_protocol::acceptor acceptor_;
  bool control_bound_ = false;
  std::unique_ptr<boost::asio::local::stream_protocol::socket> client_;
  std::string peer_;
  std::array<char, 4096> cmd_buf_{};
  std::string reply_;
  std::list<boost::asio::steady_timer> timers_;

  pkg::kit::log::RateLimitedLine bad_keepalive_{pkg::kit::log::Severity::kInfo};
  pkg::kit::log::RateLimitedLine send_failed_{pkg::kit::log::Severity::kInfo};
};

// "7s", "11.5s", "250ms": a duration as a log line prints it.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace pkg::jevrunner
