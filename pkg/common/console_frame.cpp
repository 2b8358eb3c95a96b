/*
 * Converts routing keys to and from UUID text and cuts the key off the front of a frame.
 */
#include "pkg/common/console_frame.h"

#include "pkg/kit/uuid.h"

namespace pkg::common {

std::string KeyText(const Key& k) { return pkg::kit::Uuid(k).String(); }

std::optional<Key> ParseKey(std::string_view text) {
  auto u = pkg::kit::Uuid::Parse(text);
  if (!u) return std::nullopt;
  return u->bytes();
}

std::optional<Split> SplitMessage(std::string_view frame) {
  if (frame.size() < kKeySize) return std::nullopt;
  Split s;
  std::memcpy(s.key.data(), frame.data(), kKeySize);
  // This views the caller's buffer and must not outlive it; a 16-byte frame leaves it empty.
  s.rest = frame.substr(kKeySize);
  return s;
}

}  // namespace pkg::common
