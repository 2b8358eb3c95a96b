/*
 * Maps console drivers to and from names, and to the libvirt URI, device and flags for a console.
 * Name lookup ignores case and turns an unknown name into kUndefined1 instead of failing. Every
 * driver except JEV and LXC gets the QEMU URI, undefined ones included.
 */
#include "pkg/ttyplex/mux_driver.h"

#include <cctype>

#include <fmt/format.h>

#include "pkg/ttyplex/libvirt_api.h"

namespace pkg::ttyplex {

std::string String(MuxDriver d) {
  switch (static_cast<int>(d)) {
    case 0: return "JEV";
    case 1: return "KVM";
    case 2: return "LXC";
    case 3: return "VNC";
    case 4: return "undefined1";
    default: return "undefined2";
  }
}

MuxDriver driverFromString(std::string_view name) {
  std::string up(name);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "JEV") return MuxDriver::kJEV;
  if (up == "KVM") return MuxDriver::kKVM;
  if (up == "LXC") return MuxDriver::kLXC;
  if (up == "VNC") return MuxDriver::kVNC;
  return MuxDriver::kUndefined1;
}

std::string_view driverURI(MuxDriver d) {
  return d == MuxDriver::kJEV || d == MuxDriver::kLXC ? kLxcURI : kQemuURI;
}

SerialDeviceInfo getSerialDeviceInfo(MuxDriver d, int line) {
  SerialDeviceInfo info;
  info.uri = std::string(driverURI(d));
  if (d == MuxDriver::kKVM) {
    info.device = fmt::format("serial{}", line);
    info.flags = kConsoleForce | kConsoleSafe;
  } else if (d == MuxDriver::kLXC) {
    info.device = "console0";
  }
  return info;
}

}  // namespace pkg::ttyplex
