#include "service/simulated_consoles.h"

namespace service {

SimulatedConsoles::Output SimulatedConsoles::Print(const std::string& key, State& state, std::string data) {
  state.history += data;
  if (state.history.size() > kHistoryCap) state.history.erase(0, state.history.size() - kHistoryCap);
  return {key, std::move(data)};
}

std::vector<SimulatedConsoles::Output> SimulatedConsoles::Update(
    const std::map<std::string, SimulatedConsole>& running, Clock::time_point now) {
  std::erase_if(consoles_, [&](const auto& entry) { return !running.contains(entry.first); });
  std::vector<Output> out;
  for (const auto& [key, console] : running) {
    if (consoles_.contains(key)) continue;
    State& state = consoles_[key];
    state.console = console;
    state.boot_at = now + boot_delay_;
    out.push_back(Print(key, state,
                        "\r\nSimulated console of " + console.label + ", line " + std::to_string(console.line) +
                            " (no virtual machine runs behind it)\r\nbooting...\r\n"));
  }
  return out;
}

std::vector<SimulatedConsoles::Output> SimulatedConsoles::Due(Clock::time_point now) {
  std::vector<Output> out;
  for (auto& [key, state] : consoles_) {
    if (state.booted || now < state.boot_at) continue;
    state.booted = true;
    std::string text;
    if (!state.console.boot_line.empty()) text += state.console.boot_line + "\r\n";
    text += "\r\n" + state.console.label + " login: ";
    out.push_back(Print(key, state, std::move(text)));
  }
  return out;
}

std::optional<SimulatedConsoles::Clock::time_point> SimulatedConsoles::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, state] : consoles_)
    if (!state.booted && (!next || state.boot_at < *next)) next = state.boot_at;
  return next;
}

std::vector<SimulatedConsoles::Output> SimulatedConsoles::Input(const std::string& key, std::string_view bytes) {
  std::vector<Output> out;
  auto it = consoles_.find(key);
  if (it == consoles_.end() || !it->second.booted) return out;
  State& state = it->second;
  for (char ch : bytes) {
    if (ch == '\r' || ch == '\n') {
      // A terminal sends CR, CR LF or LF for one Enter: an empty line right after a line end
      // is the rest of that Enter, not a line of its own.
      if (state.pending.empty() && ch == '\n' && state.after_line_end) continue;
      // Like a login prompt: the line comes back and the prompt asks again.
      out.push_back(Print(key, state, state.pending + "\r\n\r\n" + state.console.label + " login: "));
      state.pending.clear();
      state.after_line_end = ch == '\r';
      continue;
    }
    state.after_line_end = false;
    state.pending.push_back(ch);
    if (state.pending.size() >= kPendingInputCap) {
      out.push_back(Print(key, state, state.pending + "\r\n"));
      state.pending.clear();
    }
  }
  return out;
}

std::string SimulatedConsoles::History(const std::string& key, std::int64_t lines) const {
  auto it = consoles_.find(key);
  if (it == consoles_.end() || lines < 1) return {};
  const std::string& text = it->second.history;
  // Walk back over `lines` line ends; a final line end closes the last line, it opens none.
  std::size_t start = text.size();
  if (start > 0 && text.back() == '\n') --start;
  for (std::int64_t n = 0; n < lines; ++n) {
    const auto nl = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (nl == std::string::npos) return text;
    start = nl;
  }
  return text.substr(start + 1);
}

}  // namespace service
