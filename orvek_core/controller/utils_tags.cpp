// Node tags: the stored form of a tag list, the checks a new tag passes, and the host port a
// tag asks the port translation daemon to open.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller::utils {
namespace {

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD, so folding never fails on bad bytes.
std::u16string tag_to_utf16(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) throw common::ValueError("Tag is not valid text");
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string tag_to_utf8(const std::u16string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) throw common::ValueError("Tag is not valid text");
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Reads ASCII digits at `at`; false when there are none. Saturates far above any port.
bool tag_read_number(std::string_view s, std::size_t& at, std::uint64_t& value) {
  const std::size_t start = at;
  value = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    if (value < 1'000'000) value = value * 10 + static_cast<std::uint64_t>(s[at] - '0');
    ++at;
  }
  return at > start;
}

bool tag_take(std::string_view s, std::size_t& at, std::string_view word) {
  if (s.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

}  // namespace

std::u16string fold_tag(std::string_view tag) {
  const std::u16string source = tag_to_utf16(tag);
  // Full folding can make a text longer ("ß" -> "ss"): ask again with the size ICU reports.
  std::u16string folded(source.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()),
                                      source.data(), static_cast<int32_t>(source.size()),
                                      U_FOLD_CASE_DEFAULT, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      folded.assign(static_cast<std::size_t>(len) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(err)) throw common::ValueError("Tag cannot be case folded");
    folded.resize(static_cast<std::size_t>(len));
    return folded;
  }
  throw common::ValueError("Tag cannot be case folded");
}

std::vector<std::string> process_tags(const models::Node& node, std::vector<std::string> tags) {
  return process_tags(node.lab(), node.id_view(), std::move(tags));
}

std::vector<std::string> process_tags(const models::Lab* lab, std::string_view node_id,
                                      std::vector<std::string> tags) {
  if (tags.empty()) return tags;
  // Folded text -> position in `stored`, which keeps the order the tags were met in.
  std::unordered_map<std::u16string, std::size_t> seen_lowercase_tags;
  std::vector<std::string> stored;
  stored.reserve(tags.size());
  for (auto& tag : tags) {
    std::string normalised;
    normalised.reserve(tag.size());
    for (std::size_t at = 0; at < tag.size();) {
      if (tag.compare(at, models::SEPARATOR.size(), models::SEPARATOR) == 0) {
        normalised += '_';
        at += models::SEPARATOR.size();
      } else {
        normalised += tag[at++];
      }
    }
    auto [it, fresh] = seen_lowercase_tags.try_emplace(fold_tag(normalised), stored.size());
    if (!fresh) throw common::TagDuplicate(stored[it->second], normalised);
    stored.push_back(std::move(normalised));
  }
  // The lab's other nodes decide the form of a tag they already carry; the node's own current
  // tags do not, so a node may change the letter case of its own tag.
  if (lab != nullptr) {
    for (const auto& other : lab->nodes()) {
      // Untagged nodes are passed over before their id is read.
      if (other->str_tags().empty() || other->id_view() == node_id) continue;
      for (auto& theirs : other->tags()) {
        auto it = seen_lowercase_tags.find(fold_tag(theirs));
        if (it != seen_lowercase_tags.end()) stored[it->second] = std::move(theirs);
      }
    }
  }
  return stored;
}

void check_tag_text(std::string_view tag) {
  if (tag.empty()) throw common::ValueError("A tag may not be empty");
  std::size_t characters = 0;
  for (std::int32_t at = 0, size = static_cast<std::int32_t>(tag.size()); at < size;) {
    UChar32 c = 0;
    U8_NEXT(tag.data(), at, size, c);
    if (c < 0) throw common::ValueError("Tag is not valid UTF-8 text");
    if (u_iscntrl(c) || (c >= 0x7F && c <= 0x9F))
      throw common::ValueError("Tag may not hold control characters");
    ++characters;
  }
  if (characters > kMaxTagCharacters)
    throw common::ValueError("Tag is longer than " + std::to_string(kMaxTagCharacters) +
                             " characters");
}

std::optional<std::uint64_t> tag_host_port(std::string_view tag) {
  // The daemon matches its patterns without regard to case; folding first also catches the
  // letters that fold onto ASCII ones (the long s onto "s").
  const std::string folded = tag_to_utf8(fold_tag(tag));
  const std::string_view s = folded;
  std::size_t at = 0;
  std::uint64_t port = 0;
  std::uint64_t other = 0;
  if (tag_take(s, at, "serial:")) {
    // serial:<port> or serial:<port>:<one digit>
    if (!tag_read_number(s, at, port)) return std::nullopt;
    if (at == s.size()) return port;
    if (s[at] != ':' || at + 2 != s.size() || s[at + 1] < '0' || s[at + 1] > '9')
      return std::nullopt;
    return port;
  }
  if (tag_take(s, at, "vnc:")) {
    if (!tag_read_number(s, at, port) || at != s.size()) return std::nullopt;
    return port;
  }
  if (tag_take(s, at, "pat:")) {
    // pat:[tcp:|udp:]<host port>:<node port>
    if (!tag_take(s, at, "tcp:")) (void)tag_take(s, at, "udp:");
    if (!tag_read_number(s, at, port) || !tag_take(s, at, ":")) return std::nullopt;
    if (!tag_read_number(s, at, other) || at != s.size()) return std::nullopt;
    return port;
  }
  return std::nullopt;
}

}  // namespace orvek_core::controller::utils
