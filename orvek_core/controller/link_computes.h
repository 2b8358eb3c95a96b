#pragma once
#include <memory>
#include <vector>

#include "orvek_drivers/lld/base_lld_accessor.h"

namespace orvek_core::controller {

// The accessors of a link's end hosts, end A's first; a host appears once. An entry is null
// only for a lookup that did not require synced hosts (an end without a usable host). Shared
// pointers: a call on a host keeps its accessor alive even if the host is removed meanwhile.
using LinkComputes = std::vector<std::shared_ptr<orvek_drivers::BaseLldAccessor>>;

}  // namespace orvek_core::controller
