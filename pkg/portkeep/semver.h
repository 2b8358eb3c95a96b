#pragma once
// The schema-version rule of the controller database: versions are read as semantic versions
// (major.minor.patch, a leading "v", missing minor or patch read as 0, an optional pre-release
// after "-" and build data after "+"), compared by semantic-version precedence.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace pkg::portkeep {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;  // without the "-"; empty: a release
  std::string build;       // without the "+"; never counts in comparisons
};

// The version, or the parser's error text ("invalid semantic version").
std::variant<SemVer, std::string> ParseSemVer(std::string_view text);

// -1, 0 or 1 by precedence (pre-release identifiers compared as the rules say).
int Compare(const SemVer& a, const SemVer& b);

// ">= min" as the schema check needs it: a version with a pre-release never satisfies it.
bool SatisfiesAtLeast(const SemVer& v, const SemVer& min);

}  // namespace pkg::portkeep
