#include "pkg/fabric/link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/fabric/fabric.h"
#include "pkg/fabric/link_document.h"
#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

std::string DirectionName(bool leftToRight) { return leftToRight ? "left to right" : "right to left"; }

// A port's setup error with the port it belongs to: "port setup failed: <cause> (left port
// PORT <udp:CFG <...>>)". The driver's own text stays first.
std::string PortError(const char* side, const PortHandler& port, const std::string& err) {
  return fmt::format("{} ({} port {})", err, side, port.String());
}

}  // namespace

FabricLink::FabricLink(std::string id, Fabric* fabric, bool stamp)
    : id_(id.empty() ? pkg::kit::NewUuidString() : std::move(id)), fabric_(fabric) {
  if (stamp) created_ = modified_ = Now();
}

FabricLink::~FabricLink() {
  // A link is stopped before it is dropped; this only guards against leaking its threads.
  if (running_.load()) stop();
}

std::optional<JSONTime> FabricLink::modified() const {
  std::lock_guard lk(stateMu_);
  return modified_;
}
std::optional<JSONTime> FabricLink::created() const {
  std::lock_guard lk(stateMu_);
  return created_;
}
std::string FabricLink::name() const {
  std::lock_guard lk(stateMu_);
  return name_;
}

nlohmann::ordered_json FabricLink::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::lock_guard lk(stateMu_);
  j["id"] = id_;
  j["name"] = name_;
  j["left"] = left_ ? left_->toJson() : nlohmann::ordered_json();
  j["right"] = right_ ? right_->toJson() : nlohmann::ordered_json();
  j["running"] = running_.load();
  j["created"] = FormatJSONTime(created_);
  j["modified"] = FormatJSONTime(modified_);
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["readbytes"] = stats_.readbytes.load(std::memory_order_relaxed);
  s["readpackets"] = stats_.readpackets.load(std::memory_order_relaxed);
  s["writebytes"] = stats_.writebytes.load(std::memory_order_relaxed);
  s["writepackets"] = stats_.writepackets.load(std::memory_order_relaxed);
  s["drops"] = stats_.drops.load(std::memory_order_relaxed);
  j["stats"] = std::move(s);
  return j;
}

void FabricLink::setContent(std::string name, std::unique_ptr<PortHandler> left,
                            std::unique_ptr<PortHandler> right, bool touch) {
  std::lock_guard lk(stateMu_);
  name_ = std::move(name);
  left_ = std::move(left);
  right_ = std::move(right);
  if (touch) modified_ = Now();
}

FabricLink::Content FabricLink::takeContent() {
  std::lock_guard lk(stateMu_);
  return Content{std::move(name_), std::move(left_), std::move(right_)};
}

void FabricLink::resetStats() {
  KLOG_V(3, "resetStats");
  stats_.readbytes = 0;
  stats_.readpackets = 0;
  stats_.writebytes = 0;
  stats_.writepackets = 0;
  stats_.drops = 0;
  std::lock_guard lk(stateMu_);
  modified_ = Now();
}

void FabricLink::touch() {
  std::lock_guard lk(stateMu_);
  modified_ = Now();
}

void FabricLink::close() {
  if (left_) left_->close();
  if (right_) right_->close();
}

Error FabricLink::start() {
  if (running_.load()) return std::nullopt;
  if (auto err = ValidateLink(left_.get(), right_.get())) return err;

  std::string seedL = id_, seedR = id_;
  if (seedL.size() > 8) {
    seedL[8] = 'l';
    seedR[8] = 'r';
  }
  // A start that fails releases what it set up: a port left bound would hold its socket or
  // device until the link is stopped or deleted, and refuse anyone else.
  auto failed = [this](std::string err) {
    close();
    return Error{std::move(err)};
  };
  KLOG_V(3, "setup left");
  if (auto err = left_->setup(seedL)) return failed(PortError("left", *left_, *err));
  KLOG_V(3, "setup right");
  if (auto err = right_->setup(seedR)) return failed(PortError("right", *right_, *err));

  KLOG_V(3, "Start: starting forwarding loop");
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return failed(fmt::format("stop descriptor: {}", std::strerror(errno)));
  try {
    flows_ = std::make_unique<FlowGroup>(stopFd_, makeFlows(condition()));
  } catch (const std::bad_alloc&) {
    ::close(stopFd_);
    stopFd_ = -1;
    return failed("cannot start forwarding: out of memory");
  }
  if (auto err = fabric_->workers().attach(*flows_)) {
    flows_.reset();
    ::close(stopFd_);
    stopFd_ = -1;
    return failed(*err);
  }
  running_ = true;
  std::lock_guard lk(stateMu_);
  modified_ = Now();
  return std::nullopt;
}

void FabricLink::stop() {
  KLOG_V(3, "stop");
  if (running_.load()) {
    // Signal, join, then close: no descriptor is closed while a forwarder may be inside it.
    KLOG_V(3, "stop: send close left");
    KLOG_V(3, "stop: send close right");
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    fabric_->workers().detach(*flows_);
    flows_.reset();
    ::close(stopFd_);
    stopFd_ = -1;
    running_ = false;
    // What the windows held back, so that the log accounts for every drop.
    dropLineLR_.Flush("packet dropped until the link stopped ");
    dropLineRL_.Flush("packet dropped until the link stopped ");
  }
  removeCondition();
  stopPCAPs();
  close();
  {
    std::lock_guard lk(stateMu_);
    modified_ = Now();
  }
  KLOG_V(3, "stop: stopped {}", id_);
}

void FabricLink::addConsumer(std::shared_ptr<CaptureConsumer> c) {
  std::lock_guard lk(consumerMu_);
  consumers_.push_back(std::move(c));
  consumerCount_ = consumers_.size();
}

void FabricLink::removeConsumer(const CaptureConsumer* c) {
  std::lock_guard lk(consumerMu_);
  std::erase_if(consumers_, [c](const auto& p) { return p.get() == c; });
  consumerCount_ = consumers_.size();
}

void FabricLink::stopPCAPs() {
  std::lock_guard lk(consumerMu_);
  for (auto& c : consumers_) c->close();
  consumers_.clear();
  consumerCount_ = 0;
}

void FabricLink::setCondition(std::shared_ptr<LinkCondition> tc) {
  std::lock_guard lk(stateMu_);
  tc_ = std::move(tc);
}

std::shared_ptr<LinkCondition> FabricLink::condition() const {
  std::lock_guard lk(stateMu_);
  return tc_;
}

void FabricLink::removeCondition() {
  std::shared_ptr<LinkCondition> tc;
  {
    std::lock_guard lk(stateMu_);
    tc = std::move(tc_);
  }
  if (tc) tc->remove();
}

// Hands every frame of the batch to the captures, counts it, then writes the batch to the
// destination port. Frame order is the order of the reads.
void FabricLink::deliver(FrameBatch& batch, PortHandler* dst, bool leftToRight, WriteWait& wait) {
  std::int64_t frames = 0, bytes = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i]) {
      dropLine(leftToRight)("{}", kPacketDropped);
      stats_.drops.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (batch.len[i] == 0) continue;
    KLOG_V(4, "packet reader frame of len {} read", batch.len[i]);
    ++frames;
    bytes += batch.len[i];
  }
  if (frames == 0) return;
  if (consumerCount_.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lk(consumerMu_);
    for (std::size_t i = 0; i < batch.count; ++i) {
      if (batch.dropped[i] || batch.len[i] == 0) continue;
      for (auto& c : consumers_) (void)c->write(batch.view(i));
    }
  }
  if (leftToRight) {
    stats_.readbytes.fetch_add(bytes, std::memory_order_relaxed);
    stats_.readpackets.fetch_add(frames, std::memory_order_relaxed);
  } else {
    stats_.writebytes.fetch_add(bytes, std::memory_order_relaxed);
    stats_.writepackets.fetch_add(frames, std::memory_order_relaxed);
  }
  batch.unwritten = 0;
  dst->writeBatch(batch, wait.arm());
  for (std::size_t i = 0; i < batch.unwritten; ++i) {
    dropLine(leftToRight)("{}", kPacketDropped);
    stats_.drops.fetch_add(1, std::memory_order_relaxed);
  }
}

// Reads frames that came back out of the condition pair: frames without the marker header are
// the host's own traffic on the pair and are skipped; the rest lose the header.
Error FabricLink::readCondition(int fd, FrameBatch& batch) {
  if (Error err = batch.receive(fd, false)) return err;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::uint32_t len = batch.len[i];
    const std::uint8_t* f = batch.slot(i);
    if (len >= 15 && std::memcmp(f, kMarkerHeader, sizeof kMarkerHeader) != 0) {
      KLOG_V(4, "host gen packet {}\n{}", len, pkg::kit::HexDump(std::span<const std::uint8_t>(f, len)));
      batch.len[i] = 0;
      continue;
    }
    if (len <= sizeof kMarkerHeader) {
      batch.len[i] = 0;
      continue;
    }
    batch.skip[i] = sizeof kMarkerHeader;
    batch.len[i] = len - static_cast<std::uint32_t>(sizeof kMarkerHeader);
  }
  return std::nullopt;
}

std::vector<Flow> FabricLink::makeFlows(const std::shared_ptr<LinkCondition>& tc) {
  if (tc) KLOG_V(3, "tc: {}", tc->toJson().dump());
  auto ended = [this](const char* what, bool leftToRight) {
    return [this, what, leftToRight](const std::string& err) {
      KLOG_V(3, "packet reader error {}", err);
      // Visible whatever the verbosity: this direction carries nothing until the link restarts.
      log::Error("link {}: {} {} ended on read error: {}", id_, what, DirectionName(leftToRight), err);
    };
  };
  std::vector<Flow> flows;
  for (bool lr : {true, false}) {
    PortHandler* src = lr ? left_.get() : right_.get();
    PortHandler* dst = lr ? right_.get() : left_.get();
    flowPorts_[lr][0] = src;
    flowPorts_[lr][1] = dst;
    Flow f;
    f.lane = lr ? 0 : 1;
    if (!tc) {
      f.fd = src->pollFd();
      // Small enough to sit inside the function object: a worker carrying thousands of links
      // then follows no pointer of its own to reach a flow's step.
      f.step = [this, lr](FrameBatch& batch, WriteWait& wait) -> Error {
        if (Error err = flowPorts_[lr][0]->readBatch(batch)) return err;
        deliver(batch, flowPorts_[lr][1], lr, wait);
        return std::nullopt;
      };
      f.ended = ended("forwarding", lr);
      flows.push_back(std::move(f));
      continue;
    }
    // The port's frames go into the pair, marked ...
    Flow in;
    in.lane = f.lane;
    in.fd = src->pollFd();
    in.headroom = sizeof kMarkerHeader;
    const int sendFd = tc->rawFd(lr ? 1 : 0);
    in.step = [this, src, sendFd, lr](FrameBatch& batch, WriteWait&) -> Error {
      if (Error err = src->readBatch(batch)) return err;
      sendToCondition(batch, sendFd, lr);
      return std::nullopt;
    };
    in.ended = ended("condition writer", lr);
    flows.push_back(std::move(in));
    // ... and come out of the pair's other end towards the destination.
    f.fd = tc->rawFd(lr ? 0 : 1);
    f.step = [this, tc, fd = f.fd, dst, lr](FrameBatch& batch, WriteWait& wait) -> Error {
      if (Error err = readCondition(fd, batch)) return err;
      deliver(batch, dst, lr, wait);
      return std::nullopt;
    };
    f.ended = ended("forwarding", lr);
    flows.push_back(std::move(f));
  }
  return flows;
}

// Sends each frame of the batch, behind the marker header, into the condition pair.
void FabricLink::sendToCondition(FrameBatch& batch, int sendFd, bool leftToRight) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i]) {
      dropLine(leftToRight)("{}", kPacketDropped);
      stats_.drops.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (batch.len[i] == 0) continue;
    std::uint8_t* base = batch.slot(i) - sizeof kMarkerHeader;
    std::memcpy(base, kMarkerHeader, sizeof kMarkerHeader);
    KLOG_V(3, "read veth packet of len {}", batch.len[i]);
    batch.txiov[n] = {base, batch.len[i] + sizeof kMarkerHeader};
    batch.tx[n].msg_hdr = msghdr{};
    batch.tx[n].msg_hdr.msg_iov = &batch.txiov[n];
    batch.tx[n].msg_hdr.msg_iovlen = 1;
    ++n;
  }
  // A frame the pair refuses (its socket full, its queue dropping) is lost as on a wire, but
  // counted and logged like any other refused frame; the rest of the batch is still offered.
  std::size_t off = 0;
  while (off < n) {
    int sent = ::sendmmsg(sendFd, batch.tx.data() + off, static_cast<unsigned>(n - off), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      off += static_cast<std::size_t>(sent);
      continue;
    }
    dropLine(leftToRight)("{}", kPacketDropped);
    stats_.drops.fetch_add(1, std::memory_order_relaxed);
    ++off;
  }
}

}  // namespace pkg::fabric
