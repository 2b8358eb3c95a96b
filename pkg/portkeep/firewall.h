#pragma once
// The entries that stand for one rule in portkeep's chains, built only from parsed numbers, the
// validated node address and the configured interface names.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/portkeep/config.h"
#include "pkg/portkeep/iptables.h"
#include "pkg/portkeep/rules.h"

namespace pkg::portkeep {

// Added before the chain names of the nat table's translations, the forwarded traffic's
// acceptances from the outside bridge and the console and screen ports' acceptances.
inline constexpr std::string_view kPreSuffix = "_PRE";
inline constexpr std::string_view kLviSuffix = "_LVI";
inline constexpr std::string_view kInpSuffix = "_INP";

// What addRule gives for a translation already in place with the wanted destination.
inline constexpr std::string_view kRuleExists = "rule already exists";

// The address translation of a "dnat" rule.
Entry preEntry(const Config& cfg, const Dnat& d);
// Its acceptance: `internal` for the node's port behind the outside bridge, otherwise the
// external port arriving from the NAT bridge.
Entry filterEntry(const Config& cfg, const Dnat& d, bool internal);
// The acceptance of new connections to a console or screen port.
Entry inputEntry(const Config& cfg, int port);

// The translation's destination in a line of the translation chain's listing, when it is an
// entry of this shape.
std::optional<Dnat> ParsePreLine(std::string_view line);

}  // namespace pkg::portkeep
