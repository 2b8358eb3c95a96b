#pragma once
// A lab as a testbed document for the test-automation framework: one terminal server (the SSH
// console server the framework reaches the nodes through) and one device per node whose
// definitions carry test-automation data marked for testbed use, rendered as block-style YAML
// with the keys of every map in ascending order.
#include <string>

#include "orvek_core/common/json.h"
#include "orvek_core/models/models.h"
#include "orvek_core/node_definitions/nd_manager.h"

namespace orvek_core::controller::qatra_testbed {

// The terminal server, written into the document unchanged.
struct HostPort {
  std::string host;
  int port = 0;
};

// {"testbed": {"name"}, "devices": {"terminal_server", <label>...}, "topology": {<label>...}},
// every map new. KeyError naming the type for an interface of an exported node whose type is
// neither "physical" nor "loopback"; definition lookup errors reach the caller.
Dict generate_qatra_testbed_structure(const models::Lab& lab,
                                      const node_definitions::NodeDefinitionManager& node_definition_manager,
                                      const HostPort& hostport);

// The document as YAML text. Every scalar goes through the emitter; a text that a YAML reader
// would take for another type ("true", "1", "null", "2024-01-01"...) is quoted so it reads back
// as text.
std::string generate_qatra_testbed(const models::Lab& lab,
                                   const node_definitions::NodeDefinitionManager& node_definition_manager,
                                   const HostPort& hostport);

// Stores `definition` in `device` under `device_attr` when it is set: present and not null,
// empty text, zero, false or an empty collection.
void set_qatra_definition(const Dict& definition, Dict& device, const std::string& device_attr);

}  // namespace orvek_core::controller::qatra_testbed
