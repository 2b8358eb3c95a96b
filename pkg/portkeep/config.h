#pragma once
// portkeep's settings, read once from the command line; nothing changes them afterwards.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

namespace pkg::portkeep {

struct Config {
  std::string DBpath = "/var/local/tavro2/config/controller.db";
  std::string BridgeIface = "bridge0";
  std::string NATiface = "virbr0";
  std::string ChainPrefix = "Quelm";
  // Joined to a port without brackets, so a host name or an IPv4 address. "localhost" resolves
  // to both loopback addresses; leasehound listens on the IPv6 one.
  std::string Address = "localhost";
  int ControllerPort = 8001;
  // The controller's internal unix socket, where its console directory answers a daemon beside
  // it (loopback TCP does not pass); empty: TCP to Address and ControllerPort.
  std::string ControllerSocket;
  int SnooperPort = 8005;
  int DispatcherPort = 8006;
  std::chrono::seconds PollInterval{60};
  bool RunSerials = false;
  bool RunVNCs = false;
  bool ExtraLF = false;
  int MinPort = 2000;
  int MaxPort = 7999;
  std::string LogLevel = "info";
  bool LogJSON = false;
  bool NoLogColor = false;
  bool NoLogTime = false;
};

// The settings, or the exit status when the program must end now: 0 after -h (the usage was
// printed), 2 after an unknown flag or a bad value (the error and the usage were printed to
// `out`, or to standard error when null).
std::variant<Config, int> ParseConfig(const std::string& program, const std::vector<std::string>& args,
                                      std::ostream* out = nullptr);

}  // namespace pkg::portkeep
