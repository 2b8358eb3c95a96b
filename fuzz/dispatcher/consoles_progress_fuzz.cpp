// Peer-fed inputs of the dispatcher: the controller's console directory body, a progress
// request body, and console output fed to a watcher built from that body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/common/consoles.h"
#include "pkg/dispatcher/message.h"
#include "pkg/dispatcher/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pkg::common::Consoles c;
  std::string error;
  if (pkg::common::DecodeConsoles(in, c, error)) {
    // The screen proxy and the console server read what the controller writes: a directory that
    // was read writes back into the same directory.
    pkg::common::Consoles again;
    if (!pkg::common::DecodeConsoles(nlohmann::ordered_json(c).dump(), again, error) || !(again == c)) {
      __builtin_trap();
    }
  }

  // The first line is the watcher's body; the rest is console output in frames of up to 64 bytes.
  auto nl = in.find('\n');
  auto body = in.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
  auto output = in.substr(body.size());
  pkg::dispatcher::Progress p(pkg::dispatcher::Progress::ParseBody(body));
  std::vector<pkg::dispatcher::Upstream> matched;
  while (!output.empty()) {
    auto frame = output.substr(0, 64);
    if (auto s = pkg::dispatcher::SplitMessage(frame)) p.ProcessMessage(s->rest, s->key, matched);
    p.ProcessMessage(frame, pkg::dispatcher::Key{}, matched);
    output.remove_prefix(frame.size());
  }
  if (p.buffered() > pkg::dispatcher::Progress::kLineCap) __builtin_trap();
  return 0;
}
