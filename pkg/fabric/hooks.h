#pragma once
// Extension points that later parts of the fabric plug into: capture consumers of a link, the
// condition path of a link, the remote mux and the sysctl helper.
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace pkg::fabric {

// One capture of a link: takes a copy of every frame the link carries, before the destination
// port gets it.
class CaptureConsumer {
 public:
  virtual ~CaptureConsumer() = default;
  // Called by the forwarder with the link's consumer lock held, so it never blocks: a consumer
  // that cannot take the frame now drops it for itself alone (and counts that) and answers
  // false. The link forwards the frame whatever the answer.
  virtual bool write(std::span<const std::uint8_t> frame) = 0;
  // Ends the capture's writer.
  virtual void close() = 0;
};

// A link condition: a pair of devices whose queueing disciplines act on the link's frames. The
// left-to-right direction sends into end 1 and receives from end 0, right-to-left the other way.
class LinkCondition {
 public:
  virtual ~LinkCondition() = default;
  // A datagram descriptor bound to end 0 or 1 of the pair; -1 when it could not be opened.
  virtual int rawFd(int end) const = 0;
  // The condition record as it is answered.
  virtual nlohmann::ordered_json toJson() const = 0;
  // Takes the pair down and closes its descriptors; called after the forwarders have ended.
  virtual void remove() = 0;
};

// The marker put before every frame that crosses a condition pair.
inline constexpr std::uint8_t kMarkerHeader[14] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x10,
                                                   0x20, 0x30, 0x40, 0x50, 0x61, 0x65, 0x58};

// The fabric of another host reached over one UDP socket.
class RemoteMux {
 public:
  virtual ~RemoteMux() = default;
};

// Switches IPv6 off on the TAP devices the fabric creates.
class SysctlHelper {
 public:
  virtual ~SysctlHelper() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Asks for IPv6 to be switched off on the interface; never fails the caller.
  virtual void disableIPv6(const std::string& /*name*/) {}
  // True while names are sent.
  virtual bool enabled() const { return false; }
};

}  // namespace pkg::fabric
