#pragma once
// Test harness for socktty: a fake dispatcher frontend console endpoint on loopback and a
// socktty process on a pseudo-terminal.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"

namespace socktty::testing {

using namespace std::chrono_literals;

struct WsMessage {
  pkg::net::ws::MessageType type;
  std::string payload;
};

// Serves /ws/dispatch/frontend/console like the dispatcher: accepts any parsable key, records
// what the frontend sends, and lets the test send console output or close.
class FakeDispatcher {
 public:
  struct Options {
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::string listen = "127.0.0.1:0";
    bool refuse_upgrade = false;  // answer 400 without an upgrade (an unparsable key)
    bool answer_pings = true;     // false: a dispatcher that has stopped answering
  };
  FakeDispatcher();
  explicit FakeDispatcher(Options opts);
  ~FakeDispatcher();

  uint16_t port() const { return port_; }
  // The first frontend's websocket, once it has connected.
  pkg::net::ws::ConnectionPtr WaitConnection(std::chrono::milliseconds limit = 5s);
  // Next data message from the frontend (pings are kept apart).
  std::optional<WsMessage> NextMessage(std::chrono::milliseconds limit = 5s);
  // Whether the frontend's side ended (read failed) within the limit.
  bool WaitEnded(std::chrono::milliseconds limit = 5s);
  std::vector<std::string> pings() const;
  std::string uuid() const;
  pkg::net::ws::CloseStatus close_status() const;

  // Console output to the frontend.
  void Send(pkg::net::ws::MessageType type, std::string_view payload);
  // The dispatcher's side closes with a close handshake.
  void Close();
  // The dispatcher's side drops the connection without a close.
  void Drop();
  // The dispatcher's side sends a frame no peer may send (a reserved opcode).
  void BreakProtocol();

 private:
  Options opts_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  pkg::net::ws::ConnectionPtr conn_;
  std::deque<WsMessage> messages_;
  std::vector<std::string> pings_;
  std::string uuid_;
  bool ended_ = false;
  pkg::net::ws::CloseStatus close_status_;
};

// A socktty process with standard input and output on a pseudo-terminal (or on /dev/null and a
// pipe), standard error on a pipe of its own.
class Socktty {
 public:
  struct Options {
    std::vector<std::string> args;
    bool tty = true;
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    // Make the terminal the process's controlling terminal (closing the master side then
    // hangs it up with SIGHUP, as a real terminal would).
    bool controlling = true;
    // Standard error on the terminal too, as when a user runs it by hand.
    bool stderr_on_tty = false;
  };
  explicit Socktty(Options opts);
  ~Socktty();  // kills the process if it still runs

  int master() const { return master_; }
  void Type(std::string_view bytes);
  // Reads standard output until it contains needle (or the limit passes); returns all so far.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 5s);
  // Everything read from standard output so far.
  const std::string& output() const { return out_; }
  // Reads whatever arrives within the window.
  std::string Drain(std::chrono::milliseconds window);
  // Exit status, or nullopt when the process did not end within the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = 5s);
  bool Running();
  std::string Stderr();
  // Closes the terminal's master side (the session's input fails).
  void HangUp();
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// An unused loopback TCP port (bound, then released).
uint16_t UnusedPort();

inline constexpr const char* kKey = "0123abcd-4567-89ef-0123-456789abcdef";

}  // namespace socktty::testing
