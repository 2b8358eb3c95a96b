/*
 * Reads version texts, ranks two versions and answers the at-least check. `ParseSemVer` cuts the
 * text from its end, build data first, then the pre-release, then the numbers, and validates the
 * pieces on the way. `Compare` relies on that validation when it ranks numeric identifiers by
 * their length, so a `SemVer` filled in by hand must keep the same rules.
 */
#include "pkg/portkeep/semver.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace pkg::portkeep {

namespace {

constexpr std::string_view kInvalid = "invalid semantic version";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits only, no leading zero, fits in 64 bits.
bool parseNumber(std::string_view s, std::uint64_t& out) {
  // "0" passes and "01" does not. A number beyond 64 bits makes `from_chars` report an error.
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros
// where `numeric_rule` (pre-release) asks for it.
bool validIdentifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // "rc.01" is refused as a pre-release but accepted as build data.
    if (numeric_rule && allDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An empty text gives one empty part, not an empty list, so `ParseSemVer` refuses "" and "v" when
// it reads the major number.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

std::variant<SemVer, std::string> ParseSemVer(std::string_view text) {
  SemVer v;
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // The build data goes first because it may hold a "-": "1.2.3+a-b" has no pre-release.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    if (!validIdentifiers(s.substr(plus + 1), false)) return std::string(kInvalid);
    v.build = s.substr(plus + 1);
    s = s.substr(0, plus);
  }
  // Cuts at the first "-"; later ones belong to the identifiers, as in "1.0.0-x-y" with the
  // pre-release "x-y".
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    if (!validIdentifiers(s.substr(dash + 1), true)) return std::string(kInvalid);
    v.prerelease = s.substr(dash + 1);
    s = s.substr(0, dash);
  }
  const auto parts = split(s);
  // Must come before the loop, since `fields` has three entries. "1.2" fills two and leaves the
  // patch at 0.
  if (parts.size() > 3) return std::string(kInvalid);
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parseNumber(parts[i], *fields[i])) return std::string(kInvalid);
  }
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return cmp(a.prerelease.empty() ? 1 : 0, b.prerelease.empty() ? 1 : 0);
  }
  const auto pa = split(a.prerelease), pb = split(b.prerelease);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    const bool na = allDigits(pa[i]), nb = allDigits(pb[i]);
    if (na && nb) {
      // Lengths first: the identifiers have no leading zeros and may exceed 64 bits.
      if (int c = cmp(pa[i].size(), pb[i].size())) return c;
      // With equal lengths, text order is numeric order.
      if (int c = cmp(pa[i].compare(pb[i]), 0)) return c;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = cmp(pa[i].compare(pb[i]), 0)) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: "rc" is below "rc.1".
  return cmp(pa.size(), pb.size());
}

bool SatisfiesAtLeast(const SemVer& v, const SemVer& min) {
  // 2.0.0-rc.1 fails against 1.0.0 although `Compare` gives 1.
  return v.prerelease.empty() && Compare(v, min) >= 0;
}

}  // namespace pkg::portkeep
