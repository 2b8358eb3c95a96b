#pragma once
// UUIDs as the system uses them: canonical 8-4-4-4-12 lower-case text in HTTP and documents,
// 16 raw bytes in binary websocket messages and mux datagrams.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pkg::kit {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& b) : b_(b) {}

  // Exactly 36 characters, 8-4-4-4-12, lower-case hex digits.
  static bool IsCanonical(std::string_view s);
  // 8-4-4-4-12 in either letter case.
  static bool IsHyphenated(std::string_view s);
  // Lenient: canonical in either case, "urn:uuid:" prefix, "{...}" braces, or 32 hex digits.
  static std::optional<Uuid> Parse(std::string_view s);
  // From exactly 16 raw bytes; none for any other length.
  static std::optional<Uuid> FromRaw(std::span<const uint8_t> raw);
  static std::optional<Uuid> FromRaw(std::string_view raw);
  // Random (version 4, RFC 4122 variant) from the kernel's random source.
  static Uuid NewV4();

  const Bytes& bytes() const { return b_; }
  // The 16 raw bytes as a string (binary wire form).
  std::string Raw() const;
  // Canonical lower-case text.
  std::string String() const;
  int Version() const { return b_[6] >> 4; }
  bool IsNil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes b_{};
};

// Canonical text of a fresh version-4 UUID.
std::string NewUuidString();

}  // namespace pkg::kit

template <>
struct std::hash<pkg::kit::Uuid> {
  size_t operator()(const pkg::kit::Uuid& u) const noexcept;
};
