// The chains and the application of each pass's desired rule map.
#include "pkg/portkeep/firewall.h"

#include <charconv>

#include <fmt/format.h>

#include "pkg/portkeep/portkeep.h"

namespace pkg::portkeep {

namespace {

struct ChainSpec {
  std::string_view table;
  std::string_view suffix;
  std::string_view parent;
};

// In the order they are made and removed.
constexpr ChainSpec kChains[] = {
    {"nat", kPreSuffix, "PREROUTING"},
    {"filter", "", "FORWARD"},
    {"filter", kLviSuffix, "LIBVIRT_FWI"},
    {"filter", kInpSuffix, "INPUT"},
};

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

bool parsePort(std::string_view s, int& port) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return ec == std::errc() && p == s.data() + s.size() && port > 0 && port <= 65535;
}

}  // namespace

Entry preEntry(const Config& cfg, const Dnat& d) {
  return {"-i",    cfg.BridgeIface, "-p",   std::string(ProtocolText(d.proto)), "--dport", std::to_string(d.fromPort),
          "--jump", "DNAT",         "--to", fmt::format("{}:{}", d.ipv4Address, d.toPort)};
}

Entry filterEntry(const Config& cfg, const Dnat& d, bool internal) {
  return {"-i", internal ? cfg.BridgeIface : cfg.NATiface, "-p", std::string(ProtocolText(d.proto)),
          "-d", d.ipv4Address, "--dport", std::to_string(internal ? d.toPort : d.fromPort), "--jump", "ACCEPT"};
}

Entry inputEntry(const Config& cfg, int port) {
  return {"-i", cfg.BridgeIface, "-p", "tcp", "-d", "0.0.0.0/0", "--dport", std::to_string(port),
          "--jump", "ACCEPT", "-m", "conntrack", "--ctstate", "NEW,UNTRACKED"};
}

std::optional<Dnat> ParsePreLine(std::string_view line) {
  const auto w = words(line);
  Dnat d;
  bool proto = false, from = false, to = false;
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "-p") {
      if (w[i + 1] == "tcp") d.proto = Protocol::kTCP;
      else if (w[i + 1] == "udp") d.proto = Protocol::kUDP;
      else return std::nullopt;
      proto = true;
    } else if (w[i] == "--dport") {
      from = parsePort(w[i + 1], d.fromPort);
    } else if (w[i] == "--to-destination" || w[i] == "--to") {
      const auto dest = w[i + 1];
      const auto colon = dest.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      d.ipv4Address = std::string(dest.substr(0, colon));
      to = parsePort(dest.substr(colon + 1), d.toPort);
    }
  }
  if (!proto || !from || !to) return std::nullopt;
  return d;
}

std::string Portkeep::chainName(std::string_view suffix) const { return cfg_.ChainPrefix + std::string(suffix); }

Status Portkeep::initializeFirewall() {
  auto ipt = Iptables::New(iptOpts_);
  if (!ipt.ok()) return Status::Fail(ipt.error());
  ipt_ = std::make_unique<Iptables>(std::move(ipt.value()));
  for (const auto& c : kChains) {
    if (auto s = createChain(c.table, c.suffix, c.parent); !s.ok()) return s;
  }
  return Ok();
}

Status Portkeep::createChain(std::string_view table, std::string_view suffix, std::string_view parent) {
  const std::string name = chainName(suffix);
  auto exists = ipt_->ChainExists(table, name);
  if (!exists.ok()) return Status::Fail(exists.error());
  // A chain left by an earlier run keeps its entries and its jump.
  if (exists.value()) return Ok();
  if (auto s = ipt_->NewChain(table, name); !s.ok()) return s;
  return ipt_->Insert(table, parent, 1, {"--jump", name});
}

Status Portkeep::removeChains() {
  if (!ipt_) return Ok();
  for (const auto& c : kChains) {
    if (auto s = removeChain(c.table, c.suffix, c.parent); !s.ok()) return s;
  }
  return Ok();
}

Status Portkeep::removeChain(std::string_view table, std::string_view suffix, std::string_view parent) {
  const std::string name = chainName(suffix);
  if (auto s = ipt_->DeleteIfExists(table, parent, {"--jump", name}); !s.ok()) return s;
  if (auto s = ipt_->ClearChain(table, name); !s.ok()) return s;
  return ipt_->DeleteChain(table, name);
}

Status Portkeep::addRule(const Dnat& d) {
  const std::string pre = chainName(kPreSuffix);
  auto lines = ipt_->List("nat", pre);
  if (!lines.ok()) return Status::Fail(lines.error());
  const std::string needle = fmt::format("--dport {} ", d.fromPort);
  for (const std::string& line : lines.value()) {
    if (line.find(needle) == std::string::npos) continue;
    const auto old = ParsePreLine(line);
    // Another program's entry of a shape of its own stays as it is.
    if (!old) return Status::Fail(std::string(kRuleExists));
    if (old->proto == d.proto && old->fromPort == d.fromPort && old->toPort == d.toPort &&
        old->ipv4Address == d.ipv4Address) {
      // In place already (an earlier run, or an add that failed half-way): only the
      // acceptances that are missing are added.
      for (bool internal : {true, false}) {
        const std::string chain = chainName(internal ? kLviSuffix : "");
        const Entry e = filterEntry(cfg_, d, internal);
        auto there = ipt_->Exists("filter", chain, e);
        if (!there.ok()) return Status::Fail(there.error());
        if (!there.value()) {
          if (auto s = ipt_->Append("filter", chain, e); !s.ok()) return s;
        }
      }
      return Status::Fail(std::string(kRuleExists));
    }
    // A stale translation to another destination would carry the port elsewhere: it goes,
    // with its acceptances, and the wanted one is added.
    if (auto s = removeRule(*old); !s.ok()) return s;
    break;
  }
  if (auto s = ipt_->Append("nat", pre, preEntry(cfg_, d)); !s.ok()) return s;
  if (auto s = ipt_->Append("filter", chainName(kLviSuffix), filterEntry(cfg_, d, true)); !s.ok()) return s;
  return ipt_->Append("filter", chainName(""), filterEntry(cfg_, d, false));
}

Status Portkeep::removeRule(const Dnat& d) {
  const std::string pre = chainName(kPreSuffix);
  const Entry e = preEntry(cfg_, d);
  auto there = ipt_->Exists("nat", pre, e);
  if (!there.ok()) return Status::Fail(there.error());
  if (!there.value()) return Status::Fail("rule does not exist");
  if (auto s = ipt_->Delete("nat", pre, e); !s.ok()) return s;
  if (auto s = ipt_->Delete("filter", chainName(kLviSuffix), filterEntry(cfg_, d, true)); !s.ok()) return s;
  return ipt_->Delete("filter", chainName(""), filterEntry(cfg_, d, false));
}

std::vector<Rule> Portkeep::sortedRules(const RuleMap& rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (const auto& [port, rule] : rules) out.push_back(rule);
  return out;
}

void Portkeep::applyRules(const RuleMap& desired) {
  std::vector<int> gone;
  for (const Rule& r : sortedRules(rules_)) {
    const auto want = desired.find(r.port);
    if (want != desired.end() && want->second.equal(r)) continue;
    log_.Warn("fw", {{"action", "DEL"}, {"rule", r.String()}});
    const Status s = r.ruleType == RuleType::kDnat ? removeRule(r.dnat)
                                                   : ipt_->Delete("filter", chainName(kInpSuffix), inputEntry(cfg_, r.port));
    if (!s.ok()) log_.Error(Err{s.error()}, "deleting", {{"rule", r.String()}});
    gone.push_back(r.port);
  }
  for (int port : gone) {
    const auto it = rules_.find(port);
    if (it->second.ruleType != RuleType::kDnat) closeDevice(it->second);
    rules_.erase(it);
  }
  for (const Rule& r : sortedRules(desired)) {
    if (rules_.contains(r.port)) continue;
    log_.Warn("fw", {{"action", "ADD"}, {"rule", r.String()}});
    const Status s = r.ruleType == RuleType::kDnat ? addRule(r.dnat)
                                                   : ipt_->Append("filter", chainName(kInpSuffix), inputEntry(cfg_, r.port));
    if (!s.ok()) {
      log_.Error(Err{s.error()}, "adding", {{"rule", r.String()}});
      // A rule not in place stays out of force, so the next pass tries it again.
      if (s.error() != kRuleExists) continue;
    }
    Rule& added = rules_.emplace(r.port, r).first->second;
    if (added.ruleType != RuleType::kDnat) listen(added);
  }
}

}  // namespace pkg::portkeep
