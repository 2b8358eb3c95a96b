/*
 * Turns YAML text into a configuration record, lets environment variables override it, and renders
 * it back as YAML or as a commented file. One table of keys and member pointers drives decoding,
 * overriding, output and the variable list, so they cannot disagree on a name. ApplyEnvironment
 * changes a record in place, so its values win over the file's only when it runs after the load.
 * Load errors come back as text beside a default record; the YAML library's exceptions are caught
 * inside DecodeConfig.
 */
#include "pkg/riveduda/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <variant>
#include <vector>

#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/riveduda/platform.h"

namespace pkg::riveduda {
namespace {

using FieldRef = std::variant<std::string Config::*, int64_t Config::*, bool Config::*>;

// The alternative held in ref also decides how a value is parsed and printed. A new setting needs
// an entry in the table, and a line in EmptyConfig if its default is not the empty value.
struct Field {
  const char* key;
  FieldRef ref;
};

// Record order: the order of the variable list and of the environment pass.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"username", &Config::username},
      {"password", &Config::password},
      {"controller", &Config::controller},
      {"listen_address", &Config::listen_address},
      {"lab_config_name", &Config::lab_config_name},
      {"ui_server_port", &Config::ui_server_port},
      {"console_start_port", &Config::console_start_port},
      {"vnc_start_port", &Config::vnc_start_port},
      {"populate_all", &Config::populate_all},
      {"verify_tls", &Config::verify_tls},
      {"extra_lf", &Config::extra_lf},
  };
  return fields;
}

std::string EnvName(const char* key) {
  std::string name = "RIVEDUDA_";
  // "ui_server_port" becomes RIVEDUDA_UI_SERVER_PORT. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  for (const char* p = key; *p; ++p) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return name;
}

// A decimal integer with an optional sign and nothing else.
bool ParseDecimal(const std::string& s, int64_t& out) {
  // i is where the digits must begin: 1 for "-5", 0 for "5". An empty string or a lone sign leaves
  // i at the end and is rejected.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  int64_t v = 0;
  // out is written only on success, which ParseInt reports with an empty text.
  return kit::flagsyntax::ParseInt(s, v).empty() ? (out = v, true) : false;
}

}  // namespace

Config EmptyConfig() {
  // Starts from the defaults and blanks them; password has no line because its default is already
  // empty.
  Config c;
  c.username.clear();
  c.controller.clear();
  c.listen_address.clear();
  c.lab_config_name.clear();
  c.ui_server_port = c.console_start_port = c.vnc_start_port = 0;
  c.populate_all = c.verify_tls = c.extra_lf = false;
  return c;
}

LoadedConfig DecodeConfig(std::string_view yaml_text) {
  try {
    // An empty text loads as a null node, which passes the test below, finds no keys and so yields
    // EmptyConfig.
    const YAML::Node root = YAML::Load(std::string(yaml_text));
    if (root && !root.IsNull() && !root.IsMap())
      return {Config{}, "yaml: cannot decode the document as a configuration mapping"};
    Config c = EmptyConfig();
    for (const Field& f : Fields()) {
      // Looking up a missing key in a const node gives an undefined node and adds nothing. A key
      // without a value, as in "username:", counts as missing too.
      const YAML::Node n = root[f.key];
      if (!n || n.IsNull()) continue;
      // The member's type selects the conversion. A value that does not convert, such as "abc" for
      // a port, throws, and the half-filled record is dropped for the defaults.
      std::visit([&](auto member) { c.*member = n.as<std::remove_reference_t<decltype(c.*member)>>(); },
                 f.ref);
    }
    return {c, {}};
  } catch (const YAML::Exception& e) {
    return {Config{}, std::string("yaml: ") + e.what()};
  }
}

LoadedConfig LoadConfigFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {Config{}, "open " + file + ": cannot read the file"};
  std::ostringstream text;
  // For an empty file this sets the fail bit on text, not on in, so the file still decodes as an
  // empty document.
  text << in.rdbuf();
  if (in.bad()) return {Config{}, "read " + file + ": read failed"};
  return DecodeConfig(text.str());
}

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // A variable that is set but empty is returned as an empty string, which can blank a text
    // field; number fields ignore it.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void ApplyEnvironment(Config& c, const EnvLookup& env) {
  for (const Field& f : Fields()) {
    const std::string name = EnvName(f.key);
    KLOG_V(3, "config field {}, environment variable {}", f.key, name);
    const std::optional<std::string> value = env(name);
    if (!value) continue;
    if (auto* text = std::get_if<std::string Config::*>(&f.ref)) {
      c.**text = *value;
      // The password's value is kept out of the log; only the fact that it was set is written.
      if (std::string_view(f.key) == "password") {
        KLOG_V(3, "{} set from the environment", f.key);
      } else {
        KLOG_V(3, "{} set to \"{}\" from the environment", f.key, *value);
      }
    } else if (auto* num = std::get_if<int64_t Config::*>(&f.ref)) {
      int64_t v = 0;
      if (!ParseDecimal(*value, v)) continue;
      c.**num = v;
      KLOG_V(3, "{} set to {} from the environment", f.key, v);
    } else if (auto* flag = std::get_if<bool Config::*>(&f.ref)) {
      bool v = false;
      if (!kit::flagsyntax::ParseBool(*value, v)) continue;
      c.**flag = v;
      KLOG_V(3, "{} set to {} from the environment", f.key, v);
    }
  }
}

std::string ConfigYaml(const Config& c) {
  // Pointers are sorted instead of the table, which must keep its record order for the other
  // users.
  std::vector<const Field*> sorted;
  for (const Field& f : Fields())
    if (std::string_view(f.key) != "password") sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Field* a, const Field* b) { return std::string_view(a->key) < b->key; });
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const Field* f : sorted) {
    out << YAML::Key << f->key << YAML::Value;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(c.*member)>;
          // The branch is chosen at compile time because empty() does not exist for the integer
          // and boolean members.
          if constexpr (std::is_same_v<T, std::string>) {
            // An empty text must stay a text, not read back as null.
            if ((c.*member).empty()) out << YAML::DoubleQuoted;
            out << c.*member;
          } else {
            out << c.*member;
          }
        },
        f->ref);
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string ConfigFileText(const Config& c) {
  std::string text =
      "#\n"
      "# hatchway configuration file\n"
      "# - 'username' and 'password' for authentication\n"
      "#   Note that the password is not exported with 2.8, if it exists\n"
      "#   when starting the hatchway then it will be used but it won't\n"
      "#   be saved when exiting the program. Use environment variables\n"
      "#   instead!\n"
      "#   Using the UI *did* save the password in previous versions.\n"
      "# - replace 'controller.invalid' in 'controller' with the IP address or FQDN of your controller\n"
      "# - set an empty 'listen_address' to listen globally\n"
      "#\n"
      "# Known environment variables:\n"
      "#\n";
  // The list includes RIVEDUDA_PASSWORD although ConfigYaml omits that key: the environment is the
  // way the header recommends for it.
  for (const Field& f : Fields()) text += "# " + EnvName(f.key) + "\n";
  text += "#\n\n";
  text += ConfigYaml(c);
  return text;
}

std::string WriteConfigFile(const std::string& file, const Config& c) {
  return platform::WriteFile(file, ConfigFileText(c));
}

}  // namespace pkg::riveduda
