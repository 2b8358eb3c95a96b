#include "pkg/portkeep/rules.h"

#include <re2/re2.h>

#include <cctype>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pkg::portkeep {

namespace {

// Tags are matched whole (anchored) and without regard to case.
const RE2& patTag() {
  static const RE2 re(R"((?i)^pat:((tcp|udp):)?([\d]+):([\d]+)$)");
  return re;
}
const RE2& serialTag() {
  static const RE2 re(R"((?i)^serial:([\d]+)(:([\d]))?$)");
  return re;
}
const RE2& vncTag() {
  static const RE2 re(R"((?i)^vnc:([\d]+)$)");
  return re;
}

// The digits of a tag as a number; a value past int range reads as the largest int64, which no
// port check accepts.
std::int64_t boundedNumber(std::string_view digits) {
  std::int64_t v = 0;
  for (char c : digits) {
    if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::numeric_limits<std::int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

// MAC texts as leasehound writes them: hex groups joined by ":", "-" or "." as the usual
// notations have them, written back as lower-case two-digit groups joined by ":".
std::optional<std::string> normaliseMac(std::string_view s) {
  std::vector<unsigned> bytes;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const bool dotted = s.size() >= 14 && s[4] == '.';
  if (dotted) {
    // xxxx.xxxx.xxxx (and the longer forms of the same notation)
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return std::nullopt;
      for (std::size_t k = 0; k < 4; k += 2) {
        const int h = hex(s[i + k]), l = hex(s[i + k + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned>(h * 16 + l));
      }
    }
  } else {
    if (s.size() < 14 || (s.size() + 1) % 3 != 0) return std::nullopt;
    const char sep = s[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != sep) return std::nullopt;
      const int h = hex(s[i]), l = hex(s[i + 1]);
      if (h < 0 || l < 0) return std::nullopt;
      bytes.push_back(static_cast<unsigned>(h * 16 + l));
    }
  }
  if (bytes.size() != 6 && bytes.size() != 8 && bytes.size() != 20) return std::nullopt;
  std::string out;
  for (unsigned b : bytes) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

bool consoleKnown(const std::map<pkg::kit::Uuid, pkg::common::Console>& m, const std::optional<std::string>& key) {
  if (!key) return false;
  const auto id = pkg::kit::Uuid::Parse(*key);
  return id && m.contains(*id);
}

class Builder {
 public:
  explicit Builder(const BuildInputs& in) : in_(in) {
    for (const auto& a : in.addresses) index_[a.MACaddress] = &a;
  }

  void row(const DbRule& r) {
    const bool console_live = consoleKnown(in_.devices.SerialConsoles, r.ConsoleKey);
    const bool screen_live = consoleKnown(in_.devices.VNCConsoles, r.VNCkey);
    std::string_view tags = r.NodeTags;
    while (true) {
      const auto comma = tags.find(',');
      tag(r, tags.substr(0, comma), console_live, screen_live);
      if (comma == std::string_view::npos) break;
      tags.remove_prefix(comma + 1);
    }
  }

  RuleMap take() { return std::move(map_); }

 private:
  void tag(const DbRule& r, std::string_view t, bool console_live, bool screen_live) {
    const re2::StringPiece text(t.data(), t.size());
    std::string proto, from, to;
    if (r.MAC && RE2::FullMatch(text, patTag(), nullptr, &proto, &from, &to)) {
      dnat(r, t, proto, from, to);
      return;
    }
    std::string port, number;
    if (console_live && in_.cfg.RunSerials && RE2::FullMatch(text, serialTag(), &port, nullptr, &number)) {
      const std::int64_t console = number.empty() ? 0 : boundedNumber(number);
      if (r.DeviceNumber && console == *r.DeviceNumber) add(r, RuleType::kConsole, boundedNumber(port));
      return;
    }
    if (screen_live && in_.cfg.RunVNCs && RE2::FullMatch(text, vncTag(), &port)) {
      add(r, RuleType::kVNC, boundedNumber(port));
    }
  }

  void dnat(const DbRule& r, std::string_view t, const std::string& proto, const std::string& from,
            const std::string& to) {
    const auto it = index_.find(*r.MAC);
    if (it == index_.end() || it->second->IP4.empty()) return;
    const std::int64_t from_port = boundedNumber(from);
    if (!IsPortValid(in_.cfg, in_.log, from_port)) return;
    const std::string& address = it->second->IP4.front();
    const std::int64_t to_port = boundedNumber(to);
    const std::string where = r.LabTitle + "/" + r.NodeLabel;
    if (to_port < 1 || to_port > 65535) {
      in_.log.Warn("bad port", {{"node", where}, {"tag", t}, {"port", to}});
      return;
    }
    if (auto why = in_.nat.Refuse(address)) {
      in_.log.Warn(Err{*why}, "refusing node address",
                   {{"node", where}, {"tag", t}, {"mac", *r.MAC}, {"address", address}});
      return;
    }
    Rule rule = make(r, RuleType::kDnat, static_cast<int>(from_port));
    const bool udp = proto.size() == 3 && std::tolower(static_cast<unsigned char>(proto[0])) == 'u';
    rule.dnat = {.proto = udp ? Protocol::kUDP : Protocol::kTCP,
                 .fromPort = rule.port,
                 .toPort = static_cast<int>(to_port),
                 .ipv4Address = address};
    insert(std::move(rule));
  }

  static Rule make(const DbRule& r, RuleType type, int port) {
    Rule rule;
    rule.db = r;
    rule.ruleType = type;
    rule.port = port;
    return rule;
  }

  void add(const DbRule& r, RuleType type, std::int64_t port) {
    if (!IsPortValid(in_.cfg, in_.log, port)) return;
    insert(make(r, type, static_cast<int>(port)));
  }

  // The first rule for a port stays; an equal one changes nothing, a different one is reported.
  void insert(Rule rule) {
    const auto [it, inserted] = map_.try_emplace(rule.port, rule);
    if (inserted || it->second.equal(rule)) return;
    in_.log.Error("already in use", {{"new", rule.String()}, {"old", it->second.String()}});
  }

  const BuildInputs& in_;
  std::unordered_map<std::string, const Address*> index_;
  RuleMap map_;
};

}  // namespace

std::string_view ProtocolText(Protocol p) { return p == Protocol::kUDP ? "udp" : "tcp"; }

std::string_view RuleTypeText(RuleType t) {
  switch (t) {
    case RuleType::kConsole: return "console";
    case RuleType::kVNC: return "vnc";
    case RuleType::kDnat: return "dnat";
  }
  return "dnat";
}

bool Rule::equal(const Rule& o) const {
  if (ruleType != o.ruleType) return false;
  switch (ruleType) {
    case RuleType::kConsole: return port == o.port && db.ConsoleKey == o.db.ConsoleKey;
    case RuleType::kVNC: return port == o.port && db.VNCkey == o.db.VNCkey;
    case RuleType::kDnat:
      return dnat.proto == o.dnat.proto && dnat.fromPort == o.dnat.fromPort && dnat.toPort == o.dnat.toPort &&
             dnat.ipv4Address == o.dnat.ipv4Address;
  }
  return false;
}

std::string Rule::id() const {
  switch (ruleType) {
    case RuleType::kConsole: return db.ConsoleKey.value_or("");
    case RuleType::kVNC: return db.VNCkey.value_or("");
    case RuleType::kDnat: return {};
  }
  return {};
}

std::string Rule::String() const {
  switch (ruleType) {
    case RuleType::kDnat:
      return fmt::format("{}/{}:{}/{}:{}:{}", db.LabTitle, db.NodeLabel, ProtocolText(dnat.proto), dnat.fromPort,
                         dnat.ipv4Address, dnat.toPort);
    case RuleType::kVNC: return fmt::format("{}/{}:{}->vnc", db.LabTitle, db.NodeLabel, port);
    case RuleType::kConsole:
      return fmt::format("{}/{}:{}->serial{}", db.LabTitle, db.NodeLabel, port, db.DeviceNumber.value_or(0));
  }
  return {};
}

bool IsPortValid(const Config& cfg, Logger& log, std::int64_t port) {
  if (port >= cfg.MinPort && port <= cfg.MaxPort) return true;
  log.Debug("outside min/max", {{"port", port}});
  return false;
}

Result<std::vector<Address>> DecodeAddresses(std::string_view body) {
  using R = Result<std::vector<Address>>;
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return R::Fail("address list: not a JSON document");
  if (!j.is_array()) return R::Fail("address list: not a JSON array");
  std::vector<Address> out;
  out.reserve(j.size());
  for (const auto& rec : j) {
    if (!rec.is_object()) return R::Fail("address record: not a JSON object");
    Address a;
    const auto mac = rec.find("mac");
    if (mac == rec.end() || !mac->is_string()) return R::Fail("address record: no MAC text");
    auto norm = normaliseMac(mac->get_ref<const std::string&>());
    if (!norm) return R::Fail("address record: invalid MAC address " + mac->get<std::string>());
    a.MACaddress = std::move(*norm);
    for (auto [key, list] : {std::pair{"ip4", &a.IP4}, std::pair{"ip6", &a.IP6}}) {
      const auto it = rec.find(key);
      if (it == rec.end() || it->is_null()) continue;
      if (!it->is_array()) return R::Fail(std::string("address record: ") + key + " is not a list");
      for (const auto& ip : *it) {
        if (!ip.is_string()) return R::Fail(std::string("address record: ") + key + " holds a non-text entry");
        list->push_back(ip.get<std::string>());
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<RuleMap> BuildRuleMap(const BuildInputs& in) {
  auto rows = in.db.QueryRules();
  if (!rows.ok()) return Result<RuleMap>::Fail(rows.error());
  Builder b(in);
  for (const auto& r : rows.value()) b.row(r);
  return b.take();
}

}  // namespace pkg::portkeep
