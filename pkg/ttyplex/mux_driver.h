#pragma once
// Device kinds of the console registry and what each means on the libvirt side.
#include <cstdint>
#include <string>
#include <string_view>

namespace pkg::ttyplex {

enum class MuxDriver : int { kJEV = 0, kKVM = 1, kLXC = 2, kVNC = 3, kUndefined1 = 4 };

inline constexpr std::string_view kQemuURI = "qemu:///system";
inline constexpr std::string_view kLxcURI = "lxc:///";

// "JEV", "KVM", "LXC", "VNC", "undefined1"; any value outside the enumerators: "undefined2".
std::string String(MuxDriver d);
// Upper-cases the name; unknown names (any length, empty) give kUndefined1.
MuxDriver driverFromString(std::string_view name);
// The connection serving the kind: LXC and JEV on kLxcURI, everything else on kQemuURI.
std::string_view driverURI(MuxDriver d);
// Serial consoles (the kinds this registry connects): KVM and LXC.
inline bool isSerial(MuxDriver d) { return d == MuxDriver::kKVM || d == MuxDriver::kLXC; }

struct SerialDeviceInfo {
  std::string device;  // empty: the kind has no console device
  std::string uri;
  unsigned flags = 0;
};
SerialDeviceInfo getSerialDeviceInfo(MuxDriver d, int line);

}  // namespace pkg::ttyplex
