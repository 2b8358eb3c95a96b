#pragma once
// Addresses as the address learner keeps them: IP addresses of 4 or 16 bytes (a 16-byte
// IPv4-mapped address counts as IPv4), hardware addresses of any length, and their text forms.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::snooper {

using Bytes = std::span<const uint8_t>;
using Oui = std::array<uint8_t, 3>;

enum class Family { kNone, kV4, kV6 };

// An IP address copied out of a frame. Lengths other than 4 and 16 belong to no family; such
// an address keeps only its length (the learner never stores one).
struct IpAddr {
  uint8_t len = 0;
  std::array<uint8_t, 16> b{};

  static IpAddr From(Bytes bytes);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Dotted quad or IPv6 text; nullopt when it is neither.
  static std::optional<IpAddr> Parse(std::string_view text);
  Bytes bytes() const { return {b.data(), len <= 16 ? len : size_t{0}}; }
};

Family FamilyOf(Bytes ip);
inline Family FamilyOf(const IpAddr& ip) { return ip.len > 16 ? Family::kNone : FamilyOf(ip.bytes()); }
// Equal bytes, or the 4-byte and the IPv4-mapped form of one IPv4 address.
bool IpEqual(Bytes a, Bytes b);
inline bool operator==(const IpAddr& a, const IpAddr& b) { return IpEqual(a.bytes(), b.bytes()); }
// An address a node can own: not unspecified, loopback, multicast or 255.255.255.255, and of
// length 4 or 16. Private and link-local addresses are taken.
bool Ownable(Bytes ip);
// Ownable and not link-local: a unicast address a DHCP client renews its lease with.
bool GlobalUnicast(Bytes ip);

// Dotted quad for IPv4 (also for the mapped form), compressed lower-case text for IPv6,
// "<nil>" for no bytes and "?" with hex digits for any other length.
std::string IpText(Bytes ip);
inline std::string IpText(const IpAddr& ip) { return IpText(ip.bytes()); }

// Two-digit lower-case hex groups joined by ':'; this is also the key of the address table.
std::string MacText(Bytes mac);
// The usual MAC notations: groups of two hex digits separated by ':' or '-', or groups of four
// separated by '.'; 6, 8 or 20 bytes. nullopt when the text is none of them.
std::optional<std::vector<uint8_t>> ParseMac(std::string_view text);

// OUI text: ':', '-', '.' and spaces are dropped; the first six characters left are hex digits
// of the three bytes, anything after them is ignored. On failure returns nullopt and sets error.
std::optional<Oui> DecodeOui(std::string_view text, std::string* error);

}  // namespace pkg::snooper
