#pragma once
// The console directory that the controller serves at /api/internal/consoles and that ttyplex
// and the dispatcher read: the serial consoles and the screens of the active nodes, by key.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/kit/uuid.h"

namespace pkg::common {

// One console or screen. Fields that a serial entry or a screen entry leaves out read as their
// zero value.
struct Console {
  pkg::kit::Uuid NodeID;     // "node_id"
  pkg::kit::Uuid ComputeID;  // "compute_id"
  std::string Address;       // "compute_address": the compute host's address (screens)
  pkg::kit::Uuid LabID;      // "lab_id"
  std::string Label;         // "label"
  std::int64_t Line = 0;     // "line": serial line number
  std::string Driver;        // "driver": the node's domain driver name

  friend bool operator==(const Console&, const Console&) = default;
};

struct Consoles {
  std::map<pkg::kit::Uuid, Console> SerialConsoles;  // "serial_consoles"
  std::map<pkg::kit::Uuid, Console> VNCConsoles;     // "vnc_consoles"

  friend bool operator==(const Consoles&, const Consoles&) = default;
};

// Encoding: every field, keys in the order above, UUIDs in canonical text.
void to_json(nlohmann::ordered_json& j, const Console& c);
void to_json(nlohmann::ordered_json& j, const Consoles& c);

// Decoding as the readers need it: unknown keys are ignored, a missing key or a null leaves the
// zero value, and every UUID (fields and map keys) must parse, else nlohmann::json::exception
// (type_error/other_error) is thrown with a text naming the field.
void from_json(const nlohmann::json& j, Console& c);
void from_json(const nlohmann::json& j, Consoles& c);

// Parses a whole reply body; on failure returns false and sets `error` to the decode error.
bool DecodeConsoles(std::string_view body, Consoles& out, std::string& error);

}  // namespace pkg::common
