#pragma once
// Lab topology documents in and out: reading an uploaded document (JSON or YAML) within fixed
// bounds, bringing the link forms of our own exports to one form, building a lab from a
// document, and writing a document as YAML.
//
// The documents are the ones our exports write: the lab topology (element ids of the database,
// links as node_a/node_b/interface_a/interface_b) and its download form (positional ids "n<k>",
// "i<k>" per node, links as n1/n2/i1/i2). Keys a download never writes ("lab_id", an
// interface's "node", a link's "link_capture_key", states and deployment keys) are ignored.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"

namespace orvek_core::controller {
class CoreController;
}

namespace orvek_core::common::import_export {

// Bounds of one uploaded document. The REST body cap is the same figure, applied before any
// parsing; these hold for callers that hand text in directly.
inline constexpr std::size_t kMaxTopologyBytes = 16 * 1024 * 1024;
// Values (scalars, lists, mappings) in one document, aliases counted at their full size.
inline constexpr std::size_t kMaxTopologyValues = 2'000'000;
// Values that YAML aliases may copy in, over the whole document. Our exports write no alias;
// a hand-written document needs few. A nested-alias bomb reaches this after a few levels.
inline constexpr std::size_t kMaxYamlAliasValues = 100'000;
inline constexpr int kMaxTopologyDepth = 64;
// Keys of one mapping: an ordered mapping looks its keys up one by one, so a mapping of very
// many keys would cost time quadratic in its size.
inline constexpr std::size_t kMaxMappingKeys = 256;

// One document as a dictionary: JSON when its first character that is not white space is "{",
// YAML otherwise (one YAML document; plain scalars typed the YAML 1.2 core way, quoted ones
// text). ValueError naming the fault (and the line for YAML) for a syntax error, text that is
// not UTF-8, or a bound passed.
Dict parse_topology_text(std::string_view text);

// The document with every link in the download's form {"id", "n1", "n2", "i1", "i2",
// "conditioning", "label"?}: a link written as node_a/node_b/interface_a/interface_b is
// renamed, one already in that form is kept. ValueError for a document that is no mapping, a
// "links" that is no list, or a link that is in neither form.
Dict link_topology_patch(Dict topology);

struct ImportedLab {
  std::shared_ptr<models::Lab> lab;
  // One text per user-set MAC address that another interface already holds: the interface is
  // made with no user address there.
  std::vector<std::string> warnings;
};

// How a lab import shares the controller's loop: it goes back to the loop between two elements
// once it has worked for `slice` since it last did (zero: after every element), and, given a
// `writer` (an executor for blocking work that is not controller state), has the new rows
// written to the file there while the loop goes on.
struct ImportPacing {
  std::chrono::microseconds slice{1000};
  std::optional<asio::any_io_executor> writer = std::nullopt;
};

// Builds a lab from a patched document through the controller's create operations (lab, nodes
// with their interfaces, links, annotations, smart annotations) in `session`, and commits once.
// The "lab" section gives "title", "description", "notes" and "owner" (a user id); the lab is
// new, so its times are now. Any failure rolls the session back and leaves no element, state
// handler, event tracker or reserved MAC address behind: ValueError / TypeError for a document
// that does not hold together (with the element it concerns), the controller's own errors
// (NodeDefinitionNotFound, MACInvalid, InvalidAnnotationParameter...) unchanged.
// The build yields to the loop as `pacing` says; until the commit no other session sees or
// changes the lab's rows (Session::keep_new_rows_private) and no reader gets its events.
// The document stays the caller's and must outlive the call (a large one can then be freed
// where it costs nobody a wait).
Awaitable<ImportedLab> create_lab_from_topology(db::Session& session,
                                                controller::CoreController& core_controller,
                                                const Dict& topology, ImportPacing pacing = {});

// The document as YAML text (block style, keys in the document's order; a text that would read
// back as another type is quoted), which parse_topology_text reads back to an equal document.
std::string topology_to_yaml(const Dict& topology);

}  // namespace orvek_core::common::import_export
