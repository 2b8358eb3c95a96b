#include "pkg/dispatcher/message.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace pkg::dispatcher {

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string KeyText(const Key& k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[k[i] >> 4]);
    s.push_back(kHex[k[i] & 15]);
  }
  return s;
}

std::optional<Key> ParseKey(std::string_view t) {
  bool dashed = true;
  if (t.size() == 45) {
    std::string_view p = t.substr(0, 9);
    static constexpr std::string_view kUrn = "urn:uuid:";
    for (std::size_t i = 0; i < 9; ++i) {
      if (std::tolower(static_cast<unsigned char>(p[i])) != kUrn[i]) return std::nullopt;
    }
    t.remove_prefix(9);
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    t = t.substr(1, 36);
  } else if (t.size() == 32) {
    dashed = false;
  } else if (t.size() != 36) {
    return std::nullopt;
  }
  if (dashed && (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')) return std::nullopt;
  Key k{};
  std::size_t j = 0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (dashed && (j == 8 || j == 13 || j == 18 || j == 23)) ++j;
    int hi = HexVal(t[j]), lo = HexVal(t[j + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    j += 2;
  }
  return k;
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

MessagePtr Message::Owning(int type, const Key& key, std::string bytes, std::size_t offset) {
  auto storage = std::make_shared<const std::string>(std::move(bytes));
  std::string_view payload(*storage);
  payload.remove_prefix(std::min(offset, payload.size()));
  return std::make_shared<const Message>(type, key, std::move(storage), payload);
}

std::optional<Split> SplitMessage(std::string_view frame) {
  if (frame.size() < kKeySize) return std::nullopt;
  Split s;
  std::memcpy(s.key.data(), frame.data(), kKeySize);
  s.rest = frame.substr(kKeySize);
  return s;
}

std::string HexDump(std::string_view data) {
  std::string out;
  for (std::size_t off = 0; off < data.size(); off += 16) {
    auto line = data.substr(off, 16);
    out += fmt::format("{:08x}  ", off);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < line.size()) {
        out += fmt::format("{:02x} ", static_cast<unsigned char>(line[i]));
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (char c : line) {
      auto u = static_cast<unsigned char>(c);
      out.push_back(u >= 32 && u <= 126 ? c : '.');
    }
    out += "|\n";
  }
  return out;
}

}  // namespace pkg::dispatcher
