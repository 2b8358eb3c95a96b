// The labs file, the configuration file and the controller's lab and node records: each either
// decodes or fails with a reason; a decoded labs file writes out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

  // Only the input's own decoding may fail: a map that decoded must write out, and what was
  // written must read back to the same document, or the labs file a user saves is lost.
  LabMap labs;
  bool decoded = true;
  try {
    labs = DecodeLabsYaml(text);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).empty()) std::abort();
    decoded = false;
  }
  if (decoded) {
    std::string written;
    LabMap again;
    try {
      written = LabsYaml(labs);
      again = DecodeLabsYaml(written);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a decoded labs map does not write out and read back: %s\n", e.what());
      std::abort();
    }
    if (LabsYaml(again) != written) std::abort();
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
