#pragma once
// The address table of one watched device: MAC text -> record with up to five IPv4 and five
// IPv6 addresses (newest first) and the record's DHCPv4 machine. Everything in it is guarded
// by the table's own mutex (the device mutex).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/snooper/address.h"
#include "pkg/snooper/clock.h"
#include "pkg/snooper/decoder.h"
#include "pkg/snooper/dhcp.h"

namespace pkg::snooper {

inline constexpr size_t kMaxAddressesPerFamily = 5;

struct HostInfo {
  std::vector<uint8_t> mac;
  std::vector<IpAddr> ip4;  // newest first
  std::vector<IpAddr> ip6;  // newest first
  DhcpMachine dhcp;
  int64_t seen = 0;
  WallTime last_seen{};
};

// Record operations; they run with the table's mutex held.
void AddAddress(HostInfo& h, const IpAddr& ip);
void DelAddress(HostInfo& h, const IpAddr& ip);
bool IsKnown(HostInfo& h, const IpAddr& ip, WallTime now);

// The record as its JSON document: mac, lease_left, last_seen, ip4, ip6 in this order.
nlohmann::ordered_json HostInfoJson(const HostInfo& h, WallTime now);
// The record's mac, ip4 and ip6 read from its JSON document; the other fields of h stay.
// Returns false (h unchanged) when the document does not hold a valid record.
bool HostInfoFromJson(const nlohmann::json& j, HostInfo& h, std::string* error);
// "\nmac: ...\n" followed by one "ip4-N: addr" / "ip6-N: addr" line per address.
std::string HostInfoString(const HostInfo& h);

class AddressTable {
 public:
  AddressTable(std::string device, const Clock& clock) : device_(std::move(device)), clock_(clock) {}

  // Learns from an analysed frame: OUI check, record lookup (created when absent), then either
  // the DHCPv4 machine or the address the frame teaches.
  void Learn(const ParsedLayers& p);

  enum class Lookup { kFound, kNotFound, kNotBound };
  // The record of a MAC key as JSON; kNotBound for a record without any address.
  Lookup RecordJson(const std::string& key, nlohmann::ordered_json* out) const;
  // Every record holding an address, in key order when sorted (else in table order).
  nlohmann::ordered_json RecordsJson(bool sorted) const;
  bool Delete(const std::string& key);
  void Reset();
  // Removes every record confirmed more than hold seconds before now, unless its DHCP lease is
  // still running.
  void Sweep(WallTime now, int64_t hold_seconds);

  bool empty() const;
  size_t size() const;
  // Test and debug access to one record under the mutex; false when absent.
  bool With(const std::string& key, const std::function<void(HostInfo&)>& fn);

 private:
  HostInfo& Get(Bytes mac, WallTime now);
  void LearnDhcp(HostInfo& h, const ParsedLayers& p, WallTime now);

  const std::string device_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, HostInfo> map_;
};

// Period of the expiry sweep: a fifth of the hold time, at least 30 seconds.
int64_t ExpiryPeriodSeconds(int64_t hold_seconds);

}  // namespace pkg::snooper
