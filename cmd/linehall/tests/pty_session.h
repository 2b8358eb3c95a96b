#pragma once
// linehall as an SSH session runs it: on a pseudo-terminal that is its controlling terminal
// (standard input, output and error), with the environment the SSH service passes. The test
// types on the master side and reads what the program shows.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linehall::testing {

using namespace std::chrono_literals;

// The menu's prompt as drawn once the terminal is raw and the program waits for a command.
inline constexpr const char* kPrompt = "consoles> \x1b[0K";

class PtySession {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> args;
    // The whole environment (sanitizer settings of the test are passed on besides).
    std::vector<std::pair<std::string, std::string>> env;
  };
  explicit PtySession(Options opts);
  ~PtySession();  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void Type(std::string_view bytes);
  // Reads until `needle` shows after the mark (or the limit passes); true when it showed.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = 10s);
  // Everything shown since the mark; Mark moves the mark to the end of what was read.
  std::string Since() const;
  void Mark();
  const std::string& output() const { return out_; }
  // Exit status (128 + signal for a signal), or nullopt when it runs on past the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = 10s);
  // The terminal's settings as `stty -a` prints them.
  std::string Stty() const;
  const std::string& slave_name() const { return slave_name_; }

 private:
  void ReadSome(int timeout_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  std::string slave_name_;
  std::string out_;
  std::size_t mark_ = 0;
  std::optional<int> status_;
};

}  // namespace linehall::testing
