#pragma once
// The desired rule map: from the deployed nodes' tags, the addresses leasehound learnt and the
// console directory, which host port should reach which console, screen or node service.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/consoles.h"
#include "pkg/portkeep/addresses.h"
#include "pkg/portkeep/config.h"
#include "pkg/portkeep/database.h"
#include "pkg/portkeep/log.h"
#include "pkg/portkeep/nat_networks.h"
#include "pkg/portkeep/result.h"

namespace pkg::portkeep {

enum class Protocol { kUDP = 0, kTCP = 1 };
std::string_view ProtocolText(Protocol p);

struct Dnat {
  Protocol proto = Protocol::kTCP;
  int fromPort = 0;
  int toPort = 0;
  std::string ipv4Address;
};

enum class RuleType { kConsole, kVNC, kDnat };

// The listener of a "console" or "vnc" rule in force and its accept task's done signal
// (device.h).
struct Device;
std::string_view RuleTypeText(RuleType t);

struct Rule {
  DbRule db;  // the row the rule came from, whole
  Dnat dnat;  // "dnat" rules only
  int port = 0;
  RuleType ruleType = RuleType::kDnat;
  // Set by `listen`; shared by the copies of the rule, never compared.
  std::shared_ptr<Device> device;

  // Same type and the same target: lab title, node label and id, tags and device number do
  // not count, so renaming changes no rule.
  bool equal(const Rule& o) const;
  // The console key, the screen key, or "" for "dnat".
  std::string id() const;
  // The text form of log events.
  std::string String() const;
};

// Host port to rule; at most one rule a port whatever its protocol.
using RuleMap = std::map<int, Rule>;

struct BuildInputs {
  const Config& cfg;
  Logger& log;
  RulesDb& db;
  const pkg::common::Consoles& devices;
  const std::vector<Address>& addresses;
  // The IPv4 networks of the NAT bridge at this pass.
  const NatNetworks& nat;
};

// One pass's desired map; the error of the rules query otherwise.
Result<RuleMap> BuildRuleMap(const BuildInputs& in);

// MinPort <= port <= MaxPort; otherwise "outside min/max" (debug) and false.
bool isPortValid(const Config& cfg, Logger& log, std::int64_t port);

}  // namespace pkg::portkeep
