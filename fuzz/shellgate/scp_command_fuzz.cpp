// Feeds arbitrary exec request text through the word splitter and the upload check, and aborts
// when an accepted upload could write outside the drop folder or pass scp anything but the
// allowed flags, the sink switch and the target.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/shellgate/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto words = shellgate::SplitCommand(text);
  if (!words) return 0;
  for (const auto& w : *words) {
    if (w.find_first_of(" \t\n") != std::string::npos && text.find_first_of("'\"\\") == std::string_view::npos) {
      std::abort();  // a blank inside a word needs a quote or an escape
    }
  }
  constexpr std::string_view kDrop = "/var/drop";
  const shellgate::ScpCheck check = shellgate::CheckScpCommand(*words, kDrop);
  if (!check.ok) {
    if (!check.args.empty()) std::abort();
    return 0;
  }
  if (check.args.empty() || check.args.back() != check.target) std::abort();
  if (check.target != kDrop) {
    if (!check.target.starts_with(std::string(kDrop) + "/")) std::abort();
    const std::string_view name = std::string_view(check.target).substr(kDrop.size() + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) std::abort();
  }
  bool sink = false;
  for (std::size_t i = 0; i + 1 < check.args.size(); ++i) {
    const std::string& a = check.args[i];
    if (a == "-t") {
      sink = true;
    } else if (a == "--") {
      if (!sink) std::abort();
    } else if (sink || (a != "-v" && a != "-p" && a != "-r" && a != "-d")) {
      std::abort();
    }
  }
  if (!sink) std::abort();
  return 0;
}
