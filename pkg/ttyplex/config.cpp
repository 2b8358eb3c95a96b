/*
 * Turns YAML configuration text into plain structs and reads the host's id from the environment.
 * readConfig reads the file whole, hands the text to ParseConfig and, at verbosity 2, logs the
 * result through ConfigJsonLines. The YAML helpers throw YAML::Exception when a value has the
 * wrong shape; ParseConfig catches it and turns it into a failed Result, on which readConfig ends
 * the process.
 */
#include "pkg/ttyplex/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "pkg/kit/log.h"

namespace pkg::ttyplex {
namespace {

// An absent or null value leaves out untouched, so a bare "port:" keeps 0. as<T> throws as well
// when the text does not convert, as with "port: abc".
template <class T>
void take(const YAML::Node& section, const char* key, T& out) {
  const YAML::Node v = section[key];
  if (!v || v.IsNull()) return;
  if (!v.IsScalar()) throw YAML::Exception(v.Mark(), std::string("key ") + key + " is not a scalar");
  out = v.as<T>();
}

// A section must be a mapping or empty.
bool section(const YAML::Node& root, const char* name, YAML::Node& out) {
  const YAML::Node s = root[name];
  if (!s || s.IsNull()) return false;
  if (!s.IsMap()) throw YAML::Exception(s.Mark(), std::string("section ") + name + " is not a mapping");
  out = s;
  return true;
}

void takeService(const YAML::Node& root, const char* name, ServiceConfig& out) {
  YAML::Node s;
  if (!section(root, name, s)) return;
  take(s, "host", out.Host);
  take(s, "port", out.Port);
  take(s, "tls", out.TLS);
  take(s, "insecure", out.Insecure);
}

nlohmann::ordered_json serviceJson(const ServiceConfig& s) {
  nlohmann::ordered_json j;
  j["Host"] = s.Host;
  j["Port"] = s.Port;
  j["TLS"] = s.TLS;
  j["Insecure"] = s.Insecure;
  return j;
}

// None means unreadable, while an empty string means an empty file. A directory can be opened
// read-only but fails at the first read, so it counts as unreadable.
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt read before data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

Result<MuxConfig> ParseConfig(const std::string& text) {
  MuxConfig c;
  try {
    const YAML::Node root = YAML::Load(text);
    // An empty or comment-only document loads as null and gives the all-zero configuration, not an
    // error.
    if (!root || root.IsNull()) return c;
    if (!root.IsMap()) return Result<MuxConfig>::Fail("the document is not a mapping");
    YAML::Node mux;
    if (section(root, "muxserver", mux)) {
      take(mux, "bind", c.MuxServer.Bind);
      take(mux, "logdir", c.MuxServer.LogDir);
      take(mux, "port", c.MuxServer.Port);
    }
    takeService(root, "controller", c.Controller);
    takeService(root, "dispatcher", c.Dispatcher);
  } catch (const YAML::Exception& e) {
    return Result<MuxConfig>::Fail(e.what());
  }
  return c;
}

std::vector<std::string> ConfigJsonLines(const MuxConfig& c) {
  nlohmann::ordered_json j;
  j["MuxServer"]["Bind"] = c.MuxServer.Bind;
  j["MuxServer"]["LogDir"] = c.MuxServer.LogDir;
  j["MuxServer"]["Port"] = c.MuxServer.Port;
  j["Controller"] = serviceJson(c.Controller);
  j["Dispatcher"] = serviceJson(c.Dispatcher);
  std::vector<std::string> lines;
  // dump(2) gives one text with line breaks; it is split so that each line can become its own log
  // entry.
  std::istringstream in(j.dump(2));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

MuxConfig readConfig(const std::string& path) {
  std::optional<std::string> text = readWholeFile(path);
  if (!text) {
    kit::log::Warning("can't read configuration file, using defaults");
    return MuxConfig{};
  }
  auto parsed = ParseConfig(*text);
  if (!parsed) {
    kit::log::Error("can't parse configuration file: {}, {}", path, parsed.error());
    std::exit(1);
  }
  if (kit::log::V(2)) {
    kit::log::Info("configuration:");
    for (const auto& line : ConfigJsonLines(*parsed)) kit::log::Info("{}", line);
  }
  return *parsed;
}

std::optional<kit::Uuid> findComputeID() {
  const char* v = std::getenv("COMPUTE_ID");
  std::optional<kit::Uuid> id;
  // getenv gives null for an unset variable, so that is tested before the first character is read.
  if (v != nullptr && *v != '\0') id = kit::Uuid::Parse(v);
  if (!id) kit::log::Warning("could not find or parse compute ID");
  return id;
}

}  // namespace pkg::ttyplex
