#include "pkg/dispatcher/message.h"

#include "pkg/kit/uuid.h"

namespace pkg::dispatcher {

std::string KeyText(const Key& k) { return pkg::kit::Uuid(k).String(); }

std::optional<Key> ParseKey(std::string_view text) {
  auto u = pkg::kit::Uuid::Parse(text);
  if (!u) return std::nullopt;
  return u->bytes();
}

std::string_view MessageTypeName(int type) {
  switch (type) {
    case kText: return "TextMessage";
    case kBinary: return "BinaryMessage";
    case kClose: return "CloseMessage";
    case kPing: return "PingMessage";
    case kPong: return "PongMessage";
    default: return "unknown ws message type";
  }
}

std::string_view ConnTypeName(ConnType t) {
  switch (t) {
    case ConnType::kConsole: return "Console";
    case ConnType::kPcap: return "PCAP";
    case ConnType::kVnc: return "VNC";
  }
  return "unknown";
}

std::optional<Split> SplitMessage(std::string_view frame) {
  if (frame.size() < kKeySize) return std::nullopt;
  Split s;
  std::memcpy(s.key.data(), frame.data(), kKeySize);
  s.rest = frame.substr(kKeySize);
  return s;
}

}  // namespace pkg::dispatcher
