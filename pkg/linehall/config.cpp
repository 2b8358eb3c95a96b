/*
 * Builds linehall's settings by laying the values of a YAML file over a set of defaults, which
 * RunDefaults can prepare from the program's own location. ParseConfig fills a copy and returns it
 * only when the whole text decodes, so a bad file never leaves a half-applied configuration. In
 * readConfig an unreadable file falls back to the defaults, while one that does not decode yields
 * nothing. ControllerHost stands apart and only takes URLs to pieces.
 */
#include "pkg/linehall/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "pkg/kit/log.h"

namespace linehall {

namespace log = pkg::kit::log;

namespace {

// A configuration file is a few lines; anything this large is not one.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

std::optional<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size test comes before the end-of-file test, so a file that passes the limit with its
    // last block is refused too.
    if (n < 0 || out.size() > kMaxConfigBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// An absent or null key leaves the default in place. Failures leave as runtime_error naming the
// key, and ParseConfig turns them into its error text.
template <class T>
void Take(const YAML::Node& section, const char* key, T& into) {
  const YAML::Node n = section[key];
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) throw std::runtime_error(std::string(key) + " is not a scalar");
  try {
    into = n.as<T>();
  } catch (const YAML::Exception&) {
    throw std::runtime_error("cannot decode " + YAML::Dump(n) + " as the value of " + key);
  }
}

// An absent or null section is returned as it is, so callers still have to test IsMap before
// reading keys from it.
YAML::Node Section(const YAML::Node& root, const char* key) {
  const YAML::Node n = root[key];
  if (n && !n.IsNull() && !n.IsMap()) throw std::runtime_error(std::string(key) + " is not a mapping");
  return n;
}

}  // namespace

std::optional<configuration> ParseConfig(const std::string& text, std::string& error,
                                         const configuration& defaults) {
  configuration c = defaults;
  try {
    const YAML::Node root = YAML::Load(text);
    // An empty file is valid and means the defaults.
    if (!root || root.IsNull()) return c;
    if (!root.IsMap()) throw std::runtime_error("the configuration is not a mapping");
    if (const YAML::Node s = Section(root, "controller"); s && s.IsMap()) {
      Take(s, "host", c.controller.host);
      Take(s, "port", c.controller.port);
    }
    if (const YAML::Node s = Section(root, "commands"); s && s.IsMap()) {
      Take(s, "socktty", c.commands.socktty);
      Take(s, "clear", c.commands.clear);
    }
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  return c;
}

configuration RunDefaults(const std::string& self) {
  configuration c;
  if (self.empty()) return c;
  const std::string::size_type slash = self.rfind('/');
  if (slash == std::string::npos) return c;
  // The slash is kept: "/opt/bin/linehall" gives "/opt/bin/socktty".
  const std::string beside = self.substr(0, slash + 1) + "socktty";
  struct stat st {};
  // The regular-file test is needed because a directory that may be searched passes X_OK as well.
  if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(beside.c_str(), X_OK) == 0)
    c.commands.socktty = beside;
  return c;
}

std::optional<configuration> readConfig(const std::string& path, const configuration& defaults) {
  configuration c = defaults;
  if (std::optional<std::string> text = ReadFile(path); !text) {
    log::Warning("can't read configuration file, using defaults");
  } else {
    std::string err;
    std::optional<configuration> parsed = ParseConfig(*text, err, defaults);
    if (!parsed) {
      log::Error("can't parse configuration file {}: {}", path, err);
      return std::nullopt;
    }
    c = std::move(*parsed);
  }
  if (log::V(2)) {
    log::Warning("configuration:");
    std::istringstream lines(ConfigJson(c));
    // Logged line by line, so that each line of the JSON becomes a log entry of its own.
    for (std::string line; std::getline(lines, line);) log::Warning("{}", line);
  }
  return c;
}

std::string ControllerHost(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // Brackets come first because an IPv6 address contains colons, and the cut at the first colon
  // below would split it.
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    return close == std::string_view::npos ? std::string() : std::string(url.substr(0, close + 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

std::string ConfigJson(const configuration& c) {
  // The ordered type keeps the keys as inserted; plain json would sort them and put Clear before
  // Socktty.
  nlohmann::ordered_json j;
  j["Controller"]["Host"] = c.controller.host;
  j["Controller"]["Port"] = c.controller.port;
  j["Commands"]["Socktty"] = c.commands.socktty;
  j["Commands"]["Clear"] = c.commands.clear;
  return j.dump(2);
}

}  // namespace linehall
