#pragma once
// Messages in flight inside the hub. A message is built once by the read loop that received it
// and then shared read-only by every socket it is queued to; nobody copies its bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pkg::dispatcher {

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

// Websocket message types as the hub names them.
enum MessageType : int { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
std::string_view MessageTypeName(int type);

enum class ConnType : int { kConsole = 0, kPcap = 1, kVnc = 2 };
std::string_view ConnTypeName(ConnType t);

// One message on its way to sockets: its type, its routing key and the bytes to send. It is
// built once and then only read, by as many sockets as it is queued to.
class Message {
 public:
  // `bytes` holds the message as it will be sent from `offset` on (a producer frame keeps its
  // key in front, which frontends do not get).
  Message(int type, const Key& key, std::string bytes, std::size_t offset = 0)
      : type_(type), key_(key), bytes_(std::move(bytes)), offset_(std::min(offset, bytes_.size())) {}

  static std::shared_ptr<const Message> Owning(int type, const Key& key, std::string bytes,
                                               std::size_t offset = 0) {
    return std::make_shared<const Message>(type, key, std::move(bytes), offset);
  }

  int type() const noexcept { return type_; }
  const Key& key() const noexcept { return key_; }
  std::string_view payload() const noexcept { return std::string_view(bytes_).substr(offset_); }

 private:
  int type_;
  Key key_;
  std::string bytes_;
  std::size_t offset_;
};
using MessagePtr = std::shared_ptr<const Message>;

// Splits a producer frame into its key and the bytes behind it; nullopt for fewer than 16 bytes
// ("no UUID present").
struct Split {
  Key key;
  std::string_view rest;
};
std::optional<Split> SplitMessage(std::string_view frame);

}  // namespace pkg::dispatcher
