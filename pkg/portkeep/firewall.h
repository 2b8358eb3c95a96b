#pragma once
// The entries that stand for one rule in portkeep's chains, built only from parsed numbers, the
// validated node address and the configured interface names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// An entry as the command lists it ("-A", the chain, then the arguments).
struct ListedEntry {
  std::string chain;
  // The arguments as listed: deleting with them removes this very entry, whatever the settings
  // of the run that made it.
  Entry args;
  std::string inIface;  // "-i", empty when the entry names none
};

// A translation of the translation chain's listing, when it is an entry of this shape.
struct ListedTranslation {
  ListedEntry entry;
  Dnat dnat;
};
std::optional<ListedTranslation> ParsePreLine(std::string_view line);

// The entries of a table's listing that lead into `chain` ("-j" or "-g" it, from any chain of
// the table), each with its arguments as the command reads them back: a quoted value such as a
// comment with blanks is one argument, unquoted.
std::vector<ListedEntry> EntriesInto(const std::vector<std::string>& lines, std::string_view chain);

// An acceptance of forwarded traffic ("-d" address, "--dport" port, "-j ACCEPT") of one of the
// filter chains' listings; the port is in `dnat.fromPort`, `dnat.toPort` is left 0.
std::optional<ListedTranslation> ParseAcceptLine(std::string_view line);

}  // namespace pkg::portkeep
