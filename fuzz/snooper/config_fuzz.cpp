// The configuration file, read as the program reads it at start: parsed, its OUI list decoded into
// the capture filter, and printed back as YAML that reads again to the same settings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/kit/log.h"
#include "pkg/snooper/config.h"

namespace {

using pkg::snooper::SnooperConfig;

// Text the printer writes verbatim: well-formed UTF-8 only (no overlong forms, no surrogates, nothing
// past U+10FFFF); other bytes are replaced when printed.
bool PrintsVerbatim(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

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
