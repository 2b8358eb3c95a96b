/*
 * Layers a settings file and ORVEK_* environment variables over built-in defaults and keeps one
 * result for the process. File content is first brought to one JSON shape, whether it was YAML or
 * JSON; apply_value then settles lists and nulls and passes single values on as text. That text
 * and the environment's text meet in apply_setting_text, so both sources obey the same parsing and
 * range checks. The port range is compared only after the last layer. settings() loads on first
 * use under a mutex shared with set_settings, which replaces the stored copy.
 */
#include "orvek_core/common/settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "orvek/buildinfo.h"

namespace orvek_core::common {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for most negative values, which a
// plain char can hold for bytes above 0x7F.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Blank text ends here, so the search for the last character below must succeed. For " a b " b
  // is 1, e is 3 and three characters are kept.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Being noreturn lets parse_bool end in a call to it without returning a value.
[[noreturn]] void bad(std::string_view name, std::string_view why) {
  throw ValueError("setting " + std::string(name) + ": " + std::string(why));
}

std::int64_t parse_int(std::string_view name, std::string_view text, bool positive) {
  std::string t = trim(text);
  std::int64_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars skips no whitespace, hence the trim, and takes no leading '+'. "600s" parses as 600
  // but stops at the 's', so the end-pointer test refuses it; a number beyond 64 bits is refused
  // through ec.
  if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
    bad(name, "not a whole number: " + py_repr_str(text));
  if (positive && v <= 0) bad(name, "must be a positive whole number");
  return v;
}

bool parse_bool(std::string_view name, std::string_view text) {
  std::string t = lower(trim(text));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  bad(name, "not a truth value: " + py_repr_str(text));
}

bool valid_oui(std::string_view s) {
  // The length test comes first so that the fixed indexes stay in range. "52:54:00" passes;
  // "52:5A:00" fails on the upper-case A.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      // Blank items are dropped, so "qcow2, ,raw," gives qcow2 and raw.
      if (auto t = trim(cur); !t.empty()) out.push_back(t);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last item has no comma after it and is still in cur when the loop ends.
  if (auto t = trim(cur); !t.empty()) out.push_back(t);
  return out;
}

// Blank text means no value, so an empty ORVEK_OUTBOUND_PROXY clears a proxy set by the file.
std::optional<std::string> opt_text(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// YAML document to the same JSON shape a JSON file would give (scalars stay texts).
Dict yaml_to_dict(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Dict d = Dict::object();
      for (const auto& kv : n) d[kv.first.as<std::string>()] = yaml_to_dict(kv.second);
      return d;
    }
    case YAML::NodeType::Sequence: {
      Dict a = Dict::array();
      for (const auto& e : n) a.push_back(yaml_to_dict(e));
      return a;
    }
    // A plain 600 or true comes out as "600" or "true" and is parsed later by apply_setting_text,
    // just as an environment value is.
    case YAML::NodeType::Scalar:
      return n.as<std::string>();
    default:
      return nullptr;
  }
}

Dict read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ValueError("cannot read settings file " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  Dict doc;
  // Errors of both parsers derive from std::exception, so callers get one ValueError that names
  // the file.
  try {
    if (lower(file.extension().string()) == ".json") {
      doc = Dict::parse(text);
    } else {
      doc = yaml_to_dict(YAML::Load(text));
    }
  } catch (const std::exception& e) {
    throw ValueError("settings file " + file.string() + " is not valid: " + e.what());
  }
  // Empty YAML text loads as a null node. Empty JSON text has already failed in parse, so from a
  // JSON file only a literal null gets here.
  if (doc.is_null()) return Dict::object();  // an empty file
  if (!doc.is_object()) throw ValueError("settings file " + file.string() + " is not a mapping");
  return doc;
}

void apply_value(Settings& s, const std::string& name, const Dict& v) {
  // The list form must be taken before the refusal of arrays below; comma-separated text for this
  // setting goes on to apply_setting_text.
  if (name == "SUPPORTED_IMAGE_FORMATS" && v.is_array()) {
    std::vector<std::string> formats;
    for (const auto& e : v) {
      if (!e.is_string()) bad(name, "list items must be texts");
      formats.push_back(e.get<std::string>());
    }
    if (formats.empty()) bad(name, "must name at least one format");
    s.supported_image_formats = std::move(formats);
    return;
  }
  // Null unsets the two optional settings handled here; the others have no absent state and are
  // refused.
  if (v.is_null()) {
    if (name == "OUTBOUND_PROXY") {
      s.outbound_proxy.reset();
      return;
    }
    if (name == "MOCK_SETTINGS") {
      s.mock_settings.reset();
      return;
    }
    bad(name, "may not be empty");
  }
  if (v.is_object() || v.is_array()) bad(name, "must be a single value");
  // A string is passed unquoted, since dump() would add JSON quotes. The number 600 dumps as
  // "600"; 1.5 dumps as "1.5", which parse_int refuses at the '.'.
  apply_setting_text(s, name, v.is_string() ? v.get<std::string>() : v.dump());
}

}  // namespace

// load_settings uses this list both to admit file keys and to form environment variable names, so
// a new setting needs an entry here as well as a branch in apply_setting_text.
const std::vector<std::string>& setting_names() {
  static const std::vector<std::string> kNames = {
      "BASE_DIR",          "OUI",              "NODE_QUEUED_MAX_TIME", "WARNING_THRESHOLD",
      "BYTES_IN_GB",       "SUPPORTED_IMAGE_FORMATS", "PKTSPLIT_URL", "FEEDBACK_API_HOST",
      "FEEDBACK_ROOM_ID",  "FEEDBACK_TOKEN",   "OUTBOUND_PROXY",       "PRODUCTION",
      "PRODUCT_VERSION",   "MOCK_SETTINGS",    "HOST_PORT_MIN",        "HOST_PORT_MAX",
      "SIMULATED_UDP"};
  return kNames;
}

// Values are parsed and checked before they are assigned, so a refused one leaves its field as it
// was.
void apply_setting_text(Settings& s, std::string_view name, std::string_view value) {
  if (name == "BASE_DIR") {
    std::string t = trim(value);
    if (t.empty()) bad(name, "may not be empty");
    s.base_dir = t;
  } else if (name == "OUI") {
    std::string t = trim(value);
    if (!valid_oui(t)) bad(name, "must be three lower-case hexadecimal pairs joined by ':'");
    s.oui = t;
  } else if (name == "NODE_QUEUED_MAX_TIME") {
    s.node_queued_max_time = parse_int(name, value, true);
  } else if (name == "WARNING_THRESHOLD") {
    s.warning_threshold = parse_int(name, value, true);
  } else if (name == "BYTES_IN_GB") {
    s.bytes_in_gb = parse_int(name, value, true);
  } else if (name == "SUPPORTED_IMAGE_FORMATS") {
    auto formats = split_list(value);
    if (formats.empty()) bad(name, "must name at least one format");
    s.supported_image_formats = std::move(formats);
  } else if (name == "PKTSPLIT_URL") {
    std::string t = trim(value);
    if (t.empty()) bad(name, "may not be empty");
    s.pktsplit_url = t;
  } else if (name == "FEEDBACK_API_HOST") {
    s.feedback_api_host = trim(value);
  } else if (name == "FEEDBACK_ROOM_ID") {
    s.feedback_room_id = trim(value);
  } else if (name == "FEEDBACK_TOKEN") {
    s.feedback_token = trim(value);
  } else if (name == "OUTBOUND_PROXY") {
    s.outbound_proxy = opt_text(value);
  } else if (name == "PRODUCTION") {
    s.production = parse_bool(name, value);
  } else if (name == "PRODUCT_VERSION") {
    s.product_version = trim(value);
  } else if (name == "MOCK_SETTINGS") {
    // kept exactly: the mock settings text is positional and its empty fields count
    s.mock_settings = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else if (name == "HOST_PORT_MIN" || name == "HOST_PORT_MAX") {
    // parse_int has already refused zero and negative numbers, so only the upper bound is left to
    // check.
    const std::int64_t port = parse_int(name, value, true);
    if (port > 65535) bad(name, "must be a port number (1..65535)");
    (name == "HOST_PORT_MIN" ? s.host_port_min : s.host_port_max) = port;
  } else if (name == "SIMULATED_UDP") {
    s.simulated_udp = parse_bool(name, value);
  } else {
    throw ValueError("unknown setting " + std::string(name));
  }
}

Settings default_settings() {
  Settings s;
  s.product_version = orvek::buildinfo::kVersion;
  return s;
}

Settings load_settings(const std::filesystem::path& file) {
  Settings s = default_settings();
  std::filesystem::path path = file;
  if (path.empty()) {
    if (const char* env = std::getenv("ORVEK_SETTINGS_FILE"); env && *env) path = env;
  }
  if (!path.empty()) {
    Dict doc = read_file(path);
    const auto& names = setting_names();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Checking the key here lets the error name the file, which apply_setting_text does not
      // know.
      if (std::find(names.begin(), names.end(), it.key()) == names.end())
        throw ValueError("unknown setting " + it.key() + " in " + path.string());
      apply_value(s, it.key(), it.value());
    }
  }
  for (const auto& name : setting_names()) {
    std::string var = "ORVEK_" + name;
    // A variable set to empty text is still applied: it clears FEEDBACK_TOKEN but raises
    // ValueError for OUI.
    if (const char* env = std::getenv(var.c_str())) apply_setting_text(s, name, env);
  }
  // Compared only now because settings arrive one at a time: MIN 9000 is above the default MAX
  // 7999 until a MAX of 9999 is applied too.
  if (s.host_port_min > s.host_port_max)
    throw ValueError("setting HOST_PORT_MIN: must not be above HOST_PORT_MAX");
  return s;
}

Dict Settings::describe() const {
  Dict d = Dict::object();
  d["BASE_DIR"] = base_dir.string();
  d["OUI"] = oui;
  d["NODE_QUEUED_MAX_TIME"] = node_queued_max_time;
  d["WARNING_THRESHOLD"] = warning_threshold;
  d["BYTES_IN_GB"] = bytes_in_gb;
  d["SUPPORTED_IMAGE_FORMATS"] = supported_image_formats;
  d["PKTSPLIT_URL"] = pktsplit_url;
  d["FEEDBACK_API_HOST"] = feedback_api_host;
  d["FEEDBACK_ROOM_ID"] = feedback_room_id;
  // An empty token stays empty, so a reader can tell unset from hidden.
  d["FEEDBACK_TOKEN"] = feedback_token.empty() ? "" : "***";
  // Both arms are built as Dict so that an absent proxy becomes JSON null.
  d["OUTBOUND_PROXY"] = outbound_proxy ? Dict(*outbound_proxy) : Dict(nullptr);
  d["PRODUCTION"] = production;
  d["PRODUCT_VERSION"] = product_version;
  d["MOCK_SETTINGS"] = mock_settings ? Dict(*mock_settings) : Dict(nullptr);
  d["HOST_PORT_MIN"] = host_port_min;
  d["HOST_PORT_MAX"] = host_port_max;
  d["SIMULATED_UDP"] = simulated_udp;
  return d;
}

namespace {
std::mutex g_mu;
std::optional<Settings> g_settings;
}  // namespace

const Settings& settings() {
  std::lock_guard lock(g_mu);
  // If loading throws, g_settings stays empty and the next call tries again.
  if (!g_settings) g_settings = load_settings();
  return *g_settings;
}

void set_settings(Settings s) {
  std::lock_guard lock(g_mu);
  // Overwrites the object that earlier references from settings() refer to; the lock does not
  // cover reads made through them.
  g_settings = std::move(s);
}

}  // namespace orvek_core::common
