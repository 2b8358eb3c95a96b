#pragma once
// Settings of the controller modules.
//
// Read once at start from, in rising priority: the defaults below, one settings file (JSON when
// its name ends in ".json", else YAML; its path from `load_settings` or the environment variable
// ORVEK_SETTINGS_FILE), and environment variables named ORVEK_<SETTING> (ORVEK_BASE_DIR,
// ORVEK_OUI, ...). The file's keys are the setting names (BASE_DIR, OUI, ...); an unknown key or
// a value of the wrong kind is refused with ValueError naming it, so a typo never passes silently.
//
// Setting                  Default                 Meaning
// BASE_DIR                 /var/local/orvek        base directory; secrets/ lies under it
// OUI                      52:54:00                OUI prefix of generated MAC addresses,
//                                                  three lower-case hex pairs joined by ":"
// NODE_QUEUED_MAX_TIME     600                     heartbeat ticks after which a queued node
//                                                  start is given up (positive)
// WARNING_THRESHOLD        10                      base of the queued-node warning interval,
//                                                  which is 6 x this many ticks (positive)
// BYTES_IN_GB              1073741824              bytes in one gigabyte of disk size
// SUPPORTED_IMAGE_FORMATS  [qcow2, raw]            disk image formats accepted, in this order
// PKTSPLIT_URL             http://[::1]:8004       pktsplit's internal HTTP API
// FEEDBACK_API_HOST        "" (feedback disabled)  host of the messaging service's API
// FEEDBACK_ROOM_ID         ""                      room that receives user feedback
// FEEDBACK_TOKEN           ""                      bearer token of the messaging service
//                                                  (secret: never logged or shown)
// OUTBOUND_PROXY           none                    proxy URL for outgoing HTTP; none = direct
// PRODUCTION               true                    production build (no feedback is posted)
// PRODUCT_VERSION          the build's version     product version text
// MOCK_SETTINGS            none                    settings text of the mock compute hosts
//                                                  (testing module); none = no mock mode
// HOST_PORT_MIN            2000                    inclusive range of host ports that node
// HOST_PORT_MAX            7999                    tags may ask the port translation daemon to
//                                                  open (1..65535, MIN not above MAX)
// SIMULATED_UDP            false                   the fabric carries the network devices of
//                                                  KVM nodes over UDP ports (one pair each)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/json.h"

namespace orvek_core::common {

struct Settings {
  std::filesystem::path base_dir = "/var/local/orvek";
  std::string oui = "52:54:00";
  std::int64_t node_queued_max_time = 600;
  std::int64_t warning_threshold = 10;
  std::int64_t bytes_in_gb = 1073741824;
  std::vector<std::string> supported_image_formats = {"qcow2", "raw"};
  std::string pktsplit_url = "http://[::1]:8004";
  std::string feedback_api_host;
  std::string feedback_room_id;
  std::string feedback_token;
  std::optional<std::string> outbound_proxy;
  bool production = true;
  std::string product_version;
  std::optional<std::string> mock_settings;
  std::int64_t host_port_min = 2000;
  std::int64_t host_port_max = 7999;
  bool simulated_udp = false;

  // The settings as a dictionary keyed by setting name, the token shown as "***" when set.
  Dict describe() const;
};

// The defaults (PRODUCT_VERSION from the build).
Settings default_settings();

// Reads defaults, then `file` (or ORVEK_SETTINGS_FILE when `file` is empty and that variable is
// set), then the ORVEK_* environment variables. Throws ValueError for an unreadable or invalid
// file, an unknown key, or a value that is not valid for its setting.
Settings load_settings(const std::filesystem::path& file = {});

// Applies one setting given as text (as from the environment). Throws ValueError.
void apply_setting_text(Settings& s, std::string_view name, std::string_view value);

// The settings in force for the process: loaded on first use with load_settings(), or the ones
// installed with set_settings (the controller service at start, tests). A reference from
// settings() stays valid until the next set_settings, so install settings before the loop runs.
const Settings& settings();
void set_settings(Settings s);

// The setting names, in the order of the table above.
const std::vector<std::string>& setting_names();

}  // namespace orvek_core::common
