// Topology import (documents and legacy texts) and the sample labs. Each operation checks the
// creation rights first, with no lab, then hands the document to the topology creator, which
// commits the new lab itself.
#include "frontdesk/frontdesk.h"
#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/common/import_export/import_tavro.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/sample/sample_data.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace ie = oc::common::import_export;
using oc::system_admin::LabRoles;

namespace {

// The function-local static looks the logger up on the first call and keeps the reference, so
// nothing here depends on the logging module being initialised before this file's globals.
const oc::common::Logger& import_log() {
  static const auto& log = oc::common::get_logger("frontdesk.frontdesk");
  return log;
}

// Pinning a node to a compute host is an administrator's right: a document of anyone else
// keeps its nodes, unpinned, and says so.
void import_drop_pins(Dict& topology, std::vector<std::string>& warnings) {
  // A document without a node list, or with one that is not an array, is left as it is; judging
  // its shape is not this helper's job.
  auto nodes = topology.find("nodes");
  if (nodes == topology.end() || !nodes->is_array()) return;
  for (Dict& node : *nodes) {
    if (!node.is_object()) continue;
    // A null pin counts as no pin, so it gives no warning. The iterator found here is also what
    // the last step writes through to null the value, after the warning has quoted it.
    auto pin = node.find("pinned_compute_id");
    if (pin == node.end() || pin->is_null()) continue;
    // The label is taken as a Dict, not a string, because an imported document may hold any type
    // there: a label of 7 is dumped and reads "Node 7", and a missing one leaves the name empty.
    const Dict label = node.value("label", Dict(""));
    warnings.push_back("Node " + (label.is_string() ? label.get<std::string>() : label.dump()) +
                       ": the pin to compute host " + (pin->is_string() ? pin->get<std::string>() : pin->dump()) +
                       " is dropped: pinning a node needs an administrator");
    *pin = nullptr;
  }
}

Dict import_reply(const oc::models::Lab& lab, const std::vector<std::string>& warnings) {
  Dict reply = Dict::object();
  reply["id"] = lab.id();
  reply["warnings"] = warnings;
  return reply;
}

// The characters of `text` beyond the first `limit` cut off; a character is a UTF-8 lead byte
// with its continuation bytes, so no character is split.
void import_cut_characters(std::string& text, std::size_t limit) {
  // Traced with limit 2 on "aéb", four bytes: "a" raises the count to 1, the lead byte of "é" to
  // 2, its continuation byte is skipped, and "b" finds the count at the limit, so the text is
  // resized to 3 bytes, "aé". A text of exactly `limit` characters is never cut.
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters++ == limit) {
      text.resize(at);
      return;
    }
  }
}

}  // namespace

std::string Frontdesk::legacy_notes_text(const std::vector<std::string>& notes,
                                         const std::vector<std::string>& warnings) {
  // The separator goes before each entry but the first, so notes "a" and "b" give the heading,
  // then "- a", a line break and "- b", with no trailing newline.
  std::string text = "## Notes from legacy topology import\n";
  for (std::size_t i = 0; i < notes.size(); ++i) text += (i ? "\n- " : "- ") + notes[i];
  if (!warnings.empty()) {
    text += "\n\n## Warnings from legacy topology import\n";
    for (std::size_t i = 0; i < warnings.size(); ++i) text += (i ? "\n- " : "- ") + warnings[i];
  }
  // The cut runs over the finished text, headings included. Warnings stand last, so they are lost
  // before any note is.
  import_cut_characters(text, kMaxLegacyNotesCharacters);
  return text;
}

Awaitable<Dict> Frontdesk::import_topology(Session& session, std::optional<std::string> user_id, Dict topology,
                                           std::optional<std::string> title) {
  // `topology` lives in this coroutine's frame, which stays alive across the await, so the callee
  // may hold it by reference.
  co_return co_await import_topology_document(session, std::move(user_id), topology, std::move(title));
}

Awaitable<Dict> Frontdesk::import_topology_document(Session& session, std::optional<std::string> user_id,
                                                    Dict& topology, std::optional<std::string> title,
                                                    std::optional<boost::asio::any_io_executor> writer) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, std::nullopt, LabRoles::CREATE);
  import_log().debug("Creating a lab from imported topology");
  // The caller's own Dict is rewritten: after the call it holds the patched document with the new
  // owner, the title and any dropped pins.
  topology = ie::link_topology_patch(std::move(topology));
  Dict& lab = oc::common::dict_at(topology, "lab");
  if (!lab.is_object()) throw oc::common::ValueError("topology document: the \"lab\" section must be a mapping");
  // An owner named in the document is overwritten, so an import can't assign a lab to somebody
  // else; without a user id the owner is null.
  lab["owner"] = user_id ? Dict(*user_id) : Dict(nullptr);
  if (title) lab["title"] = *title;
  std::vector<std::string> warnings;
  const bool admin = co_await _user_role_manager()->is_admin(session, user_id);
  // Pins must go before the creator reads the document, since it is what places the nodes in the
  // new lab.
  if (!admin) import_drop_pins(topology, warnings);
  auto imported = co_await ie::create_lab_from_topology(session, *core_controller, topology,
                                                        ie::ImportPacing{.writer = std::move(writer)});
  // The reply lists dropped pins first, then whatever the creator reported.
  warnings.insert(warnings.end(), imported.warnings.begin(), imported.warnings.end());
  co_return import_reply(*imported.lab, warnings);
}

Awaitable<Dict> Frontdesk::import_legacy_topology(Session& session, std::optional<std::string> user_id,
                                                  std::string topology, std::string title) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, std::nullopt, LabRoles::CREATE);
  // A configured `legacy_converter` factory replaces the built-in converter. One branch of the
  // conditional runs, so the text is moved once.
  std::unique_ptr<ie::LegacyConverter> converter =
      legacy_converter ? legacy_converter(std::move(topology)) : std::make_unique<ie::ImportTAVRO>(std::move(topology));
  converter->import_from_source();
  // Copied, not moved, because the notes below read the converter's warnings again. Pin warnings
  // are added to this copy later and so reach the reply but not the lab's notes.
  std::vector<std::string> warnings = converter->warnings;
  Dict document = std::move(converter->topology);
  if (!document.is_object()) throw oc::common::ValueError("legacy topology: the converter made no topology document");
  Dict lab = Dict::object();
  lab["description"] = "Imported from " + title;
  lab["notes"] = legacy_notes_text(converter->notes, converter->warnings);
  lab["owner"] = user_id ? Dict(*user_id) : Dict(nullptr);
  lab["title"] = title;
  // The new section replaces any "lab" section the converter produced, rather than being merged
  // with it.
  document["lab"] = std::move(lab);
  const bool admin = co_await _user_role_manager()->is_admin(session, user_id);
  if (!admin) import_drop_pins(document, warnings);
  auto imported = co_await ie::create_lab_from_topology(session, *core_controller, std::move(document));
  warnings.insert(warnings.end(), imported.warnings.begin(), imported.warnings.end());
  co_return import_reply(*imported.lab, warnings);
}

Awaitable<Dict> Frontdesk::get_sample_lab_list(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, std::nullopt, LabRoles::SAMPLE_LABS);
  co_return oc::sample::get_sample_lab_list();
}

Awaitable<std::string> Frontdesk::load_sample_lab(Session& session, std::string lab_name,
                                                  std::optional<std::string> user_id) {
  auto* roles = _user_role_manager();
  co_await roles->check_lab_permission(session, user_id, std::nullopt, LabRoles::SAMPLE_LABS);
  // Loading needs both rights, while listing the samples needs the first alone. Neither result is
  // inspected, so a refusal has to arrive as an exception, which ends the coroutine before the
  // import.
  co_await roles->check_lab_permission(session, user_id, std::nullopt, LabRoles::CREATE);
  auto lab = co_await oc::sample::import_sample_lab(session, *core_controller, std::move(lab_name), user_id);
  co_return lab->id();
}

}  // namespace frontdesk
