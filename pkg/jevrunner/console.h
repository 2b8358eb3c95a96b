#pragma once
// jev-runner's console sharing: the router's console output (datagrams on ttyC) is appended to
// console.log and written to every connected client; what any client types goes to the router's
// ttyS, one chunk at a time, each whole. Clients are the stream connections of the console socket,
// or with -stdio the runner's own terminal, put in raw mode for the run.
//
// One output datagram is passed on completely (to every client) before the next is read, so a
// client that does not read holds up the console output, console.log included.
#include <termios.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "pkg/jevrunner/runner.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::jevrunner {

inline constexpr std::size_t kConsoleChunk = 4096;

struct ConsolePaths {
  std::string tmp = "/tmp";           // holds netio<uid>
  std::string log = "/tmp/console.log";
  std::string socket = "/tmp/console.sock";
};

class ConsoleService {
 public:
  ConsoleService(boost::asio::io_context& io, const Config& c, ConsolePaths paths);
  ~ConsoleService();
  ConsoleService(const ConsoleService&) = delete;
  ConsoleService& operator=(const ConsoleService&) = delete;

  // Binds ttyC and creates console.log; false with `error` (fatal for the runner).
  bool Open(std::string& error);
  // Starts sharing on the console socket, or with `stdio` on the terminal (false with `error`
  // when the terminal refuses raw mode). Call from the thread that later runs the io_context.
  bool Start(bool stdio, std::string& error);
  // Posts the shutdown: every socket and client closed, the console socket file removed.
  void Stop();
  // Puts the terminal back as it was (after the io_context has stopped).
  void RestoreTerminal();

 private:
  struct Client {
    explicit Client(boost::asio::io_context& io) : in(io) {}
    boost::asio::posix::stream_descriptor in;  // also written to, unless out_fd is set
    int out_fd = -1;                            // the terminal's output, written in place
    std::string peer;
    std::array<char, kConsoleChunk> buf{};
  };
  using ClientPtr = std::shared_ptr<Client>;

  void ReadOutput();
  void ReadNextOutput();
  void FanOut(std::size_t n);
  void Listen();
  void Accept();
  void AddClient(const ClientPtr& c);
  void ReadInput(const ClientPtr& c);
  void SendInput(const char* data, std::size_t n);
  void DropClient(const ClientPtr& c, const std::string& why);
  void Shutdown();

  boost::asio::io_context& io_;
  const std::string tty_c_, tty_s_;
  const ConsolePaths paths_;
  bool stopping_ = false;
  bool stdio_ = false;

  boost::asio::local::datagram_protocol::socket out_socket_;
  int log_fd_ = -1;
  std::array<char, kConsoleChunk> out_buf_{};
  int in_fd_ = -1;          // connected to ttyS when the first input comes
  bool input_ended_ = false;

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::list<ClientPtr> clients_;

  bool term_saved_ = false;
  termios saved_term_{};

  pkg::kit::log::RateLimitedLine input_dropped_{pkg::kit::log::Severity::kInfo};
};

}  // namespace pkg::jevrunner
