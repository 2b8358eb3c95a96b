#pragma once
// Link conditions: the condition record, the netlink requests that build a condition pair with
// its HTB and netem queueing disciplines, and the condition a link forwards through.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "pkg/fabric/api.h"
#include "pkg/fabric/fabric.h"
#include "pkg/fabric/hooks.h"
#include "pkg/fabric/types.h"

struct nl_msg;
struct nl_sock;

namespace pkg::fabric {

// trafficControl: every key optional, a missing one is 0.
struct TrafficControl {
  std::uint64_t bandwidth = 0;  // kbit/s; 0 = 10 Gbit/s
  std::uint32_t latency = 0;    // ms
  float delayCorr = 0;
  std::uint32_t limit = 0;  // packets; 0 = 1000
  float loss = 0, lossCorr = 0;
  std::uint32_t gap = 0;
  float duplicate = 0, duplicateCorr = 0;
  std::uint32_t jitter = 0;  // ms
  float reorderProb = 0, reorderCorr = 0;
  float corruptProb = 0, corruptCorr = 0;

  // From a document that passed the schema; keys that are not condition keys are ignored.
  static TrafficControl FromJson(const nlohmann::json& doc);
  // All 14 keys, in their order.
  nlohmann::ordered_json toJson() const;
};

// The kernel scheduler's clock, from /proc/net/psched: microseconds to ticks.
double TicksPerMicrosecond();
// A percentage as the netem 32-bit fraction; 100 is 4294967295.
std::uint32_t PercentToFraction(float percent);
// HTB class rate in bytes per second for the condition.
std::uint64_t HtbRateBytes(const TrafficControl& tc);

// The device names of a link's condition pair: "tc" + the first 11 characters of the id.
std::string ConditionDeviceName(const std::string& linkId, int end);

// Builds the netem 100: request under 10:10 of the device; the caller frees it (nlmsg_free).
nl_msg* BuildNetemRequest(int ifindex, const TrafficControl& tc, double ticksPerUs);
// Builds the HTB qdisc 10: and the class requests (10:1 at 10 Gbit/s, 10:10 at the rate).
struct HtbRequests {
  nl_msg* qdisc = nullptr;
  nl_msg* parentClass = nullptr;
  nl_msg* rateClass = nullptr;
  ~HtbRequests();
};
Error BuildHtbRequests(int ifindex, const TrafficControl& tc, HtbRequests& out);

// The queueing disciplines of one end of the pair. The real stage adds HTB and netem; a kernel
// without netem (or a test) uses one that stops after HTB.
class QdiscStage {
 public:
  virtual ~QdiscStage() = default;
  // attachQDisc: clears the device's queueing disciplines and classes, then adds the new ones;
  // the error names the first step that failed.
  virtual Error attach(nl_sock* sock, int ifindex, const std::string& device, const TrafficControl& tc);
  // Adds netem 100: under 10:10.
  virtual Error addNetem(nl_sock* sock, int ifindex, const TrafficControl& tc);
};
// A stage that installs HTB only (netem is left out).
class HtbOnlyStage : public QdiscStage {
 public:
  Error addNetem(nl_sock*, int, const TrafficControl&) override { return std::nullopt; }
};

// The stage the daemon uses: FABRIC_QDISC_STAGE=htb-only leaves netem out (a kernel without
// it); =fail-after-htb fails every netem step, for the partial-build test of the daemon.
std::unique_ptr<QdiscStage> NewQdiscStage();

// One link's condition: the pair, its queueing disciplines and the two raw sockets.
class Condition : public LinkCondition {
 public:
  // insertTC: builds what it can; a condition built only in part is taken down again and the
  // error says what failed. Links that hold a pair of their own are passed as busy, so that a
  // leftover pair of a killed daemon can be told from a pair in use.
  static std::shared_ptr<Condition> Insert(const std::string& linkId, const TrafficControl& tc, QdiscStage& stage,
                                           const std::vector<std::string>& busyDevices, Error& err);
  ~Condition() override;

  int rawFd(int end) const override { return end == 0 ? raw_[0] : raw_[1]; }
  nlohmann::ordered_json toJson() const override { return tc_.toJson(); }
  // removeTC: deletes the pair (both ends go) and closes the sockets; only what exists.
  void remove() override;
  const TrafficControl& record() const { return tc_; }
  std::string deviceName(int end) const { return names_[end]; }

 private:
  Condition() = default;
  TrafficControl tc_;
  std::string names_[2];
  bool created_ = false;
  int raw_[2] = {-1, -1};
};

// The /api/tc operations over one fabric.
class Conditions {
 public:
  explicit Conditions(Fabric& f, std::unique_ptr<QdiscStage> stage = std::make_unique<QdiscStage>())
      : f_(f), stage_(std::move(stage)) {}

  Reply Configure(const std::string& linkId, std::string_view body);
  Reply State(const std::string& linkId);
  Reply Remove(const std::string& linkId);

 private:
  // The pairs of conditions still alive, except the given link's; the caller holds the fabric
  // mutex.
  std::vector<std::string> busyDevices(const std::string& except);

  Fabric& f_;
  std::unique_ptr<QdiscStage> stage_;
  std::map<std::string, std::weak_ptr<Condition>> made_;  // link id -> condition; under the fabric mutex
};

}  // namespace pkg::fabric
