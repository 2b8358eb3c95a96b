#pragma once
// leasehound's address records as portkeep reads them: only `mac`, `ip4` and `ip6`.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/portkeep/result.h"

namespace pkg::portkeep {

struct Address {
  std::string MACaddress;        // "mac", as lower-case hex groups joined by ":"
  std::vector<std::string> IP4;  // "ip4", newest first
  std::vector<std::string> IP6;  // "ip6", read and not used
};

// Decodes leasehound's address list (a JSON array of records); the decoder's error otherwise.
// A record whose MAC text does not parse makes the whole list unreadable.
Result<std::vector<Address>> DecodeAddresses(std::string_view body);

}  // namespace pkg::portkeep
