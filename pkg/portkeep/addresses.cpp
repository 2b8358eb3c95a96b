/*
 * Turns a JSON array of address records into Address values, each with a MAC in one fixed notation
 * and two lists of address texts. DecodeAddresses checks from the outside in, first the array,
 * then each record and its fields, and hands the MAC text to normaliseMac. The first bad item ends
 * the decoding with an error, so a caller gets the full list or none of it.
 */
#include "pkg/portkeep/addresses.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pkg::portkeep {

namespace {

// MAC texts as leasehound writes them: hex groups joined by ":", "-" or "." as the usual
// notations have them, written back as lower-case two-digit groups joined by ":".
std::optional<std::string> normaliseMac(std::string_view s) {
  std::vector<unsigned> bytes;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The shortest dotted text, three groups of four digits, has 14 characters, so the size test
  // also keeps s[4] in range.
  const bool dotted = s.size() >= 14 && s[4] == '.';
  if (dotted) {
    // xxxx.xxxx.xxxx (and the longer forms of the same notation)
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return std::nullopt;
      for (std::size_t k = 0; k < 4; k += 2) {
        const int h = hex(s[i + k]), l = hex(s[i + k + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned>(h * 16 + l));
      }
    }
  } else {
    // Each group is two digits plus a separator, which the last one lacks: six bytes take 17
    // characters, and 17 + 1 divides by 3. This keeps the loop's indexes in range.
    if (s.size() < 14 || (s.size() + 1) % 3 != 0) return std::nullopt;
    const char sep = s[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != sep) return std::nullopt;
      const int h = hex(s[i]), l = hex(s[i + 1]);
      if (h < 0 || l < 0) return std::nullopt;
      bytes.push_back(static_cast<unsigned>(h * 16 + l));
    }
  }
  // Five groups such as 01:02:03:04:05 have 14 characters and pass the length test, so the byte
  // count has to reject them.
  if (bytes.size() != 6 && bytes.size() != 8 && bytes.size() != 20) return std::nullopt;
  std::string out;
  for (unsigned b : bytes) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

}  // namespace

Result<std::vector<Address>> DecodeAddresses(std::string_view body) {
  using R = Result<std::vector<Address>>;
  // With exceptions off, a syntax error yields a discarded value, tested next.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return R::Fail("address list: not a JSON document");
  if (!j.is_array()) return R::Fail("address list: not a JSON array");
  std::vector<Address> out;
  out.reserve(j.size());
  for (const auto& rec : j) {
    if (!rec.is_object()) return R::Fail("address record: not a JSON object");
    Address a;
    const auto mac = rec.find("mac");
    if (mac == rec.end() || !mac->is_string()) return R::Fail("address record: no MAC text");
    auto norm = normaliseMac(mac->get_ref<const std::string&>());
    if (!norm) return R::Fail("address record: invalid MAC address " + mac->get<std::string>());
    a.MACaddress = std::move(*norm);
    for (auto [key, list] : {std::pair{"ip4", &a.IP4}, std::pair{"ip6", &a.IP6}}) {
      const auto it = rec.find(key);
      // An absent or null list counts as empty; unlike the MAC, neither is required.
      if (it == rec.end() || it->is_null()) continue;
      if (!it->is_array()) return R::Fail(std::string("address record: ") + key + " is not a list");
      for (const auto& ip : *it) {
        if (!ip.is_string()) return R::Fail(std::string("address record: ") + key + " holds a non-text entry");
        list->push_back(ip.get<std::string>());
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace pkg::portkeep
