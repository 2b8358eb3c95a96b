/*
 * Turns raw address bytes into families, comparisons, ownership verdicts and text, and text back
 * into bytes. V4Part reduces the 4-byte and the mapped 16-byte form to the same four bytes, so
 * Ownable, GlobalUnicast and IpText judge both alike. GlobalUnicast first asks Ownable and then
 * drops link-local addresses. ParseMac and DecodeOui read digits through HexValue, while IpText
 * and MacText write them from kHex. No function keeps state between calls.
 */
#include "pkg/snooper/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pkg::snooper {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(Bytes ip) {
  // The size test comes first, because memcmp would read past the end of a span shorter than 12
  // bytes.
  return ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// The four bytes of an IPv4 address in either form; empty for anything else.
Bytes V4Part(Bytes ip) {
  // The span returned points into the caller's bytes, so it is valid only as long as they are.
  if (ip.size() == 4) return ip;
  if (IsMapped(ip)) return ip.subspan(12);
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

IpAddr IpAddr::From(Bytes bytes) {
  IpAddr a;
  // Longer input would overrun b, so only the length is kept, capped at 255 because len is one
  // byte: 256 would otherwise wrap to 0 and pass for no address at all.
  if (bytes.size() > 16) {
    a.len = static_cast<uint8_t>(std::min<size_t>(bytes.size(), 255));
    return a;
  }
  a.len = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), a.b.begin());
  return a;
}

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr r;
  r.len = 4;
  r.b[0] = a;
  r.b[1] = b;
  r.b[2] = c;
  r.b[3] = d;
  return r;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddr r;
  if (inet_pton(AF_INET, s.c_str(), r.b.data()) == 1) {
    r.len = 4;
    return r;
  }
  if (inet_pton(AF_INET6, s.c_str(), r.b.data()) == 1) {
    r.len = 16;
    return r;
  }
  return std::nullopt;
}

Family FamilyOf(Bytes ip) {
  if (ip.size() == 4 || IsMapped(ip)) return Family::kV4;
  if (ip.size() == 16) return Family::kV6;
  return Family::kNone;
}

bool IpEqual(Bytes a, Bytes b) {
  // Spans of equal length are compared as they stand, two empty ones being equal; only unequal
  // lengths need the reduction to IPv4.
  if (a.size() == b.size()) return std::equal(a.begin(), a.end(), b.begin());
  Bytes a4 = V4Part(a), b4 = V4Part(b);
  return a4.size() == 4 && b4.size() == 4 && std::equal(a4.begin(), a4.end(), b4.begin());
}

bool Ownable(Bytes ip) {
  // The mapped form is judged by the IPv4 rules here, since the IPv6 checks below would let a
  // mapped loopback address through.
  if (Bytes v4 = V4Part(ip); v4.size() == 4) {
    const uint32_t x = (uint32_t{v4[0]} << 24) | (uint32_t{v4[1]} << 16) | (uint32_t{v4[2]} << 8) | v4[3];
    if (x == 0 || x == 0xffffffffu) return false;
    if (v4[0] == 127) return false;            // loopback 127.0.0.0/8
    if ((v4[0] & 0xf0) == 0xe0) return false;  // multicast 224.0.0.0/4
    return true;
  }
  if (ip.size() != 16) return false;
  if (std::all_of(ip.begin(), ip.end(), [](uint8_t c) { return c == 0; })) return false;  // ::
  if (std::all_of(ip.begin(), ip.end() - 1, [](uint8_t c) { return c == 0; }) && ip[15] == 1) {
    return false;  // ::1
  }
  if (ip[0] == 0xff) return false;  // ff00::/8
  return true;
}

bool GlobalUnicast(Bytes ip) {
  if (!Ownable(ip)) return false;
  if (Bytes v4 = V4Part(ip); v4.size() == 4) return !(v4[0] == 169 && v4[1] == 254);
  // The mask keeps the top two bits of the second byte, so fe80 to febf are link-local and fec0 is
  // not.
  return !(ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80);  // fe80::/10
}

std::string IpText(Bytes ip) {
  if (ip.empty()) return "<nil>";
  if (Bytes v4 = V4Part(ip); v4.size() == 4) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  if (ip.size() != 16) {
    std::string s = "?";
    for (uint8_t c : ip) {
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
    return s;
  }
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      // For the groups 1 0 0 0 2 0 0 3, best is 1 and best_len 3: i moves to 3, the loop's ++i to
      // 4, and the text becomes 1::2:0:0:3.
      i += best_len - 1;
      continue;
    }
    // No separator goes at the start or straight after "::", which already ends in a colon.
    if (!s.empty() && s.back() != ':') s += ':';
    char buf[8];
    int n = 0;
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (w[i] >> shift) & 15;
      // Leading zeros are dropped but the last digit is always written, so 0x0db8 gives db8 and a
      // zero group gives 0.
      if (lead && d == 0 && shift != 0) continue;
      lead = false;
      buf[n++] = kHex[d];
    }
    s.append(buf, n);
  }
  return s;
}

std::string MacText(Bytes mac) {
  std::string s;
  s.reserve(mac.size() * 3);
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) s += ':';
    s += kHex[mac[i] >> 4];
    s += kHex[mac[i] & 15];
  }
  return s;
}

std::optional<std::vector<uint8_t>> ParseMac(std::string_view s) {
  auto valid_len = [](size_t n) { return n == 6 || n == 8 || n == 20; };
  std::vector<uint8_t> out;
  // The shortest valid text is six bytes in dotted form, 14 characters; the test also makes s[2]
  // and s[4] readable.
  if (s.size() < 14) return std::nullopt;
  if (s[2] == ':' || s[2] == '-') {
    // xx:xx:xx... : 3 characters per byte except the last
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    // 17 characters give (17 + 1) / 3 = 6 bytes.
    const size_t n = (s.size() + 1) / 3;
    if (!valid_len(n)) return std::nullopt;
    const char sep = s[2];
    for (size_t i = 0; i < n; ++i) {
      const size_t x = 3 * i;
      // The first separator binds the rest, so a mix of ':' and '-' is refused.
      if (i + 1 < n && s[x + 2] != sep) return std::nullopt;
      const int hi = HexValue(s[x]), lo = HexValue(s[x + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
  }
  if (s[4] == '.') {
    // xxxx.xxxx.xxxx : 5 characters per two bytes except the last
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    // 14 characters are three groups, 2 * 15 / 5 = 6 bytes; 19 are four groups, 8 bytes.
    const size_t n = 2 * (s.size() + 1) / 5;
    if (!valid_len(n)) return std::nullopt;
    for (size_t i = 0; i < n / 2; ++i) {
      const size_t x = 5 * i;
      if (i + 1 < n / 2 && s[x + 4] != '.') return std::nullopt;
      for (size_t k = 0; k < 4; k += 2) {
        const int hi = HexValue(s[x + k]), lo = HexValue(s[x + k + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
    return out;
  }
  return std::nullopt;
}

std::optional<Oui> DecodeOui(std::string_view text, std::string* error) {
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == '-' || c == '.' || c == ' ') continue;
    digits += c;
  }
  // This counts characters of any kind; whether the six used are hex digits is checked below.
  // "52:54:0" leaves five and fails here.
  if (digits.size() < 6) {
    if (error) *error = "OUI \"" + std::string(text) + "\" has fewer than six hex digits";
    return std::nullopt;
  }
  Oui oui{};
  for (size_t i = 0; i < 3; ++i) {
    const int hi = HexValue(digits[2 * i]), lo = HexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? digits[2 * i] : digits[2 * i + 1];
      if (error) *error = "OUI \"" + std::string(text) + "\" holds '" + bad + "', which is no hex digit";
      return std::nullopt;
    }
    oui[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return oui;
}

}  // namespace pkg::snooper
