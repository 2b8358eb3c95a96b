#pragma once
// fabricLink: a link between two ports, its state, counters, captures and condition, and the
// forwarding of its two directions.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/fabric/hooks.h"
#include "pkg/fabric/port.h"
#include "pkg/fabric/types.h"
#include "pkg/fabric/worker_pool.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::fabric {

class Fabric;

// The five counters, from the left port's point of view. Written by the forwarders, read and
// reset by handlers without the fabric mutex.
struct Stats {
  std::atomic<std::int64_t> readbytes{0}, readpackets{0}, writebytes{0}, writepackets{0}, drops{0};
};

class FabricLink {
 public:
  // newLink: an empty id becomes a fresh random UUID; with stamp, created and modified are now.
  FabricLink(std::string id, Fabric* fabric, bool stamp);
  ~FabricLink();
  FabricLink(const FabricLink&) = delete;
  FabricLink& operator=(const FabricLink&) = delete;

  const std::string& id() const { return id_; }

  // Under the fabric mutex.
  Error start();
  void stop();
  // Closes the left port, then the right one.
  void close();
  void resetStats();
  // Sets modified to now.
  void touch();

  bool running() const { return running_.load(); }
  nlohmann::ordered_json toJson() const;
  const Stats& stats() const { return stats_; }
  std::optional<JSONTime> modified() const;
  std::optional<JSONTime> created() const;
  std::string name() const;

  // Ports and name; replaced only under the fabric mutex on a stopped link.
  PortHandler* left() const { return left_.get(); }
  PortHandler* right() const { return right_.get(); }
  // Whether a start may wait for a port's peer; under the fabric mutex.
  bool waitsForPeer() const {
    return (left_ && left_->waitsForPeer()) || (right_ && right_->waitsForPeer());
  }
  void setContent(std::string name, std::unique_ptr<PortHandler> left,
                  std::unique_ptr<PortHandler> right, bool touch);
  struct Content {
    std::string name;
    std::unique_ptr<PortHandler> left, right;
  };
  Content takeContent();

  // Capture consumers (their own lock).
  void addConsumer(std::shared_ptr<CaptureConsumer> c);
  void removeConsumer(const CaptureConsumer* c);
  void stopPCAPs();
  std::size_t consumerCount() const { return consumerCount_.load(); }

  // The condition; set on a stopped link, used when forwarding starts, removed by stop.
  void setCondition(std::shared_ptr<LinkCondition> tc);
  std::shared_ptr<LinkCondition> condition() const;
  void removeCondition();

  Fabric* fabric() const { return fabric_; }

 private:
  // The flows of a running link: each direction read from its source port, or with a condition
  // the two ports read into the pair and the pair's two ends read towards the ports.
  std::vector<Flow> makeFlows(const std::shared_ptr<LinkCondition>& tc);
  void deliver(FrameBatch& batch, PortHandler* dst, bool leftToRight, WriteWait& wait);
  void sendToCondition(FrameBatch& batch, int sendFd, bool leftToRight);
  Error readCondition(int fd, FrameBatch& batch);

  const std::string id_;
  Fabric* const fabric_;

  mutable std::mutex stateMu_;  // name, ports' replacement, time stamps, condition
  std::string name_;
  std::unique_ptr<PortHandler> left_, right_;
  std::optional<JSONTime> created_, modified_;
  std::shared_ptr<LinkCondition> tc_;

  std::atomic<bool> running_{false};
  Stats stats_;
  // The ports the running flows read and write, [right to left, left to right][source,
  // destination]: set before the flows start, beside the counters every batch touches.
  PortHandler* flowPorts_[2][2] = {};

  std::mutex consumerMu_;
  std::vector<std::shared_ptr<CaptureConsumer>> consumers_;
  std::atomic<std::size_t> consumerCount_{0};

  // "packet dropped" per direction: a sender the port refuses may send as fast as it likes.
  pkg::kit::log::RateLimitedLine& dropLine(bool leftToRight) { return leftToRight ? dropLineLR_ : dropLineRL_; }
  pkg::kit::log::RateLimitedLine dropLineLR_{pkg::kit::log::Severity::kWarning};
  pkg::kit::log::RateLimitedLine dropLineRL_{pkg::kit::log::Severity::kWarning};

  int stopFd_ = -1;  // eventfd; readable once the link is told to stop
  std::unique_ptr<FlowGroup> flows_;  // carried by the fabric's workers while running
};

}  // namespace pkg::fabric
