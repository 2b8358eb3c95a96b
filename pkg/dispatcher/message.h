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

#include "pkg/common/console_frame.h"

namespace pkg::dispatcher {

// The console frame helpers live in pkg/common, shared with the producers.
using pkg::common::Key;
using pkg::common::KeyHash;
using pkg::common::KeyText;
using pkg::common::kKeySize;
using pkg::common::ParseKey;
using pkg::common::Split;
using pkg::common::SplitMessage;

// The first 8 hexadecimal digits of a key and "...": enough to tell keys apart in a state text
// or a log line, not enough to open the console (a whole key is all a frontend shows).
std::string ShortKeyText(const Key& key);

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

}  // namespace pkg::dispatcher
