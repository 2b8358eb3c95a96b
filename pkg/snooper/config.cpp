/*
 * Builds the learner's settings from a YAML file and the OUI environment variable, writes them out
 * as YAML or JSON, and turns OUI texts into a capture filter. ReadConfig passes the file's text to
 * ParseConfig, falls back to the defaults if reading or parsing fails, and then adds the OUI of
 * the environment. OUI texts are stored undecoded; DecodeOuis turns them into bytes, passing over
 * those it can't read, and BuildFilter works on such bytes.
 */
#include "pkg/snooper/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "pkg/kit/log.h"

namespace pkg::snooper {

namespace log = pkg::kit::log;

namespace {

template <class T>
T Scalar(const YAML::Node& n, const char* key) {
  // A list or mapping in place of a single value is refused here; ParseConfig catches this
  // exception like the one below.
  if (!n.IsScalar()) throw YAML::TypedBadConversion<T>(n.Mark());
  try {
    return n.as<T>();
  } catch (const YAML::Exception&) {
    // Marks count lines from 0, so 1 is added for the line number an editor shows.
    throw std::runtime_error(fmt::format("line {}: cannot read {} '{}' as {}", n.Mark().line + 1, key,
                                         n.Scalar(), std::is_integral_v<T> ? "an integer" : "text"));
  }
}

std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives, so it is tried again. Any other
      // error gives up what was read so far, so half a file is never parsed.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<SnooperConfig> ParseConfig(const std::string& text, std::string* error) {
  try {
    YAML::Node root = YAML::Load(text);
    // A file states what it changes: every key it leaves out keeps its default.
    SnooperConfig c;
    // An empty file, or one of comments only, loads as null and means all defaults.
    if (root.IsNull()) return c;
    if (!root.IsMap()) throw std::runtime_error("the configuration is not a mapping");
    if (auto n = root["max_pps"]; n && !n.IsNull()) c.max_pps = Scalar<int64_t>(n, "max_pps");
    if (auto n = root["hold_time"]; n && !n.IsNull()) c.hold_time = Scalar<int64_t>(n, "hold_time");
    if (auto n = root["filter_oui"]; n && n.IsNull()) {
      c.filter_oui.reset();  // stated as null: no OUI list at all
    } else if (n) {
      if (!n.IsSequence()) throw std::runtime_error("filter_oui is not a list");
      std::vector<std::string> list;
      for (const auto& e : n) {
        if (e.IsNull()) {
          // A null entry becomes an empty text, which DecodeOuis later skips with a warning
          // because it has fewer than six digits.
          list.emplace_back();
          continue;
        }
        list.push_back(Scalar<std::string>(e, "filter_oui"));
      }
      c.filter_oui = std::move(list);
    }
    if (auto s = root["service"]; s && !s.IsNull()) {
      if (!s.IsMap()) throw std::runtime_error("service is not a mapping");
      if (auto n = s["bind"]; n && !n.IsNull()) c.service.bind = Scalar<std::string>(n, "bind");
      if (auto n = s["port"]; n && !n.IsNull()) c.service.port = Scalar<int64_t>(n, "port");
    }
    return c;
  } catch (const std::exception& e) {
    // c is dropped as a whole, so one bad value also discards the good ones read before it.
    if (error) *error = e.what();
    return std::nullopt;
  }
}

SnooperConfig ReadConfig(const std::string& path) {
  SnooperConfig c;
  std::optional<std::string> text = ReadFile(path);
  if (!text) {
    log::Warning("can't read configuration file '{}', using defaults", path);
  } else {
    std::string err;
    if (auto parsed = ParseConfig(*text, &err)) {
      c = std::move(*parsed);
    } else {
      log::Error("can't parse configuration file {}: {}, using defaults", path, err);
    }
  }
  // The variable counts even when the file was missing or broken. Its whole value is one entry,
  // added to the file's list and not put in its place.
  if (const char* env = std::getenv("OUI"); env && *env) {
    if (!c.filter_oui) c.filter_oui.emplace();
    bool present = false;
    // Entries are compared as text, so 52:54:00 and 525400 both stay in the list.
    for (const auto& o : *c.filter_oui) present = present || o == env;
    if (!present) c.filter_oui->push_back(env);
  }
  if (log::V(2)) {
    log::Warning("configuration:");
    log::Warning("###");
    std::istringstream lines(ConfigYaml(c));
    for (std::string line; std::getline(lines, line);) log::Warning("{}", line);
    log::Warning("###");
  }
  return c;
}

std::string ListenAddress(const ApiService& service) {
  const std::string& host = service.bind;
  // The colons of an IPv6 host would run into the port, so it is bracketed: ::1 with port 8080
  // gives [::1]:8080. A host already in brackets is left alone, and an empty one gives :8080.
  if (!host.empty() && host.find(':') != std::string::npos && host.front() != '[')
    return fmt::format("[{}]:{}", host, service.port);
  return fmt::format("{}:{}", host, service.port);
}

std::string ConfigYaml(const SnooperConfig& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "max_pps" << YAML::Value << c.max_pps;
  out << YAML::Key << "hold_time" << YAML::Value << c.hold_time;
  out << YAML::Key << "filter_oui" << YAML::Value;
  if (c.filter_oui) {
    out << YAML::BeginSeq;
    // Quoted, because a YAML reader could take bare digits such as 525400 for a number.
    for (const auto& o : *c.filter_oui) out << YAML::DoubleQuoted << o;
    out << YAML::EndSeq;
  } else {
    out << YAML::Null;
  }
  out << YAML::Key << "service" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "bind" << YAML::Value << YAML::DoubleQuoted << c.service.bind;
  out << YAML::Key << "port" << YAML::Value << c.service.port;
  out << YAML::EndMap << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

nlohmann::ordered_json ConfigJson(const SnooperConfig& c) {
  nlohmann::ordered_json j;
  j["max_pps"] = c.max_pps;
  j["hold_time"] = c.hold_time;
  // No list gives null and an empty list gives [], so the two stay distinct for the client.
  j["filter_oui"] = c.filter_oui ? nlohmann::ordered_json(*c.filter_oui) : nlohmann::ordered_json(nullptr);
  j["service"] = {{"bind", c.service.bind}, {"port", c.service.port}};
  return j;
}

std::optional<Oui> GetOuiBytes(const std::string& text, std::string* error) {
  // A local text is used so that the warning has its reason even when the caller passes no error.
  std::string err;
  auto oui = DecodeOui(text, &err);
  if (!oui) {
    log::Warning("Can't decode filter OUI {}: {}", text, err);
    if (error) *error = err;
  }
  return oui;
}

std::vector<Oui> DecodeOuis(const std::vector<std::string>& texts) {
  std::vector<Oui> out;
  for (const auto& t : texts) {
    if (auto o = GetOuiBytes(t, nullptr)) out.push_back(*o);
  }
  return out;
}

std::string BuildFilter(const std::vector<Oui>& ouis) {
  // Without OUIs there is no source to test, so neighbour discovery, ARP and DHCP pass from any
  // MAC.
  if (ouis.empty()) return "icmp6 or arp or udp port 67";
  std::string terms;
  for (const Oui& o : ouis) {
    if (!terms.empty()) terms += " or ";
    // The source MAC starts at byte 6 of the Ethernet header. A filter can load 1, 2 or 4 bytes
    // but not 3, so the OUI is split: 52:54:00 becomes 0x5254 at offset 6 and 0x00 at offset 8.
    terms += fmt::format("(ether[6:2] == 0x{:02x}{:02x} and ether[8:1] == 0x{:02x})", o[0], o[1], o[2]);
  }
  // In a pcap filter, "and" and "or" rank equally and group from the left, so the OUI test covers
  // only icmp6 and arp. DHCP passes from any source, as a relayed message carries the relay's MAC
  // in the Ethernet header.
  return fmt::format("({}) and (icmp6 or arp) or udp port 67", terms);
}

}  // namespace pkg::snooper
