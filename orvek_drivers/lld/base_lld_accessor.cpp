/*
 * Turns result records into Dict objects with fixed keys and gives the base accessor its id and
 * transmitter.
 */
#include "orvek_drivers/lld/base_lld_accessor.h"

#include <utility>

namespace orvek_drivers {

namespace {
// A std::set iterates in ascending order, so equal sets give equal arrays; an empty set gives an
// empty array, not null.
Dict string_list(const std::set<std::string>& s) {
  Dict out = Dict::array();
  for (const auto& v : s) out.push_back(v);
  return out;
}
}  // namespace

Dict Readiness::as_dict() const {
  Dict d = Dict::object();
  d["can_sync"] = can_sync;
  // The key is present even without a reason, holding null.
  d["reason"] = reason ? Dict(*reason) : Dict();
  return d;
}

Dict ConsistencyResult::as_dict() const {
  Dict d = Dict::object();
  d["missing_nodes"] = string_list(missing_nodes);
  d["orphaned_vms"] = string_list(orphaned_vms);
  return d;
}

Dict UsageStats::as_dict() const {
  Dict d = Dict::object();
  d["free"] = free;
  d["used"] = used;
  d["total"] = total;
  return d;
}

Dict SystemStats::as_dict() const {
  Dict d = Dict::object();
  d["cpu"] = Dict{{"count", cpu.count}, {"percent", cpu.percent}};
  d["memory"] = memory.as_dict();
  d["disk"] = disk.as_dict();
  return d;
}

// The parameter has been moved from, so the transmitter name is built from id_: "a1" gives
// "lld:a1". This needs id_ declared before transmitter_.
BaseLldAccessor::BaseLldAccessor(std::string id)
    : id_(std::move(id)), transmitter_("lld:" + id_) {}

}  // namespace orvek_drivers
