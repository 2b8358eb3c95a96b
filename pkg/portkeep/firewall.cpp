// The chains and the application of each pass's desired rule map.
#include "pkg/portkeep/firewall.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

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

// A listed line's words as the command quotes them: a value with blanks or quotes is written in
// double quotes, with a backslash before each '"' and '\\' inside.
std::vector<std::string> quotedWords(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string w;
    bool quoted = false;
    for (; i < line.size() && (quoted || line[i] != ' '); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted && c == '\\' && i + 1 < line.size()) {
        w += line[++i];
      } else {
        w += c;
      }
    }
    out.push_back(std::move(w));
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

namespace {

// "-A", the chain and the arguments of a listed line, with the values this code reads.
struct Words {
  ListedEntry entry;
  std::optional<std::string_view> proto, dport, dest, target, toDest;
};

std::optional<Words> listedWords(std::string_view line) {
  const auto w = words(line);
  if (w.size() < 2 || w[0] != "-A") return std::nullopt;
  Words out;
  out.entry.chain = std::string(w[1]);
  for (std::size_t i = 2; i < w.size(); ++i) out.entry.args.emplace_back(w[i]);
  for (std::size_t i = 2; i + 1 < w.size(); ++i) {
    const auto v = w[i + 1];
    if (w[i] == "-i") out.entry.inIface = std::string(v);
    else if (w[i] == "-p") out.proto = v;
    else if (w[i] == "--dport") out.dport = v;
    else if (w[i] == "-d") out.dest = v;
    else if (w[i] == "-j" || w[i] == "--jump") out.target = v;
    else if (w[i] == "--to-destination" || w[i] == "--to") out.toDest = v;
  }
  return out;
}

bool parseProto(std::optional<std::string_view> s, Protocol& p) {
  if (s == "tcp") p = Protocol::kTCP;
  else if (s == "udp") p = Protocol::kUDP;
  else return false;
  return true;
}

}  // namespace

std::optional<ListedTranslation> ParsePreLine(std::string_view line) {
  auto w = listedWords(line);
  if (!w || !w->dport || !w->toDest) return std::nullopt;
  ListedTranslation t{.entry = std::move(w->entry)};
  Dnat& d = t.dnat;
  if (!parseProto(w->proto, d.proto) || !parsePort(*w->dport, d.fromPort)) return std::nullopt;
  const auto colon = w->toDest->rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  d.ipv4Address = std::string(w->toDest->substr(0, colon));
  if (!parsePort(w->toDest->substr(colon + 1), d.toPort)) return std::nullopt;
  return t;
}

std::vector<ListedEntry> EntriesInto(const std::vector<std::string>& lines, std::string_view chain) {
  std::vector<ListedEntry> out;
  for (const std::string& line : lines) {
    auto w = quotedWords(line);
    if (w.size() < 2 || w[0] != "-A") continue;
    bool into = false;
    for (std::size_t i = 2; i + 1 < w.size() && !into; ++i) {
      into = (w[i] == "-j" || w[i] == "--jump" || w[i] == "-g" || w[i] == "--goto") && w[i + 1] == chain;
    }
    if (!into) continue;
    ListedEntry e{.chain = std::move(w[1]), .args = Entry(std::make_move_iterator(w.begin() + 2), std::make_move_iterator(w.end()))};
    for (std::size_t i = 0; i + 1 < e.args.size(); ++i) {
      if (e.args[i] == "-i") e.inIface = e.args[i + 1];
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<ListedTranslation> ParseAcceptLine(std::string_view line) {
  auto w = listedWords(line);
  if (!w || !w->dport || !w->dest || w->target != "ACCEPT") return std::nullopt;
  ListedTranslation t{.entry = std::move(w->entry)};
  if (!parseProto(w->proto, t.dnat.proto) || !parsePort(*w->dport, t.dnat.fromPort)) return std::nullopt;
  std::string_view dest = *w->dest;
  // The command lists a single address with its prefix length.
  if (dest.ends_with("/32")) dest.remove_suffix(3);
  t.dnat.ipv4Address = std::string(dest);
  return t;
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
  const Entry jump = {"--jump", name};
  if (!exists.value()) {
    if (auto s = ipt_->NewChain(table, name); !s.ok()) return s;
    return ipt_->Insert(table, parent, 1, jump);
  }
  // Left by a run that ended without its clean-up (killed, crashed, power gone). The chain is
  // ours alone, and nothing in it is in force for this run: an old forward may point at an
  // address that is no longer its node's. Emptied, it holds what the passes add and nothing else.
  if (auto s = ipt_->ClearChain(table, name); !s.ok()) return s;
  // Its ways in go too: a start that failed half-way may have left it without its jump, and
  // another program may have added a second one (or one from another chain) that would keep the
  // chain in force behind this run's back and its removal busy at the clean-up. Empty, the chain
  // changes nothing while it hangs nowhere; then it gets its one jump, first in its parent.
  if (auto s = dropEntriesInto(table, name); !s.ok()) return s;
  return ipt_->Insert(table, parent, 1, jump);
}

Status Portkeep::dropEntriesInto(std::string_view table, const std::string& chain) {
  auto lines = ipt_->ListTable(table);
  if (!lines.ok()) return Status::Fail(lines.error());
  Status first = Ok();
  // Deleted as listed; one that cannot be does not keep the others.
  for (const ListedEntry& e : EntriesInto(lines.value(), chain)) {
    if (auto s = ipt_->Delete(table, e.chain, e.args); !s.ok() && first.ok()) first = s;
  }
  return first;
}

Status Portkeep::removeChains() {
  if (!ipt_) return Ok();
  // A chain that stays does not keep the later ones: each is tried, and what stayed is told.
  std::vector<std::string> left;
  for (const auto& c : kChains) {
    const std::string name = chainName(c.suffix);
    const Status s = removeChain(c.table, c.suffix);
    if (s.ok()) continue;
    left.push_back(fmt::format("{} {}", c.table, name));
    nlohmann::ordered_json stayed = nlohmann::ordered_json::array();
    if (auto lines = ipt_->ListTable(c.table); lines.ok()) {
      const std::string self = fmt::format("-N {}", name);
      const std::string own = fmt::format("-A {} ", name);
      for (const std::string& line : lines.value()) {
        if (line == self || line.starts_with(own)) stayed.push_back(line);
      }
      for (const ListedEntry& e : EntriesInto(lines.value(), name)) {
        stayed.push_back(fmt::format("-A {} {}", e.chain, fmt::join(e.args, " ")));
      }
    }
    log_.Error(Err{s.error()}, "remove chain", {{"table", std::string(c.table)}, {"chain", name}, {"left", stayed}});
  }
  if (left.empty()) return Ok();
  return Status::Fail(fmt::format("chains left: {}", fmt::join(left, ", ")));
}

Status Portkeep::removeChain(std::string_view table, std::string_view suffix) {
  const std::string name = chainName(suffix);
  // Every way in, wherever it hangs: one jump left anywhere keeps the chain busy.
  const Status ways = dropEntriesInto(table, name);
  if (auto s = ipt_->ClearChain(table, name); !s.ok()) return ways.ok() ? s : ways;
  // Gone, the chain has nothing leading into it either, whatever a delete above said.
  auto s = ipt_->DeleteChain(table, name);
  if (s.ok()) return s;
  return ways.ok() ? s : ways;
}

Status Portkeep::addRule(const Dnat& d) {
  const std::string pre = chainName(kPreSuffix);
  auto lines = ipt_->List("nat", pre);
  if (!lines.ok()) return Status::Fail(lines.error());
  const std::string needle = fmt::format("--dport {} ", d.fromPort);
  const std::string own = fmt::format("-A {} ", pre);
  for (const std::string& line : lines.value()) {
    if (!line.starts_with(own) || line.find(needle) == std::string::npos) continue;
    const auto old = ParsePreLine(line);
    // Another program's entry of a shape of its own stays as it is.
    if (!old) return Status::Fail(std::string(kRuleExists));
    const Dnat& o = old->dnat;
    const bool same = o.proto == d.proto && o.fromPort == d.fromPort && o.toPort == d.toPort &&
                      o.ipv4Address == d.ipv4Address && old->entry.inIface == cfg_.BridgeIface;
    if (same) {
      // In place already (an add that failed half-way): only the acceptances that are missing
      // are added.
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
    // A stale translation (another destination, or traffic from another interface) would carry
    // the port elsewhere: it goes, with its acceptances, and the wanted one is added.
    if (auto s = removeListed(*old); !s.ok()) return s;
    break;
  }
  if (auto s = ipt_->Append("nat", pre, preEntry(cfg_, d)); !s.ok()) return s;
  if (auto s = ipt_->Append("filter", chainName(kLviSuffix), filterEntry(cfg_, d, true)); !s.ok()) return s;
  return ipt_->Append("filter", chainName(""), filterEntry(cfg_, d, false));
}

Status Portkeep::removeListed(const ListedTranslation& old) {
  if (auto s = ipt_->Delete("nat", chainName(kPreSuffix), old.entry.args); !s.ok()) return s;
  // Its acceptances were made with the interfaces of whichever run made it: they are found by
  // destination and port, and one of each goes, as one of each was added.
  for (bool internal : {true, false}) {
    const std::string chain = chainName(internal ? kLviSuffix : "");
    const int port = internal ? old.dnat.toPort : old.dnat.fromPort;
    auto lines = ipt_->List("filter", chain);
    if (!lines.ok()) return Status::Fail(lines.error());
    for (const std::string& line : lines.value()) {
      const auto a = ParseAcceptLine(line);
      if (!a || a->entry.chain != chain || a->dnat.proto != old.dnat.proto || a->dnat.fromPort != port ||
          a->dnat.ipv4Address != old.dnat.ipv4Address) {
        continue;
      }
      if (auto s = ipt_->Delete("filter", chain, a->entry.args); !s.ok()) return s;
      break;
    }
  }
  return Ok();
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
