#pragma once
// One console session of socktty: the terminal (or a telnet client on standard input and output)
// joined to the dispatcher's frontend console websocket.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/net/websocket.h"

namespace pkg::kit {
class StopSignals;
}

namespace socktty {

inline constexpr std::string_view kConsolePath = "/ws/dispatch/frontend/console";
inline constexpr std::string_view kHeartbeatPayload = "deadbeef";
inline constexpr uint8_t kEscape = 0x1d;  // Ctrl-]

// ws://host:port/ws/dispatch/frontend/console?uuid=KEY; exactly port 443 selects wss.
std::string DialURL(std::string_view host, int64_t port, std::string_view key);

// The dial settings of a session: proxy from the environment, pongs delivered to the session
// (a silent dispatcher is noticed) and the daemons' message cap.
pkg::net::ws::DialOptions SessionDialOptions();

// Terminal on in_fd in raw mode for the life of the object.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();  // restores the saved settings
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  bool ok_ = false;
  std::string error_;
  struct Saved;
  Saved* saved_ = nullptr;
};

struct SessionOptions {
  bool telnet = false;
  int in_fd = 0;
  int out_fd = 1;
  // Ping period; a pong must arrive before the next ping is due, else the session ends.
  std::chrono::milliseconds ping_interval{std::chrono::seconds(10)};
  // Signals that end the session (the terminal is restored first); may be null.
  pkg::kit::StopSignals* signals = nullptr;
};

// Runs the session after a successful dial (greeting, raw mode, heartbeat, input and output
// tasks) and returns when it has ended and the terminal is restored. It ends on Ctrl-] or the
// end of input (with a normal close), when the dispatcher goes away or stops answering pings,
// and on one of the signals. While the terminal is raw, log lines on a terminal's standard
// error are held back and written once it is restored. The caller prints the disconnect line.
void RunSession(const pkg::net::ws::ConnectionPtr& conn, const SessionOptions& opts);

// Writes all of data to fd (retrying short writes); false when the fd fails.
bool WriteAll(int fd, std::string_view data);

}  // namespace socktty
