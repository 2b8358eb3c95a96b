#pragma once
// The console frame of the dispatcher's producer links: the 16 raw bytes of a console (or
// capture) key, then the payload. Shared by the dispatcher and by its producers, ttyplex and
// pktsplit, so both ends split and print keys the same way.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pkg::common {

// A routing key: the 16 raw bytes of a UUID in the order of its text form.
using Key = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kKeySize = 16;

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    // UUIDs are random enough that two words mixed together spread well.
    std::uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

// Lower-case 8-4-4-4-12 text form, as keys appear in logs and URLs.
std::string KeyText(const Key& k);
// Canonical or lenient UUID text (braces, urn:uuid: prefix, 32 hex digits) to a key.
std::optional<Key> ParseKey(std::string_view text);

// Splits a producer frame into its key and the bytes behind it; nullopt for fewer than 16 bytes
// ("no UUID present").
struct Split {
  Key key;
  std::string_view rest;
};
std::optional<Split> SplitMessage(std::string_view frame);

}  // namespace pkg::common
