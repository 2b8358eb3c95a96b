/*
 * Converts UUIDs between text and 16 bytes, and makes random ones. Parse picks the accepted form
 * by length, strips any wrapper and checks the hyphens before decode turns digit pairs into bytes.
 * The bytes keep the order of the text, so Raw, String and comparison all follow it.
 */
#include "pkg/kit/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pkg::kit {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenPos(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool hyphenated(std::string_view s, bool lower_only) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    char c = s[i];
    if (isHyphenPos(i)) {
      if (c != '-') return false;
    } else if (lower_only ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                          : hexValue(c) < 0) {
      return false;
    }
  }
  return true;
}

// 32 hex digits, with hyphens at the canonical places when dashed.
std::optional<Uuid> decode(std::string_view s, bool dashed) {
  Uuid::Bytes b{};
  size_t k = 0;
  // Takes two characters a step, so digits between hyphens must come in even runs, as 8-4-4-4-12
  // does. Callers pass only 32 or 36 characters, which keeps s[i + 1] and b[k] in range.
  for (size_t i = 0; i < s.size();) {
    if (dashed && isHyphenPos(i)) {
      i++;
      continue;
    }
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

}  // namespace

bool Uuid::IsCanonical(std::string_view s) { return hyphenated(s, true); }
bool Uuid::IsHyphenated(std::string_view s) { return hyphenated(s, false); }

std::optional<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() == 45) {
    // "urn:uuid:" in any letter case
    std::string prefix(s.substr(0, 9));
    // Setting bit 0x20 lower-cases ASCII letters; ':' (0x3A) already has that bit and stays as it
    // is.
    for (auto& c : prefix) c = static_cast<char>(c | 0x20);
    if (prefix != "urn:uuid:") return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    return decode(s, false);
  }
  // Lengths not handled above end here too, and are refused unless they are 36.
  if (!hyphenated(s, false)) return std::nullopt;
  return decode(s, true);
}

std::optional<Uuid> Uuid::FromRaw(std::span<const uint8_t> raw) {
  if (raw.size() != 16) return std::nullopt;
  Bytes b{};
  std::memcpy(b.data(), raw.data(), 16);
  return Uuid(b);
}

std::optional<Uuid> Uuid::FromRaw(std::string_view raw) {
  return FromRaw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

Uuid Uuid::NewV4() {
  Bytes b{};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what it has.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Only the high four bits are replaced: 0xB7 becomes 0x47. In the next step 0xF1 becomes 0xB1.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

std::string Uuid::Raw() const { return std::string(reinterpret_cast<const char*>(b_.data()), 16); }

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; i++) {
    // Two digits a byte put these hyphens at text positions 8, 13, 18 and 23, the ones isHyphenPos
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b_[i] >> 4];
    out += kHex[b_[i] & 0xF];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (uint8_t x : b_)
    if (x) return false;
  return true;
}

std::string NewUuidString() { return Uuid::NewV4().String(); }

}  // namespace pkg::kit

size_t std::hash<pkg::kit::Uuid>::operator()(const pkg::kit::Uuid& u) const noexcept {
  uint64_t a = 0, b = 0;
  // memcpy reads the halves without needing the byte array to be aligned for 64-bit access.
  std::memcpy(&a, u.bytes().data(), 8);
  std::memcpy(&b, u.bytes().data() + 8, 8);
  // With a plain a ^ b, every UUID with equal halves would hash to 0; multiplying one half first
  // avoids that.
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
