#pragma once
// hatchway's configuration record, its YAML file, the RIVEDUDA_ environment overrides and the
// commented file that `config` writes.
//
// The defaults apply only as a whole: a file that cannot be read or decoded gives the default
// record; a file that is read gives every key it lacks the empty value of its type.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pkg::riveduda {

// The controller URL a fresh configuration names; `config`'s header asks the user to replace it.
inline constexpr std::string_view kDefaultController = "https://controller.invalid";

struct Config {
  std::string username = "admin";
  std::string password;
  std::string controller{kDefaultController};
  std::string listen_address = "[::1]";
  std::string lab_config_name = "labs.yaml";
  int64_t ui_server_port = 8080;
  int64_t console_start_port = 9000;
  int64_t vnc_start_port = 5900;
  bool populate_all = false;
  bool verify_tls = true;
  bool extra_lf = false;

  bool operator==(const Config&) const = default;
};

// The record a readable file with no keys decodes to.
Config EmptyConfig();

struct LoadedConfig {
  Config config;
  std::string error;  // why the defaults were used; empty when the file was decoded
};
// Reads and decodes the file; any failure gives the default record and the reason.
LoadedConfig LoadConfigFile(const std::string& file);
LoadedConfig DecodeConfig(std::string_view yaml_text);

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvironment();

// Applies every RIVEDUDA_ variable that is set. Integers take a decimal with an optional sign,
// booleans the usual true/false spellings; any other value leaves the field as it was.
void ApplyEnvironment(Config& c, const EnvLookup& env);

// The record as YAML with sorted keys; the password is never part of it.
std::string ConfigYaml(const Config& c);
// What `config` writes: the comment header, the variable list, then ConfigYaml.
std::string ConfigFileText(const Config& c);
// Writes ConfigFileText with mode 0644. Returns the error text, empty on success.
std::string WriteConfigFile(const std::string& file, const Config& c);

}  // namespace pkg::riveduda
