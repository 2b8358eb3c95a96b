/*
 * Turns one control command into a kind, an index and a reply, and keeps the on/off state of the
 * interfaces behind one mutex. Parsing changes no switch; its index fits Up and Down. Up either
 * switches on at once or marks the interface pending and leaves the waiting to its caller, who
 * then calls Enable, or Unprime to give up.
 */
#include "pkg/jevrunner/switches.h"

#include <charconv>

#include <fmt/format.h>

namespace pkg::jevrunner {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view NoInterfacesLine() { return "ERROR: no interfaces defined, stopping\n"; }

ControlCommand ParseControlCommand(std::string_view read, int count) {
  ControlCommand out;
  // Without the trim, the line feed of "up 5\n" would stay in the number and fail the check for
  // leftover characters.
  const std::string_view text = Trim(read);
  // Split at every single blank: two blanks in a row make an empty part, and so a third part.
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || text.find(' ', blank + 1) != std::string_view::npos) {
    out.reply = "ERROR: need \"up|down <ifce-idx>\"\n";
    return out;
  }
  const std::string_view verb = text.substr(0, blank);
  const std::string_view number = text.substr(blank + 1);
  long long index = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, index);
  // from_chars stops at the first character it can't use, so "3x" yields 3 with ptr short of the
  // end. A number too big for long long also lands here.
  if (number.empty() || ec != std::errc{} || ptr != end) {
    out.reply = fmt::format("ERROR: {} is not a number\n", number);
    return out;
  }
  // Checked before narrowing to int. "-1" parses as a number and is refused here.
  if (index < 0 || index > count - 1) {
    out.reply = fmt::format("ERROR: invalid index {}, max {}\n", index, count - 1);
    return out;
  }
  out.index = static_cast<int>(index);
  if (verb == "up") {
    out.kind = ControlCommand::Kind::kUp;
    out.reply = fmt::format("OK: enabling port {}\n", index);
  } else if (verb == "down") {
    out.kind = ControlCommand::Kind::kDown;
    out.reply = fmt::format("OK: disabling port {}\n", index);
  } else {
    out.index = -1;
    out.reply = fmt::format("ERROR: unknown command {}\n", verb);
  }
  return out;
}

// A negative count becomes 0, as the cast would otherwise wrap to a huge size.
InterfaceSwitches::InterfaceSwitches(int count, NowFn now, AnnounceFn announce)
    : items_(static_cast<std::size_t>(count > 0 ? count : 0)), now_(std::move(now)), announce_(std::move(announce)) {}

InterfaceSwitches::UpResult InterfaceSwitches::Up(int index) {
  UpResult r;
  if (!Valid(index)) return r;
  std::lock_guard lock(mu_);
  Item& it = items_[static_cast<std::size_t>(index)];
  // A down at 100 s and an up at 105 s leave 112 - 105 = 7 s; from 112 s on it switches at once.
  r.wait = it.last_disable + kHoldDown - now_();
  if (r.wait <= Clock::duration::zero()) {
    r.wait = {};
    SwitchOnLocked(index);
    return r;
  }
  if (it.timer_primed) {
    r.kind = UpResult::Kind::kAlreadyPrimed;
    return r;
  }
  // Marked here rather than when the timer starts, so that two quick "up"s never start two timers.
  it.timer_primed = true;
  r.kind = UpResult::Kind::kPrimed;
  return r;
}

void InterfaceSwitches::Down(int index) {
  if (!Valid(index)) return;
  std::lock_guard lock(mu_);
  Item& it = items_[static_cast<std::size_t>(index)];
  it.send_keepalives = false;
  // A repeated down restarts the 12 s.
  it.last_disable = now_();
}

void InterfaceSwitches::Enable(int index) {
  if (!Valid(index)) return;
  std::lock_guard lock(mu_);
  items_[static_cast<std::size_t>(index)].timer_primed = false;
  SwitchOnLocked(index);
}

void InterfaceSwitches::Unprime(int index) {
  if (!Valid(index)) return;
  std::lock_guard lock(mu_);
  items_[static_cast<std::size_t>(index)].timer_primed = false;
}

bool InterfaceSwitches::On(int index) const {
  if (!Valid(index)) return false;
  std::lock_guard lock(mu_);
  return items_[static_cast<std::size_t>(index)].send_keepalives;
}

bool InterfaceSwitches::Primed(int index) const {
  if (!Valid(index)) return false;
  std::lock_guard lock(mu_);
  return items_[static_cast<std::size_t>(index)].timer_primed;
}

// The caller holds mu_ and has checked the index. The mutex is not recursive, so a callback that
// calls On or Up here would deadlock.
void InterfaceSwitches::SwitchOnLocked(int index) {
  items_[static_cast<std::size_t>(index)].send_keepalives = true;
  if (announce_) announce_(index);
}

}  // namespace pkg::jevrunner
