/*
 * Turns the command line into a checked Config, or into the exit status with which the program
 * must stop. A default Config supplies the defaults of the text and number flags; the flag set
 * then parses the arguments, the host name and numbers are checked, and only after that are the
 * values copied into the result. The first bad value ends the work with its message and the usage.
 */
#include "pkg/portkeep/config.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "pkg/kit/flags.h"

namespace pkg::portkeep {

namespace {

// Takes the full 64-bit value, so it must run before the narrowing to int: 4294975301 is refused
// here, whereas a cast first would turn it into 8005.
bool isPort(std::int64_t v) { return v >= 1 && v <= 65535; }

}  // namespace

std::variant<Config, int> ParseConfig(const std::string& program, const std::vector<std::string>& args,
                                      std::ostream* out) {
  const Config d;
  pkg::kit::FlagSet fs(program);
  if (out != nullptr) fs.SetOutput(*out);
  auto* db = fs.String("db", d.DBpath, "controller database");
  auto* bridge = fs.String("bridge", d.BridgeIface, "bridge interface name");
  auto* nat = fs.String("nat", d.NATiface, "nat interface name");
  auto* prefix = fs.String("prefix", d.ChainPrefix, "iptables chain prefix");
  auto* controller = fs.String("controller", d.Address, "controller IP address");
  auto* controllerSocket = fs.String("controller-socket", d.ControllerSocket, "controller's internal unix socket");
  auto* snooper = fs.Int("snooper", d.SnooperPort, "snooper port");
  auto* dispatch = fs.Int("dispatch", d.DispatcherPort, "dispatcher port");
  auto* poll = fs.Int("poll", d.PollInterval.count(), "poll intervall");
  auto* level = fs.String("level", d.LogLevel, "log level debug,info,warn,error");
  // The on/off flags spell out false instead of reading `d`. Their values overwrite the Config
  // members below, so changing such a default in Config alone would have no effect.
  auto* json = fs.Bool("json", false, "non-pretty json logs");
  auto* serial = fs.Bool("serial", false, "handle serial devices");
  auto* vnc = fs.Bool("vnc", false, "handle VNC devices");
  auto* extralf = fs.Bool("extralf", false, "for console, send initial extra LF");
  auto* portmin = fs.Int("portmin", d.MinPort, "port minimum value");
  auto* portmax = fs.Int("portmax", d.MaxPort, "port maximum value");
  auto* nocolor = fs.Bool("nocolor", false, "no color in logs for non-json logs");
  auto* notime = fs.Bool("notime", false, "no timestamp in logs");

  const auto parsed = fs.Parse(args);
  if (!parsed.ok()) return parsed.exit_code();

  // Values that parse but that the daemon could never use are refused here, with the flag
  // parser's own wording, rather than failing every pass later.
  auto refuse = [&fs](const std::string& flag, const std::string& value, const std::string& why) {
    fs.Output() << "invalid value \"" << value << "\" for flag -" << flag << ": " << why << "\n";
    fs.Usage();
    fs.Output().flush();
    return 2;
  };
  // Joined into URLs as host ":" port: an IPv6 literal (no brackets), a port, user information
  // or a path would name another place than the one meant.
  const bool host_chars = std::all_of(controller->begin(), controller->end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
  // all_of is true for an empty string, so emptiness needs its own test.
  if (controller->empty() || !host_chars) {
    return refuse("controller", *controller, "want a host name or an IPv4 address");
  }
  for (auto [flag, value] : {std::pair{"snooper", *snooper}, std::pair{"dispatch", *dispatch},
                             std::pair{"portmin", *portmin}, std::pair{"portmax", *portmax}}) {
    if (!isPort(value)) return refuse(flag, std::to_string(value), "want a port number 1..65535");
  }
  // Zero passes; the upper end is 365 days, 31536000 seconds.
  if (*poll < 0 || *poll > 86400 * 365) {
    return refuse("poll", std::to_string(*poll), "want a number of seconds, 0 or more");
  }

  // Starts from the defaults again, so a member without a flag keeps its own: ControllerPort stays
  // 8001.
  Config c;
  c.DBpath = *db;
  c.BridgeIface = *bridge;
  c.NATiface = *nat;
  c.ChainPrefix = *prefix;
  c.Address = *controller;
  c.ControllerSocket = *controllerSocket;
  c.SnooperPort = static_cast<int>(*snooper);
  c.DispatcherPort = static_cast<int>(*dispatch);
  c.PollInterval = std::chrono::seconds(*poll);
  c.LogLevel = *level;
  c.LogJSON = *json;
  c.RunSerials = *serial;
  c.RunVNCs = *vnc;
  c.ExtraLF = *extralf;
  c.MinPort = static_cast<int>(*portmin);
  c.MaxPort = static_cast<int>(*portmax);
  c.NoLogColor = *nocolor;
  c.NoLogTime = *notime;
  return c;
}

}  // namespace pkg::portkeep
