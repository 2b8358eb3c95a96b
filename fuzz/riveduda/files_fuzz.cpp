// The labs file, the configuration file and the controller's lab and node records: each either
// decodes or fails with a reason; a decoded labs file writes out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/riveduda/config.h"
#include "pkg/riveduda/model.h"

using namespace pkg::riveduda;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const LoadedConfig c = DecodeConfig(text);
  if (!c.error.empty() && !(c.config == Config{})) std::abort();

  try {
    const LabMap labs = DecodeLabsYaml(text);
    const LabMap again = DecodeLabsYaml(LabsYaml(labs));
    if (LabsYaml(again) != LabsYaml(labs)) std::abort();
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).empty()) std::abort();
  }

  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  for (auto decode : {+[](const nlohmann::json& v) { (void)DecodeLab(v); },
                      +[](const nlohmann::json& v) { (void)DecodeSimplifiedNode(v); },
                      +[](const nlohmann::json& v) { (void)DecodeNodeDefinition(v); },
                      +[](const nlohmann::json& v) { (void)DecodeIdList(v); }}) {
    try {
      decode(j);
    } catch (const std::exception& e) {
      if (std::string_view(e.what()).empty()) std::abort();
    }
  }
  return 0;
}
