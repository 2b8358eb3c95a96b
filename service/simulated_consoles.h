#pragma once
// SimulatedConsoles: what the serial consoles of simulated nodes print, with no I/O (time is
// passed in). A console that appears prints a banner; after the boot delay it prints its
// node's boot line (the first line the node's definition names as a sign of a completed boot,
// so the boot progress monitor sees the boot end as on a real node) and a "login:" prompt.
// From then on every line typed on it is echoed back and the prompt shown again, and nothing
// else: it stands in for a node's console, not for a shell. A console that goes (its node stopped) is forgotten, history
// included.
//
// Everything printed is also kept per console, the last kHistoryCap bytes, for the console
// history. Typed text waiting for its line end is capped at kPendingInputCap bytes; a longer
// line is echoed in pieces of that size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// One console of a running simulated node.
struct SimulatedConsole {
  std::string label;      // the node's label
  std::int64_t line = 0;  // serial line number
  std::string boot_line;  // empty: the node's boot is not watched
  bool operator==(const SimulatedConsole&) const = default;
};

class SimulatedConsoles {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kHistoryCap = 64 * 1024;
  static constexpr std::size_t kPendingInputCap = 1024;

  // Console output for one console key (UUID text).
  struct Output {
    std::string key;
    std::string data;
    bool operator==(const Output&) const = default;
  };

  explicit SimulatedConsoles(std::chrono::milliseconds boot_delay) : boot_delay_(boot_delay) {}

  // The consoles of the running nodes now (key -> console). New keys print their banner; keys
  // missing from `running` are forgotten.
  std::vector<Output> Update(const std::map<std::string, SimulatedConsole>& running, Clock::time_point now);
  // The boot lines and prompts whose time has come.
  std::vector<Output> Due(Clock::time_point now);
  // When Due has something next; none while nothing waits.
  std::optional<Clock::time_point> NextDue() const;
  // Typed bytes for a console: each completed line is echoed. Nothing for an unknown console
  // or one that has not shown its prompt yet.
  std::vector<Output> Input(const std::string& key, std::string_view bytes);
  // The last `lines` lines the console printed (a trailing unfinished line counts as one);
  // empty for an unknown console or `lines` below 1.
  std::string History(const std::string& key, std::int64_t lines) const;

  std::size_t size() const noexcept { return consoles_.size(); }

 private:
  struct State {
    SimulatedConsole console;
    Clock::time_point boot_at;
    bool booted = false;
    std::string history;
    std::string pending;
    bool after_line_end = false;  // the last byte typed was a CR
  };
  Output Print(const std::string& key, State& state, std::string data);

  std::chrono::milliseconds boot_delay_;
  std::map<std::string, State> consoles_;
};

}  // namespace service
