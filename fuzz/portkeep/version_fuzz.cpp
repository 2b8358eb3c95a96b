// The schema version text: parsed or refused with the parser's error; a parsed version compares
// equal to itself and to itself with build data, and a pre-release never satisfies the minimum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/portkeep/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pkg::portkeep;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseSemVer(text);
  if (const auto* err = std::get_if<std::string>(&parsed)) {
    if (*err != "invalid semantic version") std::abort();
    return 0;
  }
  const SemVer& v = std::get<SemVer>(parsed);
  if (Compare(v, v) != 0) std::abort();
  SemVer with_build = v;
  with_build.build = "fuzz";
  if (Compare(v, with_build) != 0) std::abort();
  const SemVer min = std::get<SemVer>(ParseSemVer("2.5.5"));
  if (!v.prerelease.empty() && SatisfiesAtLeast(v, min)) std::abort();
  const int a = Compare(v, min), b = Compare(min, v);
  if (a != -b) std::abort();
  return 0;
}
