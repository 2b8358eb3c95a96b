#pragma once
// The JSON schemas (draft 7) of node definitions and image definitions, and the check of a
// definition against them. The schemas are what the API serves (`get_nd_schema`,
// `get_image_def_schema`) and what every definition passes before a manager holds it, whether it
// came from a file or from a request.
#include <optional>
#include <string>

#include "orvek_core/common/json.h"

namespace orvek_core::node_definitions {

// A new copy of the node definition schema.
Dict get_nd_schema();
// A new copy of the image definition schema.
Dict get_image_def_schema();

// The first fault of a definition: the field's dotted path ("general.read_only", "" for the
// whole document, list positions as numbers: "device.interfaces.physical.2") and what is wrong.
struct SchemaFault {
  std::string field;
  std::string message;
};

enum class SchemaKind { kNodeDefinition, kImageDefinition };

// nullopt when `definition` passes the schema.
std::optional<SchemaFault> check_schema(SchemaKind kind, const Dict& definition);

}  // namespace orvek_core::node_definitions
