#pragma once
// ttyplex's configuration file ("config.yml") and the compute host id from the environment.
#include <optional>
#include <string>
#include <vector>

#include "pkg/kit/uuid.h"
#include "pkg/ttyplex/result.h"

namespace pkg::ttyplex {

struct ApiService {
  std::string Bind;
  std::string LogDir;
  int Port = 0;
  bool operator==(const ApiService&) const = default;
};

struct ServiceConfig {
  std::string Host;
  int Port = 0;
  bool TLS = false;
  bool Insecure = false;
  bool operator==(const ServiceConfig&) const = default;
};

// Every key defaults to zero; there are no other defaults.
struct MuxConfig {
  ApiService MuxServer;
  ServiceConfig Controller;
  ServiceConfig Dispatcher;
  bool operator==(const MuxConfig&) const = default;
};

// Parses YAML text into an all-zero configuration: missing keys stay zero, unknown keys are
// ignored; a value of the wrong type or a document that is not a mapping is an error.
Result<MuxConfig> ParseConfig(const std::string& text);

// The configuration as indented JSON lines, field names as keys (for the verbose start log).
std::vector<std::string> ConfigJsonLines(const MuxConfig& c);

// Reads the file: unreadable gives a warning and the all-zero configuration; unparsable is
// logged and ends the process with status 1.
MuxConfig readConfig(const std::string& path);

// COMPUTE_ID from the environment; none (with a warning) when missing, empty or not a UUID.
std::optional<kit::Uuid> findComputeID();

}  // namespace pkg::ttyplex
