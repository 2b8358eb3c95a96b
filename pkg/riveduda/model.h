#pragma once
// The lab map and its records: what `init` builds from the controller, the labs file holds and
// `run` reads back. The labs file writes every object's keys in sorted order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pkg::riveduda {

// Serial lines 0 to 7 are kinds 0 to 7; the screen is kind 8.
inline constexpr int kSerialLines = 8;
inline constexpr int kVncDevice = 8;

// "serial0".."serial7", "vnc", else "<unknown>".
std::string DeviceName(int kind);
// The kind of a device name; nullopt for anything else ("illegal device name or number").
std::optional<int> ParseDeviceName(std::string_view name);

bool IsLabState(std::string_view s);   // DEFINED_ON_CORE, STOPPED, STARTED
bool IsNodeState(std::string_view s);  // the lab states and QUEUED, BOOTED
bool IsRunningNodeState(std::string_view s);

struct NodeDefinition {
  std::string id;
  int64_t serial_ports = 0;
  bool has_vnc = false;
  bool HasSerial() const { return serial_ports > 0; }
};

struct SimplifiedNode {
  std::string id;
  std::string label;
  std::string node_definition;
  double x = 0;
  double y = 0;
  std::string state;
};

struct DeviceInfo {
  std::string status;
  int kind = 0;
  int64_t listen_port = 0;
  bool running = false;
  bool enabled = false;
  std::string last_error;  // of the last start; not in the file
  bool operator==(const DeviceInfo&) const = default;
};

struct NodeInfo {
  std::string label;
  std::vector<DeviceInfo> devices;
  std::optional<SimplifiedNode> detail;  // from the controller; absent when read from the file
  std::string id;
};

struct LabDetail {
  std::map<std::string, NodeInfo> nodes;
  std::string created;
  std::string lab_title;
  std::string lab_description;
  std::string id;
  std::string state;
  int64_t node_count = 0;
  int64_t link_count = 0;
  bool enabled = false;
};

using LabMap = std::map<std::string, LabDetail>;

// Decoders of the controller's replies. They throw std::runtime_error with the reason (an
// unknown state gives "can't Unmarshal lab state <raw JSON>" and the like).
NodeDefinition DecodeNodeDefinition(const nlohmann::json& j);
SimplifiedNode DecodeSimplifiedNode(const nlohmann::json& j);
LabDetail DecodeLab(const nlohmann::json& j);
std::vector<std::string> DecodeIdList(const nlohmann::json& j);

// The labs file: YAML with sorted keys; an empty map is "{}".
std::string LabsYaml(const LabMap& labs);
// Throws std::runtime_error with the reason when the text does not decode.
LabMap DecodeLabsYaml(std::string_view text);

}  // namespace pkg::riveduda
