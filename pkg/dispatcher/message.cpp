/*
 * Gives keys and enum values short texts for logs and state dumps; a value with no case gets a
 * fallback text, not an error.
 */
#include "pkg/dispatcher/message.h"

namespace pkg::dispatcher {

std::string ShortKeyText(const Key& key) { return KeyText(key).substr(0, 8) + "..."; }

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
  // Reached only when an integer outside the enumerators was cast to the type.
  return "unknown";
}

}  // namespace pkg::dispatcher
