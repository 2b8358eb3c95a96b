#pragma once
// The JSON documents of the local API: the lab map and the configuration, both ways.
//
// Decoding is strict about types (a text where a number belongs, a fraction where a whole number
// belongs, an unknown device name or state fails with the reason) and never changes anything on
// failure: the caller gets the decoded value only when the whole document decoded.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/riveduda/config.h"
#include "pkg/riveduda/model.h"

namespace pkg::riveduda {

// The lab map as the API lists it: lab ids in sorted order, fields in declaration order.
nlohmann::ordered_json LabsJson(const LabMap& labs);

// Decodes a posted lab map into *out. Returns the error text, empty on success. The `running`
// and `status` members of devices are not read (what runs is known from the listeners, not
// from the page); a `listen_port` must lie in 0..65535. `null` stands for an empty map.
std::string DecodeLabsJson(std::string_view body, LabMap* out);

// The configuration document: the record's keys in record order, never the password.
nlohmann::ordered_json ConfigJson(const Config& c);

// Decodes a posted configuration over *c: members present replace their fields, absent ones
// and unknown keys leave them. Ports must lie in 0..65535. Returns the error text, empty on
// success; on failure *c is unchanged.
std::string DecodeConfigJson(std::string_view body, Config* c);

}  // namespace pkg::riveduda
