#pragma once
// Settings of the address learner, read from a YAML file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/snooper/address.h"

namespace pkg::snooper {

struct ApiService {
  std::string bind = "[::1]";
  int64_t port = 8005;
};

struct SnooperConfig {
  int64_t max_pps = 1000;
  int64_t hold_time = 300;
  std::optional<std::vector<std::string>> filter_oui = std::vector<std::string>{"52:54:00", "aa:bb:cc"};
  ApiService service;
};

// The defaults hold when the file cannot be read or parsed. A file that parses sets the keys it
// names; every key it leaves out keeps its default (`filter_oui: null` clears the OUI list). A
// non-empty OUI variable is appended unless filter_oui already holds exactly that text.
SnooperConfig ReadConfig(const std::string& path);
// Parses YAML text; on failure returns nullopt and the parser's error.
std::optional<SnooperConfig> ParseConfig(const std::string& text, std::string* error);

// The API's listen address: `bind` with `port`. A bare IPv6 address ("::1") is bracketed, so
// that its last group is not taken for the port.
std::string ListenAddress(const ApiService& service);

std::string ConfigYaml(const SnooperConfig& c);
nlohmann::ordered_json ConfigJson(const SnooperConfig& c);

// The OUIs of filter_oui in order; entries that do not decode are logged and left out.
std::vector<Oui> DecodeOuis(const std::vector<std::string>& texts);
// The OUI text decoder that logs its failure; used by the start-up and by the OUI route.
std::optional<Oui> GetOuiBytes(const std::string& text, std::string* error);

// The capture filter: ARP and ICMPv6 from the listed OUIs, DHCP server-port traffic from all.
std::string BuildFilter(const std::vector<Oui>& ouis);

}  // namespace pkg::snooper
