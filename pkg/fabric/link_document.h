#pragma once
// Reading a link document into the parts of a link: its id, name and two port driver objects.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/fabric/port.h"
#include "pkg/fabric/types.h"

namespace pkg::fabric {

// Makes the driver object of a port document (getPortHandler).
using PortMaker = std::function<PortResult(const PortDocument&)>;

// What a link document yields.
struct LinkDraft {
  std::string id;  // canonical; a creation presets a fresh one, an update leaves it empty
  std::string name;
  std::unique_ptr<PortHandler> left, right;
};

// Reads one port document; "unknown driver" for a name outside the seven, a decoding error for a
// missing or malformed config.
Error UnmarshalPort(const nlohmann::json& j, PortDocument& out);

// Reads a link document into draft. The draft's id is replaced by a document id; a document
// without one keeps the draft's (an empty draft id then fails as not a UUID). Both ports are made
// with make and validated. Nothing is kept in draft on failure but what was read before it.
Error UnmarshalLink(const nlohmann::json& j, LinkDraft& draft, const PortMaker& make);

// validatePort / validate of a link: "no port config specified" for a missing port, otherwise
// the port's own check (logged at error severity).
Error ValidatePort(const PortHandler* port);
Error ValidateLink(const PortHandler* left, const PortHandler* right);

}  // namespace pkg::fabric
