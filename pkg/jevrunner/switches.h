#pragma once
// The per-interface switch of jev-runner's keepalive mode, and the control commands that turn it.
//
// A switched-off interface gets no keepalive answers and no frames from the fabric side. Turning
// it on again waits until 12 s after the last "down" (the router's L1 hold-down), then announces
// it to the router with one unsolicited keepalive. The clock is injected so that the hold-down is
// tested without waiting.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::jevrunner {

struct ControlCommand {
  enum class Kind { kUp, kDown, kError };
  Kind kind = Kind::kError;
  int index = -1;
  std::string reply;  // the line sent back, with its line feed
};

// One read from the control socket taken as one command for `count` interfaces.
ControlCommand ParseControlCommand(std::string_view read, int count);
// The line sent, before closing, to a client of a runner without interfaces.
std::string_view NoInterfacesLine();

class InterfaceSwitches {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  // Called with the lock held when an interface comes on, to send its unsolicited keepalive.
  using AnnounceFn = std::function<void(int index)>;
  static constexpr Clock::duration kHoldDown = std::chrono::seconds(12);

  InterfaceSwitches(int count, NowFn now, AnnounceFn announce);

  struct UpResult {
    enum class Kind { kOnNow, kPrimed, kAlreadyPrimed };
    Kind kind = Kind::kOnNow;
    Clock::duration wait{};  // kPrimed: when the caller's timer must call Enable
  };
  // Out-of-range indexes are the caller's fault: every method ignores them (On gives false).
  UpResult Up(int index);
  void Down(int index);
  // The delayed enable's time has come: clears the pending mark and switches on.
  void Enable(int index);
  // The runner stopped before a delayed enable: the pending mark goes, the switch stays.
  void Unprime(int index);
  bool On(int index) const;
  bool Primed(int index) const;
  int count() const { return static_cast<int>(items_.size()); }

 private:
  struct Item {
    bool send_keepalives = true;
    Clock::time_point last_disable{};
    bool timer_primed = false;
  };
  bool Valid(int index) const { return index >= 0 && index < count(); }
  void SwitchOnLocked(int index);

  mutable std::mutex mu_;
  std::vector<Item> items_;
  NowFn now_;
  AnnounceFn announce_;
};

}  // namespace pkg::jevrunner
