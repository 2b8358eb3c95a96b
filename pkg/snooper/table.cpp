/*
 * Learns which IP addresses belong to which MAC address and reports them as JSON. A parsed frame
 * passes the OUI check, finds or creates its record, and then either drives the record's DHCP
 * machine or teaches one address directly. Both ways add through the same routine, which keeps
 * each family's list short with the newest first. The sweep decides by last_seen, refreshed when a
 * known address shows up again, and by the DHCP lease. The free functions take no lock themselves;
 * the table's methods hold mu_ around them.
 */
#include "pkg/snooper/table.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/snooper/analysis.h"

namespace pkg::snooper {

namespace log = pkg::kit::log;
using nlohmann::ordered_json;

namespace {

// An IPv4-mapped IPv6 address counts as IPv4 and lands in ip4. Null means a length of neither
// family, which the callers log and ignore.
std::vector<IpAddr>* ListFor(HostInfo& h, const IpAddr& ip) {
  switch (FamilyOf(ip)) {
    case Family::kV4: return &h.ip4;
    case Family::kV6: return &h.ip6;
    case Family::kNone: break;
  }
  return nullptr;
}

int64_t Seconds(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();  // truncates toward zero
}

}  // namespace

void AddAddress(HostInfo& h, const IpAddr& ip) {
  KLOG_V(1, "add address: {}/{} (seen: {})", MacText(h.mac), IpText(ip), h.seen);
  std::vector<IpAddr>* list = ListFor(h, ip);
  if (!list) {
    log::Error("unknown IP length:{}", int{ip.len});
    return;
  }
  if (std::find(list->begin(), list->end(), ip) != list->end()) {
    KLOG_V(1, "add address: {} already known", IpText(ip));
    return;
  }
  // A full list drops its last entry, the one added longest ago: with a, b, c, d, e held, adding f
  // leaves f, a, b, c, d. Seeing a known address again does not move it forward.
  if (list->size() >= kMaxAddressesPerFamily) list->pop_back();
  list->insert(list->begin(), ip);
  h.seen = 1;
}

void DelAddress(HostInfo& h, const IpAddr& ip) {
  KLOG_V(1, "delete address: {}/{} (changes: {})", MacText(h.mac), IpText(ip), h.seen);
  std::vector<IpAddr>* list = ListFor(h, ip);
  if (!list) {
    log::Error("unknown IP length:{}", int{ip.len});
    return;
  }
  if (auto it = std::find(list->begin(), list->end(), ip); it != list->end()) list->erase(it);
  ++h.seen;
}

// Not a pure query: a hit sets last_seen, which restarts the hold time Sweep measures.
bool IsKnown(HostInfo& h, const IpAddr& ip, WallTime now) {
  const std::vector<IpAddr>& list = FamilyOf(ip) == Family::kV4 ? h.ip4 : h.ip6;
  const bool found = std::find(list.begin(), list.end(), ip) != list.end();
  if (found) h.last_seen = now;
  KLOG_V(4, "ask {}, found: {}", IpText(ip), found ? "true" : "false");
  return found;
}

ordered_json HostInfoJson(const HostInfo& h, WallTime now) {
  ordered_json j;
  j["mac"] = MacText(h.mac);
  // Whole seconds, fraction dropped: 90.9 seconds left reads as 90. A record without a lease
  // reports 0.
  j["lease_left"] = h.dhcp.HoldsLease() ? Seconds(h.dhcp.lease_expires - now) : int64_t{0};
  j["last_seen"] = Seconds(now - h.last_seen);
  ordered_json ip4 = ordered_json::array(), ip6 = ordered_json::array();
  for (const IpAddr& a : h.ip4) ip4.push_back(IpText(a));
  for (const IpAddr& a : h.ip6) ip6.push_back(IpText(a));
  j["ip4"] = std::move(ip4);
  j["ip6"] = std::move(ip6);
  return j;
}

bool HostInfoFromJson(const nlohmann::json& j, HostInfo& h, std::string* error) {
  auto fail = [&](std::string e) {
    if (error) *error = std::move(e);
    return false;
  };
  if (!j.is_object()) return fail("address record is not an object");
  HostInfo next = h;
  if (auto it = j.find("mac"); it != j.end()) {
    if (!it->is_string()) return fail("mac is not a string");
    auto mac = ParseMac(it->get<std::string>());
    if (!mac) return fail("invalid MAC address " + it->get<std::string>());
    next.mac = *mac;
  }
  for (const char* key : {"ip4", "ip6"}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    // The third character of the key tells the lists apart. A key that is present replaces its
    // whole list, null empties it, and an absent key leaves it as it was.
    std::vector<IpAddr>& list = key[2] == '4' ? next.ip4 : next.ip6;
    list.clear();
    if (it->is_null()) continue;
    if (!it->is_array()) return fail(std::string(key) + " is not an array");
    for (const auto& v : *it) {
      if (!v.is_string()) return fail(std::string(key) + " holds a value that is not a string");
      auto ip = IpAddr::Parse(v.get<std::string>());
      if (!ip) return fail("invalid IP address " + v.get<std::string>());
      list.push_back(*ip);
    }
  }
  h = std::move(next);
  return true;
}

std::string HostInfoString(const HostInfo& h) {
  std::string s = fmt::format("\nmac: {}\n", MacText(h.mac));
  for (size_t i = 0; i < h.ip4.size(); ++i) s += fmt::format("ip4-{}: {}\n", i, IpText(h.ip4[i]));
  for (size_t i = 0; i < h.ip6.size(); ++i) s += fmt::format("ip6-{}: {}\n", i, IpText(h.ip6[i]));
  return s;
}

// Needs mu_ held, and the reference is good only while it is: growth of the map does not move
// records, but an erase by another thread can destroy them.
HostInfo& AddressTable::Get(Bytes mac, WallTime now) {
  std::string key = MacText(mac);
  auto it = map_.find(key);
  if (it != map_.end()) return it->second;
  KLOG_V(2, "newHostInfo");
  HostInfo h;
  h.mac.assign(mac.begin(), mac.end());
  h.last_seen = now;
  return map_.emplace(std::move(key), std::move(h)).first->second;
}

void AddressTable::Learn(const ParsedLayers& p) {
  if (!p.found) return;
  if (p.check_oui && !OuiMatches(p.mac, p.ouis)) {
    KLOG_V(4, "Not our OUI, ignoring: {}", MacText(p.mac));
    return;
  }
  const WallTime now = clock_.Now();
  std::lock_guard lock(mu_);
  HostInfo& h = Get(p.mac, now);
  // A DHCP frame teaches only through the machine; its own source address is not learnt.
  if (p.dhcp) {
    LearnDhcp(h, p, now);
    return;
  }
  // The record exists by now even if the address is refused, which is one way a record without
  // addresses comes about and RecordJson answers kNotBound.
  if (!Ownable(p.ip)) return;
  const IpAddr ip = IpAddr::From(p.ip);
  KLOG_V(4, "Static block");
  if (IsKnown(h, ip, now)) {
    ++h.seen;
    KLOG_V(1, "Address: {}/{}, seen: {})", MacText(h.mac), IpText(ip), h.seen);
    return;
  }
  KLOG_V(4, "Static block, not known");
  if (FamilyOf(ip) == Family::kV4) KLOG_V(4, "Static block, IPv4");
  AddAddress(h, ip);
}

void AddressTable::LearnDhcp(HostInfo& h, const ParsedLayers& p, WallTime now) {
  DhcpMachine& m = h.dhcp;
  const DhcpState before = m.state;
  KLOG_V(4, "DHCPv4 handling {}", DhcpStateName(before));
  GotoNextState(m, p.ip4.dst, p.dhcp4, now);
  if (m.state == DhcpState::kBound && !m.address_added) {
    KLOG_V(4, "DHCPv4 bound/add {} -- {}", MacText(h.mac), IpText(p.dhcp4.your_ip));
    m.address_added = true;
    // Remembered because the message that later ends the binding need not carry the address to
    // remove.
    m.bound_address = IpAddr::From(p.dhcp4.your_ip);
    AddAddress(h, m.bound_address);
    return;
  }
  if (m.state != before) {
    KLOG_V(4, "DHCPv4 state transition to {}", DhcpStateName(m.state));
    if (before == DhcpState::kBound && m.state == DhcpState::kInitial && m.address_added) {
      DelAddress(h, m.bound_address);
    }
  }
}

AddressTable::Lookup AddressTable::RecordJson(const std::string& key, ordered_json* out) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return Lookup::kNotFound;
  if (it->second.ip4.empty() && it->second.ip6.empty()) return Lookup::kNotBound;
  *out = HostInfoJson(it->second, clock_.Now());
  return Lookup::kFound;
}

ordered_json AddressTable::RecordsJson(bool sorted) const {
  ordered_json out = ordered_json::array();
  std::lock_guard lock(mu_);
  std::vector<const std::pair<const std::string, HostInfo>*> entries;
  entries.reserve(map_.size());
  // Sorting pointers avoids copying records; they stay valid because mu_ is held to the end.
  for (const auto& e : map_) entries.push_back(&e);
  if (sorted) std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  const WallTime now = clock_.Now();
  for (const auto* e : entries) {
    if (e->second.ip4.empty() && e->second.ip6.empty()) continue;
    out.push_back(HostInfoJson(e->second, now));
  }
  return out;
}

bool AddressTable::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  return map_.erase(key) > 0;
}

void AddressTable::Reset() {
  log::Info("Resetting address map for device {}", device_);
  std::lock_guard lock(mu_);
  map_.clear();
}

// The cap of 2^32 seconds is about 4.3e18 nanoseconds, below the 9.2e18 that a signed 64-bit count
// can hold.
void AddressTable::Sweep(WallTime now, int64_t hold_seconds) {
  // Beyond 2^32 seconds nothing ever expires; the cap keeps the nanosecond arithmetic in range.
  const auto hold = std::chrono::seconds(std::min<int64_t>(hold_seconds, int64_t{1} << 32));
  std::lock_guard lock(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    const HostInfo& h = it->second;
    // The limit itself still counts as fresh: with a hold of 300 seconds a record last confirmed
    // 300 seconds ago stays and one of 301 goes, unless a lease is running.
    if (now - h.last_seen > hold) {
      if (h.dhcp.HoldsLease() && h.dhcp.lease_expires > now) {
        KLOG_V(5, "DHCP lease for {} still valid", it->first);
      } else {
        KLOG_V(4, "Expired entry {}, deleting", it->first);
        it = map_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

bool AddressTable::empty() const {
  std::lock_guard lock(mu_);
  return map_.empty();
}

size_t AddressTable::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

// fn runs under the mutex, which is not recursive: calling back into the table from it would
// deadlock.
bool AddressTable::With(const std::string& key, const std::function<void(HostInfo&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  fn(it->second);
  return true;
}

// Integer division, then the floor: 600 gives 120, while 100 gives 20 and is raised to 30.
int64_t ExpiryPeriodSeconds(int64_t hold_seconds) { return std::max<int64_t>(hold_seconds / 5, 30); }

}  // namespace pkg::snooper
