/*
 * Turns the rows of the rules query into one map from host port to rule. `BuildRuleMap` runs the
 * query and hands the rows in order to a `Builder`, which cuts the tag list at the commas, tries a
 * tag against the three patterns and puts what passes the port and address checks into the map. A
 * tag that fails a check is left out and the build goes on; a failed query yields the error and no
 * map. The functions after the builder compare rules and give their text forms for the log.
 */
#include "pkg/portkeep/rules.h"

#include <re2/re2.h>

#include <cctype>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace pkg::portkeep {

namespace {

// Tags are matched whole (anchored) and without regard to case.
const RE2& patTag() {
  // Four groups: protocol with its colon, bare protocol, host port, node port. "pat:2222:22"
  // leaves the first two empty.
  static const RE2 re(R"((?i)^pat:((tcp|udp):)?([\d]+):([\d]+)$)");
  return re;
}
const RE2& serialTag() {
  // The console number is a single digit: "serial:2001:1" matches, "serial:2001:12" does not.
  static const RE2 re(R"((?i)^serial:([\d]+)(:([\d]))?$)");
  return re;
}
const RE2& vncTag() {
  static const RE2 re(R"((?i)^vnc:([\d]+)$)");
  return re;
}

// The digits of a tag as a number; one too large for 64 bits reads as the largest, which no port
// check accepts.
std::int64_t boundedNumber(std::string_view digits) {
  std::int64_t v = 0;
  for (char c : digits) {
    // Tested before the step, so that `v * 10 + 9` still fits. The characters must be digits,
    // which the patterns ensure.
    if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::numeric_limits<std::int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

bool consoleKnown(const std::map<pkg::kit::Uuid, pkg::common::Console>& m, const std::optional<std::string>& key) {
  // A missing key and one that does not parse as a UUID both count as unknown, so the tag yields
  // no rule.
  if (!key) return false;
  const auto id = pkg::kit::Uuid::Parse(*key);
  return id && m.contains(*id);
}

// Borrows the inputs: `in_` and the pointers in `index_` refer to the caller's data, which must
// outlive the builder. `take` moves the map out and so comes last.
class Builder {
 public:
  explicit Builder(const BuildInputs& in) : in_(in) {
    // Of two entries with the same MAC the later one wins. The lookup compares the text exactly,
    // case included.
    for (const auto& a : in.addresses) index_[a.MACaddress] = &a;
  }

  void row(const DbRule& r) {
    const bool console_live = consoleKnown(in_.devices.SerialConsoles, r.ConsoleKey);
    const bool screen_live = consoleKnown(in_.devices.VNCConsoles, r.VNCkey);
    // Tags are not trimmed: in "pat:2222:22, serial:2001" the second begins with a space and
    // matches no pattern.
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
    // A row stands for one console, so the tag counts only where the numbers agree:
    // "serial:2001:1" needs `DeviceNumber` 1, and "serial:2001" means console 0.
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
    // A node without a learnt IPv4 address is skipped silently; a later build can pick it up.
    if (it == index_.end() || it->second->IP4.empty()) return;
    const std::int64_t from_port = boundedNumber(from);
    if (!isPortValid(in_.cfg, in_.log, from_port)) return;
    const std::string& address = it->second->IP4.front();
    const std::int64_t to_port = boundedNumber(to);
    const std::string where = r.LabTitle + "/" + r.NodeLabel;
    // This is the node's own port, so the full port range applies and not MinPort to MaxPort. The
    // check also makes the cast to `int` below lossless.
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
    // The pattern ignores case, so "UDP" may arrive here. An empty protocol has size 0 and becomes
    // TCP.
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
    // The range check must precede the narrowing to `int`.
    if (!isPortValid(in_.cfg, in_.log, port)) return;
    insert(make(r, type, static_cast<int>(port)));
  }

  // The first rule for a port stays; an equal one changes nothing, a different one is reported.
  void insert(Rule rule) {
    // `rule` is passed as a copy and stays intact for the comparison and the log. The key has no
    // protocol: "pat:udp:2222:53" after "pat:tcp:2222:22" is a conflict.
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

// Console and screen rules compare by port and key, two absent keys being equal; forwards compare
// by all four `dnat` fields.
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

bool isPortValid(const Config& cfg, Logger& log, std::int64_t port) {
  if (port >= cfg.MinPort && port <= cfg.MaxPort) return true;
  log.Debug("outside min/max", {{"port", port}});
  return false;
}

Result<RuleMap> BuildRuleMap(const BuildInputs& in) {
  auto rows = in.db.QueryRules();
  if (!rows.ok()) return Result<RuleMap>::Fail(rows.error());
  Builder b(in);
  // Row order matters: on a port conflict the earlier row keeps the port.
  for (const auto& r : rows.value()) b.row(r);
  return b.take();
}

}  // namespace pkg::portkeep
