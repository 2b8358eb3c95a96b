// Building a lab from a topology document through the controller's create operations. Every
// element is made in the caller's session and the session is committed once at the end; the
// controller's in-memory state that the create operations add (state handlers, the lab's event
// tracker, reserved MAC addresses) is taken back by a rollback hook, so a document that fails
// half way leaves nothing behind.
//
// A large lab takes long enough to hold up every other user of the loop, so the build goes back
// to the loop between slices of its elements. Meanwhile the session keeps its new rows private
// and the lab's tracker holds its events: other requests neither see nor change a lab that is
// not whole, and their commits carry none of its rows.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::common::import_export {

namespace {

namespace ctl_utils = controller::utils;

// What the create operations added outside the session's rows (identifiers follow the session
// by themselves).
struct ImportUndo {
  std::string lab_id;
  std::vector<std::string> elements;
};

struct ImportedNode {
  models::Node* node = nullptr;
  std::string label;
  std::unordered_map<std::string, models::Interface*> interfaces;  // by the document's id
};

// The node fields a document may give a new node; every other key of a node entry is ignored.
constexpr const char* kImportNodeFields[] = {
    "label", "x", "y", "tags", "configuration", "image_definition", "parameters", "cpus",
    "cpu_limit", "ram", "boot_disk_size", "data_volume", "hide_links", "pinned_compute_id"};

const Dict& import_empty_list() {
  static const Dict empty = Dict::array();
  return empty;
}

const Dict& import_list(const Dict& parent, const char* key, const std::string& where) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return import_empty_list();
  if (!it->is_array()) throw ValueError(where + "\"" + key + "\" must be a list");
  return *it;
}

// An element's id in the document: text, or a whole number a hand-written document may use.
std::string import_id_text(const Dict& entry, const char* key, const std::string& where) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) throw ValueError(where + "no \"" + key + "\"");
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  throw ValueError(where + "\"" + key + "\" must be text");
}

std::optional<std::string> import_opt_text(const Dict& entry, const char* key, const std::string& where) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ValueError(where + "\"" + key + "\" must be text");
  return it->get<std::string>();
}

const Dict& import_object(const Dict& value, const std::string& what) {
  if (!value.is_object()) throw ValueError(what + " must be a mapping");
  return value;
}

Dict import_node_fields(const Dict& entry, const std::string& where) {
  Dict fields = Dict::object();
  for (const char* key : kImportNodeFields) {
    auto it = entry.find(key);
    if (it != entry.end()) fields[key] = *it;
  }
  if (!fields.contains("label") || !fields["label"].is_string())
    throw ValueError(where + "\"label\" must be text");
  if (fields.contains("tags") && !fields["tags"].is_null()) {
    const Dict& tags = fields["tags"];
    if (!tags.is_array()) throw ValueError(where + "\"tags\" must be a list");
    for (const Dict& tag : tags) {
      if (!tag.is_string()) throw ValueError(where + "a tag must be text");
      const std::string& text = tag.get_ref<const std::string&>();
      ctl_utils::check_tag_text(text);
      // The stored column joins the tags with the separator.
      if (text.find(models::SEPARATOR) != std::string::npos)
        throw ValueError(where + "a tag may not hold \"" + std::string(models::SEPARATOR) + "\"");
    }
  } else {
    fields.erase("tags");
  }
  if (fields.contains("parameters") && !fields["parameters"].is_null() && !fields["parameters"].is_object())
    throw ValueError(where + "\"parameters\" must be a mapping");
  return fields;
}

// The interface's fields for the controller, its user MAC address dropped (with a warning) when
// another interface already holds it.
Dict import_interface_fields(controller::CoreController& ctl, const Dict& entry, const std::string& node_label,
                             const std::string& where, std::vector<std::string>& warnings) {
  Dict fields = Dict::object();
  fields["label"] = import_opt_text(entry, "label", where).value_or("");
  auto slot = entry.find("slot");
  if (slot != entry.end() && !slot->is_null() && !slot->is_number_integer())
    throw ValueError(where + "\"slot\" must be a whole number");
  fields["slot"] = slot == entry.end() ? Dict(nullptr) : *slot;
  const std::string type = import_opt_text(entry, "type", where).value_or("physical");
  if (type != "physical" && type != "loopback")
    throw ValueError(where + "\"type\" must be physical or loopback");
  fields["type"] = type;
  auto mac = import_opt_text(entry, "mac_address", where);
  if (mac && !mac->empty()) {
    const std::string checked = ctl._checked_user_mac_address(*mac);
    if (ctl._unique_id.has_mac_address(checked)) {
      warnings.push_back("Interface " + fields["label"].get<std::string>() + " of node " + node_label +
                         ": MAC address " + checked +
                         " is held by another interface; the interface gets a fresh address");
    } else {
      fields["mac_address"] = checked;
    }
  }
  return fields;
}

// The letter case each tag of the new lab takes, by its folded text: the form of the first node
// that carried it, which every later node's tag takes as well.
using ImportTagForms = std::unordered_map<std::u16string, std::string>;

void import_node(db::Session& session, controller::CoreController& ctl, models::Lab& lab, const Dict& entry,
                 std::size_t index, std::unordered_map<std::string, ImportedNode>& nodes,
                 std::unordered_set<std::string>& labels, ImportTagForms& tag_forms, ImportUndo& undo,
                 std::vector<std::string>& warnings) {
  const std::string where0 = "node " + std::to_string(index) + ": ";
  import_object(entry, "node " + std::to_string(index));
  const std::string doc_id = import_id_text(entry, "id", where0);
  if (nodes.contains(doc_id)) throw ValueError(where0 + "the id " + doc_id + " is given twice");
  const std::string nd_id = import_id_text(entry, "node_definition", where0);
  Dict fields = import_node_fields(entry, where0);
  const std::string label = fields["label"].get<std::string>();
  const std::string where = "node " + label + ": ";
  if (!labels.insert(label).second) throw NodeLabelInUse(label);
  // Read before the node exists: a bad interface entry adds nothing to the session.
  const Dict& interface_entries = import_list(entry, "interfaces", where);
  // Tags pass the same text, normalisation and host-port checks as a node created by hand. The
  // lab's other nodes decide the letter case of a tag they carry: in the new lab those are the
  // nodes made before, all in the form `tag_forms` keeps, so no node walks all the others.
  if (auto it = fields.find("tags"); it != fields.end() && !it->is_null()) {
    Dict stored = Dict::array();
    for (auto& tag : ctl._checked_node_tags(session, nullptr, "", {}, *it)) {
      auto [form, fresh] = tag_forms.try_emplace(ctl_utils::fold_tag(tag), tag);
      stored.push_back(fresh ? std::move(tag) : form->second);
    }
    *it = std::move(stored);
  }

  auto definition = ctl.nd_manager->get_definition(nd_id);
  auto node = ctl._create_node(session, lab, *definition, std::move(fields));
  undo.elements.push_back(node->id());

  ImportedNode imported{node.get(), label, {}};
  std::set<std::int64_t> slots;
  std::int64_t physical = 0;
  for (const Dict& iface : interface_entries) {
    import_object(iface, where + "an interface");
    const std::string iface_id = import_id_text(iface, "id", where + "interface: ");
    const std::string iface_where = where + "interface " + iface_id + ": ";
    if (imported.interfaces.contains(iface_id)) throw ValueError(iface_where + "the id is given twice");
    Dict iface_fields = import_interface_fields(ctl, iface, label, iface_where, warnings);
    if (iface_fields["type"] == "physical") {
      // A node has no more physical interfaces than its definition names.
      const auto limit = static_cast<std::int64_t>(definition->physical_interface_labels().size());
      const Dict& slot = iface_fields["slot"];
      if (++physical > limit || (slot.is_number_integer() && (slot.get<std::int64_t>() < 0 || slot.get<std::int64_t>() >= limit)))
        throw ValueError(iface_where + "node definition " + nd_id + " has " + std::to_string(limit) +
                         " interfaces (slots 0 to " + std::to_string(limit - 1) + ")");
    }
    if (iface_fields["slot"].is_number_integer() && !slots.insert(iface_fields["slot"].get<std::int64_t>()).second)
      throw ValueError(iface_where + "slot " + iface_fields["slot"].dump() + " is given twice");
    auto created = ctl._create_interface(session, lab, *node, iface_fields);
    undo.elements.push_back(created->id());
    imported.interfaces.emplace(iface_id, created.get());
  }
  nodes.emplace(doc_id, std::move(imported));
}

models::Interface& import_link_end(const std::unordered_map<std::string, ImportedNode>& nodes, const Dict& link,
                                   const char* node_key, const char* iface_key, const std::string& where) {
  const std::string node_id = import_id_text(link, node_key, where);
  const std::string iface_id = import_id_text(link, iface_key, where);
  auto node = nodes.find(node_id);
  if (node == nodes.end()) throw ValueError(where + "node " + node_id + " is not in the topology");
  auto iface = node->second.interfaces.find(iface_id);
  if (iface == node->second.interfaces.end())
    throw ValueError(where + "node " + node->second.label + " has no interface " + iface_id);
  return *iface->second;
}

void import_link(db::Session& session, controller::CoreController& ctl, models::Lab& lab, const Dict& entry,
                 std::size_t index, const std::unordered_map<std::string, ImportedNode>& nodes,
                 std::unordered_set<const models::Interface*>& linked, ImportUndo& undo) {
  import_object(entry, "link " + std::to_string(index));
  std::string where = "link " + std::to_string(index) + ": ";
  if (entry.contains("id") && !entry["id"].is_null()) where = "link " + import_id_text(entry, "id", where) + ": ";
  models::Interface& a = import_link_end(nodes, entry, "n1", "i1", where);
  models::Interface& b = import_link_end(nodes, entry, "n2", "i2", where);
  if (&a == &b) throw ValueError(where + "both ends are the same interface");
  if (a.node() == b.node()) throw ValueError(where + "both ends are on the same node");
  for (const models::Interface* end : {&a, &b}) {
    if (end->type() != "physical") throw ValueError(where + "interface " + end->label() + " is not physical");
    if (!linked.insert(end).second)
      throw ValueError(where + "interface " + end->label() + " of node " + end->node()->label() +
                       " is on another link");
  }
  auto label = import_opt_text(entry, "label", where);
  Dict conditioning = entry.value("conditioning", Dict(nullptr));
  if (!conditioning.is_null()) {
    import_object(conditioning, where + "\"conditioning\"");
    if (conditioning.dump().size() > controller::CoreController::kMaxConditioningBytes)
      throw ValueError(where + "\"conditioning\" is larger than " +
                       std::to_string(controller::CoreController::kMaxConditioningBytes) + " bytes");
  }
  auto link = ctl._create_link(session, lab, a, b, std::move(label));
  undo.elements.push_back(link->id());
  if (conditioning.is_object() && !conditioning.empty()) link->set_conditioning(std::move(conditioning));
}

// The annotation's own fields: its id in the document and a lab id are not carried over.
Dict import_annotation_params(const Dict& entry, const std::string& what) {
  import_object(entry, what);
  Dict params = entry;
  params.erase("id");
  params.erase("lab_id");
  return params;
}

// Gives the loop back between elements once a slice of work has run its time.
class ImportPacer {
 public:
  explicit ImportPacer(std::chrono::microseconds slice) : slice_(slice), start_(Clock::now()) {}

  bool due() const { return Clock::now() - start_ >= slice_; }
  // Queued behind whatever else is ready on the loop; the session is the current one again
  // after, since other requests used theirs meanwhile.
  Awaitable<void> pause(db::Session& session) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    session.resume();
    start_ = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::microseconds slice_;
  Clock::time_point start_;
};

Awaitable<ImportedLab> build_lab(db::Session& session, controller::CoreController& ctl, const Dict& topology,
                                 ImportPacing pacing) {
  import_object(topology, "topology document");
  auto lab_section = topology.find("lab");
  if (lab_section == topology.end()) throw ValueError("topology document: no \"lab\" section");
  import_object(*lab_section, "the \"lab\" section");
  Dict lab_fields = Dict::object();
  lab_fields["title"] = import_opt_text(*lab_section, "title", "lab: ").value_or("");
  for (const char* key : {"description", "notes", "owner"}) {
    auto value = import_opt_text(*lab_section, key, "lab: ");
    lab_fields[key] = value ? Dict(*value) : Dict(nullptr);
  }
  const Dict& node_entries = import_list(topology, "nodes", "topology document: ");
  const Dict& link_entries = import_list(topology, "links", "topology document: ");
  const Dict& annotation_entries = import_list(topology, "annotations", "topology document: ");
  const Dict& smart_entries = import_list(topology, "smart_annotations", "topology document: ");

  auto lab = ctl.create_lab(session, std::move(lab_fields), false);
  auto undo = std::make_shared<ImportUndo>();
  undo->lab_id = lab->id();
  session.on_rollback([&ctl, undo] {
    for (const auto& id : undo->elements) ctl._state_handlers.erase(id);
    ctl._lab_event_trackers.erase(undo->lab_id);
  });

  ImportedLab out;
  out.lab = lab;
  std::unordered_map<std::string, ImportedNode> nodes;
  std::unordered_set<std::string> labels;
  ImportTagForms tag_forms;
  ImportPacer pacer(pacing.slice);
  nodes.reserve(node_entries.size());
  for (std::size_t i = 0; i < node_entries.size(); ++i) {
    if (pacer.due()) co_await pacer.pause(session);
    import_node(session, ctl, *lab, node_entries[i], i, nodes, labels, tag_forms, *undo, out.warnings);
  }
  std::unordered_set<const models::Interface*> linked;
  for (std::size_t i = 0; i < link_entries.size(); ++i) {
    if (pacer.due()) co_await pacer.pause(session);
    import_link(session, ctl, *lab, link_entries[i], i, nodes, linked, *undo);
  }
  for (std::size_t i = 0; i < annotation_entries.size(); ++i) {
    if (pacer.due()) co_await pacer.pause(session);
    ctl.create_annotation(session, lab->id(),
                          import_annotation_params(annotation_entries[i], "annotation " + std::to_string(i)));
  }
  // The nodes' tags made smart annotations already; the document's values replace theirs.
  for (std::size_t i = 0; i < smart_entries.size(); ++i) {
    const std::string what = "smart annotation " + std::to_string(i);
    Dict params = import_annotation_params(smart_entries[i], what);
    const std::string tag = import_id_text(params, "tag", what + ": ");
    if (auto existing = controller::lab_utils::get_smart_annotation_by_tag(session, lab->id(), tag)) {
      params.erase("tag");
      ctl.set_smart_annotation_data(session, existing->id(), params, lab->id());
    } else {
      ctl.create_smart_annotation(session, lab->id(), params);
    }
  }
  co_return out;
}

// Runs on the writer's thread: the session's rows, which nothing else touches meanwhile.
Awaitable<void> import_write(const std::function<void()>& write) {
  write();
  co_return;
}

}  // namespace

Awaitable<ImportedLab> create_lab_from_topology(db::Session& session, controller::CoreController& core_controller,
                                                const Dict& topology, ImportPacing pacing) {
  ImportedLab imported;
  try {
    session.keep_new_rows_private();
    imported = co_await build_lab(session, core_controller, topology, pacing);
    // Writing a large lab takes as long as building it; nothing else of the session is touched
    // until the work is back.
    std::function<void()> write = pacing.writer ? session.write_elsewhere() : nullptr;
    if (write) {
      co_await boost::asio::co_spawn(*pacing.writer, import_write(write), boost::asio::use_awaitable);
      session.finish_commit();
    } else {
      session.commit();
    }
  } catch (...) {
    session.rollback();
    throw;
  }
  co_return imported;
}

}  // namespace orvek_core::common::import_export
