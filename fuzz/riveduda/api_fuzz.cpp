// Bodies posted to the local API: the lab map and the configuration. Each either decodes or
// fails with a reason and leaves its target as it was; what decodes encodes and decodes again
// to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/riveduda/api_codec.h"

using namespace pkg::riveduda;

namespace {

LabMap Sentinel() {
  LabMap labs;
  labs["keep"].lab_title = "kept";
  labs["keep"].nodes["n"].devices.push_back({.status = "TCP/9000", .kind = 1, .listen_port = 9000});
  return labs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  LabMap labs = Sentinel();
  if (std::string err = DecodeLabsJson(body, &labs); !err.empty()) {
    if (LabsJson(labs) != LabsJson(Sentinel())) std::abort();
  } else {
    for (const auto& [id, lab] : labs)
      for (const auto& [nid, node] : lab.nodes)
        for (const auto& d : node.devices)
          if (d.running || !d.status.empty() || d.listen_port < 0 || d.listen_port > 65535) std::abort();
    const std::string text = LabsJson(labs).dump();
    LabMap again;
    if (!DecodeLabsJson(text, &again).empty() || LabsJson(again) != LabsJson(labs)) std::abort();
  }

  Config c;
  c.password = "unchanged";
  if (std::string err = DecodeConfigJson(body, &c); !err.empty()) {
    Config want;
    want.password = "unchanged";
    if (!(c == want)) std::abort();
  } else {
    Config again = EmptyConfig();
    again.password = c.password;
    if (!DecodeConfigJson(ConfigJson(c).dump(), &again).empty() || !(again == c)) std::abort();
  }
  return 0;
}
