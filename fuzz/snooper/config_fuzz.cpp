// The configuration file, read as the program reads it at start: parsed, its OUI list decoded into
// the capture filter, and printed back as YAML that reads again to the same settings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/kit/log.h"
#include "pkg/kit/utf8.h"
#include "pkg/snooper/config.h"

namespace {

using pkg::snooper::SnooperConfig;

// Text the printer writes verbatim: well-formed UTF-8; other bytes are replaced when printed.
bool PrintsVerbatim(const std::string& s) { return pkg::kit::IsUtf8(s); }

bool SameText(const std::string& a, const std::string& b) { return !PrintsVerbatim(a) || a == b; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Undecodable OUIs log a warning each; keep the run quiet.
  pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto parsed = pkg::snooper::ParseConfig(text, &error);
  if (!parsed) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  const SnooperConfig& c = *parsed;
  if (c.filter_oui) (void)pkg::snooper::BuildFilter(pkg::snooper::DecodeOuis(*c.filter_oui));

  auto again = pkg::snooper::ParseConfig(pkg::snooper::ConfigYaml(c), &error);
  if (!again) __builtin_trap();
  const SnooperConfig& d = *again;
  if (d.max_pps != c.max_pps || d.hold_time != c.hold_time || d.service.port != c.service.port ||
      !SameText(c.service.bind, d.service.bind) || d.filter_oui.has_value() != c.filter_oui.has_value()) {
    __builtin_trap();
  }
  if (c.filter_oui) {
    if (d.filter_oui->size() != c.filter_oui->size()) __builtin_trap();
    for (std::size_t i = 0; i < c.filter_oui->size(); ++i) {
      if (!SameText((*c.filter_oui)[i], (*d.filter_oui)[i])) __builtin_trap();
    }
  }
  return 0;
}
