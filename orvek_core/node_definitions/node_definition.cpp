/*
 * Turns a node definition dictionary into a checked object and applies it to nodes. from_dict runs
 * the schema check, then the rules that span several fields, and copies often used values into
 * members while keeping the full dictionary for the rest. physical_interface_list hands out a
 * planner for one node's interfaces: check the existing ones in slot order, add the requested
 * ones, then call complete once for the rows to create. sync_parameters and sync_configuration
 * bring a node in line with the definition, and ui_form gives the simplified form for the user
 * interface.
 */
#include "orvek_core/node_definitions/node_definition.h"

#include <set>
#include <stdexcept>

#include "orvek_core/models/models.h"
#include "orvek_core/node_definitions/models.h"
#include "orvek_core/node_definitions/schemas.h"

namespace orvek_core::node_definitions {

using common::InvalidInterfaceParameter;
using common::NodeDefinitionInvalid;
using common::ValueError;

// from_dict, asdict and ui_form loop over this list, so a new name here also needs a branch in
// SimDataSimplified::get, which throws for a name it does not know.
const std::vector<std::string>& INHERITABLE_PROPERTIES() {
  static const std::vector<std::string> names{"ram", "cpus", "cpu_limit", "data_volume",
                                              "boot_disk_size"};
  return names;
}

namespace {

// Tells unset from zero: a missing key or a null gives nullopt, while 0 comes back as 0.
std::optional<std::int64_t> opt_int(const Dict& section, std::string_view key) {
  if (!section.is_object()) return std::nullopt;
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A missing or non-object section reads as an empty one, so calls can be nested, as with device
// and interfaces, without tests in between. The result refers into d or to the shared empty
// object, so d must outlive it.
const Dict& section(const Dict& d, std::string_view key) {
  static const Dict empty = Dict::object();
  auto it = d.find(key);
  return it != d.end() && it->is_object() ? *it : empty;
}

// A null counts as absent, so a YAML key written without a value gets the fallback as well.
template <class T>
T value_or(const Dict& s, std::string_view key, T fallback) {
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  return it->get<T>();
}

}  // namespace

// ---- SimDataSimplified / InheritedFields ------------------------------------------------------

std::optional<std::int64_t> SimDataSimplified::get(std::string_view property) const {
  if (property == "ram") return ram;
  if (property == "cpus") return cpus;
  if (property == "cpu_limit") return cpu_limit;
  if (property == "data_volume") return data_volume;
  if (property == "boot_disk_size") return boot_disk_size;
  throw std::out_of_range("not an inheritable property: " + std::string(property));
}

Dict SimDataSimplified::asdict() const {
  Dict d = Dict::object();
  d["driver"] = driver;
  d["domain_driver"] = domain_driver;
  for (const auto& name : INHERITABLE_PROPERTIES()) {
    auto v = get(name);
    d[name] = v ? Dict(*v) : Dict(nullptr);
  }
  d["video"] = video;
  d["serial_ports"] = serial_ports;
  return d;
}

Dict InheritedFields::asdict() const {
  Dict d = Dict::object();
  d["ui"] = Dict::object();
  d["image"] = Dict::object();
  for (const auto& name : INHERITABLE_PROPERTIES()) {
    d["ui"][name] = ui.at(name);
    d["image"][name] = image.at(name);
  }
  return d;
}

// ---- interface list ---------------------------------------------------------------------------

NodeDefinitionInterfaceList::NodeDefinitionInterfaceList(std::string definition_id,
                                                         std::vector<std::string> labels,
                                                         std::int64_t min_count,
                                                         bool allow_custom_mac)
    : definition_id_(std::move(definition_id)),
      labels_(std::move(labels)),
      min_count_(min_count),
      allow_custom_mac_(allow_custom_mac) {}

// existing_ is both the number of interfaces accepted so far and the next slot expected, so they
// must come in slot order without gaps: after slots 0 and 1, just slot 2 is accepted. A call that
// throws does not count.
void NodeDefinitionInterfaceList::check(std::optional<std::int64_t> slot, std::string_view label) {
  if (!slot || *slot != existing_) {
    throw InvalidInterfaceParameter("Interface " + std::string(label) + " has slot " +
                                    (slot ? std::to_string(*slot) : std::string("None")) +
                                    ", expected slot " + std::to_string(existing_));
  }
  // With four labels and four interfaces accepted, slot 4 matches existing_ but has no label, so
  // this test must come before labels_ is indexed.
  if (*slot >= capacity()) {
    throw InvalidInterfaceParameter("Node definition " + definition_id_ + " has no interface slot " +
                                    std::to_string(*slot));
  }
  const auto& expected = labels_[static_cast<std::size_t>(*slot)];
  if (label != expected) {
    throw InvalidInterfaceParameter("Interface slot " + std::to_string(*slot) + " of " +
                                    definition_id_ + " is labelled " + expected + ", not " +
                                    std::string(label));
  }
  ++existing_;
}

bool NodeDefinitionInterfaceList::contains(std::int64_t slot) const {
  return (slot >= 0 && slot < existing_) || requested_.contains(slot);
}

// Every test runs before fields or requested_ changes, so a refused request leaves both as they
// were. On success fields receives the chosen slot, and the planned interface waits in requested_
// until complete.
void NodeDefinitionInterfaceList::add(Dict& fields) {
  if (!fields.is_object()) throw InvalidInterfaceParameter("Interface fields must be a dictionary");
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.key() != "slot" && it.key() != "label" && it.key() != "mac_address")
      throw InvalidInterfaceParameter("Unknown interface field " + it.key());
  }
  std::int64_t slot = 0;
  auto s = fields.find("slot");
  if (s == fields.end() || s->is_null()) {
    // Without a slot the interface goes after the highest one known: with 2 existing interfaces
    // and slot 5 requested, the next is 6. Slots 2 to 4 stay open for explicit requests, and
    // complete fills those still open.
    slot = existing_;
    if (!requested_.empty()) slot = std::max(slot, requested_.rbegin()->first + 1);
  } else if (s->is_number_integer()) {
    slot = s->get<std::int64_t>();
  } else {
    throw InvalidInterfaceParameter("Interface slot must be an integer");
  }
  if (slot < 0 || slot >= capacity()) {
    throw InvalidInterfaceParameter("Node definition " + definition_id_ +
                                    " has no interface slot " + std::to_string(slot) + " (" +
                                    std::to_string(capacity()) + " interfaces)");
  }
  if (contains(slot))
    throw InvalidInterfaceParameter("Interface slot " + std::to_string(slot) + " is taken");
  const auto& label = labels_[static_cast<std::size_t>(slot)];
  auto l = fields.find("label");
  if (l != fields.end() && !l->is_null() && (!l->is_string() || l->get<std::string>() != label)) {
    throw InvalidInterfaceParameter("Interface slot " + std::to_string(slot) + " of " +
                                    definition_id_ + " is labelled " + label);
  }
  auto m = fields.find("mac_address");
  // A null mac_address counts as not given, so it is accepted even where custom addresses are not
  // allowed.
  const Dict mac = m != fields.end() ? *m : Dict(nullptr);
  if (!mac.is_null() && !allow_custom_mac_) {
    throw InvalidInterfaceParameter("Node definition " + definition_id_ +
                                    " does not allow custom MAC addresses");
  }
  Dict planned = Dict::object();
  planned["slot"] = slot;
  planned["label"] = label;
  planned["type"] = "physical";
  if (!mac.is_null()) planned["mac_address"] = mac;
  // Written back last: it may move the dictionary's entries.
  fields["slot"] = slot;
  requested_[slot] = std::move(planned);
}

std::vector<Dict> NodeDefinitionInterfaceList::complete() {
  std::vector<Dict> out;
  // A second call gives an empty list, so the same interfaces are not handed out for creation
  // twice.
  if (completed_) return out;
  completed_ = true;
  // Takes the larger of what exists and min_count, then stretches to the highest requested slot.
  // With 1 existing interface, min_count 2 and slot 4 requested, upto is 5: slots 1 to 4 come out,
  // of which 1, 2 and 3 are filled in from the labels.
  std::int64_t upto = std::max(existing_, std::min(min_count_, capacity()));
  if (!requested_.empty()) upto = std::max(upto, requested_.rbegin()->first + 1);
  for (std::int64_t slot = existing_; slot < upto; ++slot) {
    auto it = requested_.find(slot);
    if (it != requested_.end()) {
      out.push_back(it->second);
      continue;
    }
    Dict f = Dict::object();
    f["slot"] = slot;
    f["label"] = labels_[static_cast<std::size_t>(slot)];
    f["type"] = "physical";
    out.push_back(std::move(f));
  }
  // The new interfaces now count as existing, so contains still reports their slots once
  // requested_ is emptied.
  existing_ = upto;
  requested_.clear();
  return out;
}

// ---- NodeDefinition ---------------------------------------------------------------------------

std::shared_ptr<const NodeDefinition> NodeDefinition::from_dict(Dict data) {
  if (!data.is_object()) throw NodeDefinitionInvalid(": a node definition must be a dictionary");
  // The reads below use keys such as general and sim without testing for them, so the schema check
  // has to come first.
  if (auto fault = check_schema(SchemaKind::kNodeDefinition, data)) {
    throw NodeDefinitionInvalid((fault->field.empty() ? std::string("(document)") : fault->field) +
                                ": " + fault->message);
  }
  auto nd = std::shared_ptr<NodeDefinition>(new NodeDefinition());
  nd->id_ = data["id"].get<std::string>();
  const Dict& general = data["general"];
  nd->nature_ = general["nature"].get<std::string>();
  // Written into the dictionary and not just a member, so data() and the exports show the flag
  // even when the source left it out.
  if (!general.contains("read_only")) data["general"]["read_only"] = false;

  const Dict& ifaces = section(section(data, "device"), "interfaces");
  for (const auto& l : ifaces["physical"]) nd->labels_.push_back(l.get<std::string>());
  const auto capacity = static_cast<std::int64_t>(nd->labels_.size());
  // Eight labels without default_count give a default of 8, and without min_count a minimum of 0;
  // a default_count of 9 is then refused.
  nd->default_count_ = value_or<std::int64_t>(ifaces, "default_count", capacity);
  nd->min_count_ = value_or<std::int64_t>(ifaces, "min_count", 0);
  if (nd->default_count_ > capacity)
    throw NodeDefinitionInvalid("device.interfaces.default_count: more than the " +
                                std::to_string(capacity) + " physical interfaces");
  if (nd->min_count_ > capacity)
    throw NodeDefinitionInvalid("device.interfaces.min_count: more than the " +
                                std::to_string(capacity) + " physical interfaces");
  nd->has_loopback_zero_ = value_or<bool>(ifaces, "has_loopback_zero", false);
  nd->loopback_zero_id_ = value_or<std::string>(ifaces, "loopback_zero_id", "");
  if (nd->has_loopback_zero_ && nd->loopback_zero_id_.empty())
    throw NodeDefinitionInvalid("device.interfaces.loopback_zero_id: required with has_loopback_zero");
  nd->allow_custom_mac_ = value_or<bool>(ifaces, "allow_custom_mac", true);

  const Dict& sim = data["sim"];
  nd->domain_driver_ = sim["domain_driver"].get<std::string>();
  const bool virtual_kind = nd->domain_driver_ == "none";
  // The rule runs one way: the ids in VIRTUAL_NODES must have the driver none, but another id may
  // have it too, and is_virtual then holds for it as well.
  if (is_virtual_node(nd->id_) && !virtual_kind)
    throw NodeDefinitionInvalid("sim.domain_driver: " + nd->id_ + " runs no image and must be none");

  const Dict& params = section(data, "parameters");
  if (virtual_kind && !params.empty())
    throw NodeDefinitionInvalid("parameters: a definition that runs no image takes no parameters");

  const Dict& inherited = section(data, "inherited");
  for (const auto& name : INHERITABLE_PROPERTIES()) {
    // Unless the definition says otherwise, all of these are inheritable when it runs an image and
    // none when it does not. filter_node_inherited_properties decides by the ui half.
    nd->inherited_.ui[name] = value_or<bool>(section(inherited, "ui"), name, !virtual_kind);
    nd->inherited_.image[name] = value_or<bool>(section(inherited, "image"), name, !virtual_kind);
  }

  const Dict& conf = section(data, "configuration");
  std::set<std::string> names;
  for (const auto& f : section(conf, "provisioning").value("files", Dict::array())) {
    ConfigFile cf{f["name"].get<std::string>(), value_or<bool>(f, "editable", true),
                  value_or<std::string>(f, "content", "")};
    // sync_configuration matches a node's files to these by name, so two files of the same name
    // could not be told apart.
    if (!names.insert(cf.name).second)
      throw NodeDefinitionInvalid("configuration.provisioning.files: file " + cf.name +
                                  " is named twice");
    nd->config_files_.push_back(std::move(cf));
  }
  nd->has_config_extraction_ = value_or<bool>(conf, "extraction", false);

  const Dict& boot = section(data, "boot");
  nd->boot_timeout_ = value_or<std::int64_t>(boot, "timeout", 600);
  for (const auto& l : boot.value("completed", Dict::array()))
    nd->boot_completed_.push_back(l.get<std::string>());
  nd->default_image_ = value_or<std::string>(data, "default_image_definition", "");
  // Moved last, because ifaces, sim, conf and the other references above point into data.
  nd->data_ = std::move(data);
  return nd;
}

bool NodeDefinition::read_only() const { return data_["general"].value("read_only", false); }

bool NodeDefinition::is_virtual() const noexcept { return domain_driver_ == "none"; }

Dict NodeDefinition::parameters() const { return section(data_, "parameters"); }

SimDataSimplified NodeDefinition::get_driver_sim_data_simplified() const {
  const Dict& sim = data_["sim"];
  SimDataSimplified s;
  s.driver = sim["driver"].get<std::string>();
  s.domain_driver = domain_driver_;
  s.ram = opt_int(sim, "ram");
  s.cpus = opt_int(sim, "cpus");
  s.cpu_limit = opt_int(sim, "cpu_limit");
  s.data_volume = opt_int(sim, "data_volume");
  s.boot_disk_size = opt_int(sim, "boot_disk_size");
  s.video = value_or<bool>(sim, "video", false);
  s.serial_ports =
      value_or<std::int64_t>(section(section(data_, "device"), "interfaces"), "serial_ports", 0);
  return s;
}

// Names the fields of a request that this definition does not let a node set. With ram switched
// off under inherited.ui, a request for ram 2048 and cpus 2 gives back ram alone; a null ram is no
// override and passes.
std::vector<std::string> NodeDefinition::filter_node_inherited_properties(const Dict& fields) const {
  std::vector<std::string> refused;
  if (!fields.is_object()) return refused;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->is_null()) continue;
    auto ui = inherited_.ui.find(it.key());
    if (ui != inherited_.ui.end() && !ui->second) {
      refused.push_back(it.key());
    } else if (it.key() == "image_definition" && is_virtual() &&
               !(it->is_string() && it->get<std::string>().empty())) {
      // An empty text names no image and passes; on a virtual definition, which runs none, another
      // non-null value is refused.
      refused.push_back(it.key());
    }
  }
  return refused;
}

NodeDefinitionInterfaceList NodeDefinition::physical_interface_list() const {
  return NodeDefinitionInterfaceList(id_, labels_, min_count_, allow_custom_mac_);
}

Dict NodeDefinition::testbed() const {
  auto it = data_.find("testbed");
  return it == data_.end() ? Dict(nullptr) : *it;
}

// The result has exactly the declared parameters: values the node already has are kept, new
// parameters start at the declared value, and those no longer declared drop out. Declared a=1 and
// b=2 against a node with b=5 and c=7 gives a=1 and b=5.
void NodeDefinition::sync_parameters(models::Node& node) const {
  const Dict declared = parameters();
  const Dict& current = node.parameters();
  Dict next = Dict::object();
  for (auto it = declared.begin(); it != declared.end(); ++it) {
    auto have = current.is_object() ? current.find(it.key()) : current.end();
    next[it.key()] = (current.is_object() && have != current.end()) ? *have : it.value();
  }
  node.set_parameters(std::move(next));
}

// The image's configuration goes before the definition's own content. A plain text applies to the
// main file alone, while a list is searched by file name, and a matching entry without content
// gives an empty text. A file the image does not cover gets the definition's content.
std::string NodeDefinition::file_default(const ConfigFile& f, const Dict& image_configuration,
                                         bool main) const {
  if (image_configuration.is_string() && main) return image_configuration.get<std::string>();
  if (image_configuration.is_array()) {
    for (const auto& entry : image_configuration)
      if (entry.is_object() && entry.value("name", "") == f.name)
        return entry.value("content", "");
  }
  return f.content;
}

void NodeDefinition::sync_configuration(models::Node& node, const Dict& value,
                                        const Dict& image_configuration) const {
  if (nature_ == "unmanaged_switch") return;

  if (nature_ == "external_connector") {
    // The connector's key comes from the first source that has one: a text, a file's content, the
    // first file of a list, the node's present configuration, and last the definition's first
    // file. An empty list therefore falls back to the node's present key.
    std::optional<std::string> key;
    if (value.is_string()) {
      key = value.get<std::string>();
    } else if (value.is_object() && value.contains("content")) {
      key = value["content"].get<std::string>();
    } else if (value.is_array() && !value.empty() && value[0].is_object()) {
      key = value[0].value("content", "");
    }
    if (!key) {
      key = node.configuration();
      if (!key) key = config_files_.empty() ? std::string() : config_files_.front().content;
    }
    node.set_configuration(*key);
    const std::string file_name = config_files_.empty() ? "default" : config_files_.front().name;
    models::NodeConfiguration* first = node.configuration_file();
    if (first == nullptr) {
      auto row = models::make<models::NodeConfiguration>();
      row->set_name(file_name);
      row->set_node(&node);
      first = row.get();
    }
    first->set_content(*key);
    return;
  }

  // From here on config_files_.front() is used without a test, so a definition without files must
  // not get past this line.
  if (!has_configuration_provisioning()) return;

  // Requested contents by file name; `replace_all` resets unnamed files to their defaults.
  std::map<std::string, std::string, std::less<>> wanted;
  bool replace_all = false;
  // A file without a name means the main one, the first in the definition. When two entries name
  // the same file, the later one wins.
  auto take = [&](const Dict& entry) {
    if (!entry.is_object())
      throw ValueError("A configuration file must be a dictionary with name and content");
    std::string name = entry.contains("name") && entry["name"].is_string()
                           ? entry["name"].get<std::string>()
                           : config_files_.front().name;
    auto content = entry.find("content");
    if (content == entry.end() || !content->is_string())
      throw ValueError("Configuration file " + name + " has no content text");
    wanted[name] = content->get<std::string>();
  };
  if (value.is_string()) {
    wanted[config_files_.front().name] = value.get<std::string>();
  } else if (value.is_object() && !value.empty()) {
    take(value);
  } else if (value.is_array()) {
    for (const auto& entry : value) take(entry);
    // A list stands for the full set of files: those it leaves out go back to their defaults, and
    // an empty list resets them all. A text or a single file leaves the node's other existing
    // files alone.
    replace_all = true;
  } else if (!value.is_null() && !value.is_object()) {
    throw ValueError("A configuration must be a text, a file or a list of files");
  }
  // All requested files are checked before a row is written, so one unknown or non-editable name
  // refuses the request without changing the node.
  for (const auto& [name, content] : wanted) {
    auto spec = std::find_if(config_files_.begin(), config_files_.end(),
                             [&key = name](const ConfigFile& f) { return f.name == key; });
    if (spec == config_files_.end())
      throw ValueError("Node definition " + id_ + " has no configuration file " + name);
    if (!spec->editable)
      throw ValueError("Configuration file " + name + " of node definition " + id_ +
                       " is not editable");
  }

  // Null and an empty object request nothing, yet this loop still creates the rows the node lacks,
  // with their default content.
  for (std::size_t i = 0; i < config_files_.size(); ++i) {
    const ConfigFile& spec = config_files_[i];
    models::NodeConfiguration* row = nullptr;
    for (const auto& c : node.configs())
      if (c->name() == spec.name) row = c.get();
    auto w = wanted.find(spec.name);
    if (row == nullptr) {
      auto made = models::make<models::NodeConfiguration>();
      made->set_name(spec.name);
      made->set_node(&node);
      row = made.get();
      row->set_content(w != wanted.end() ? w->second
                                         : file_default(spec, image_configuration, i == 0));
      // altered marks content that came from a request rather than a default, even when the two
      // texts are equal.
      row->set_altered(w != wanted.end());
    } else if (w != wanted.end()) {
      row->set_content(w->second);
      row->set_altered(true);
    } else if (replace_all) {
      row->set_content(file_default(spec, image_configuration, i == 0));
      row->set_altered(false);
    }
  }
}

Dict NodeDefinition::ui_form(const std::vector<std::string>& image_definition_ids) const {
  const Dict& ui = data_["ui"];
  const auto sim = get_driver_sim_data_simplified();
  Dict d = Dict::object();
  d["id"] = id_;
  d["label"] = ui["label"];
  d["label_prefix"] = ui["label_prefix"];
  d["icon"] = ui["icon"];
  // The description falls back from ui to general and then to an empty text, and the group falls
  // back to the nature.
  d["description"] = ui.value("description", data_["general"].value("description", ""));
  d["group"] = ui.value("group", nature_);
  d["nature"] = nature_;
  d["read_only"] = read_only();
  d["interfaces"] = Dict::object();
  d["interfaces"]["physical"] = labels_;
  d["interfaces"]["default_count"] = default_count_;
  d["interfaces"]["has_loopback_zero"] = has_loopback_zero_;
  d["interfaces"]["serial_ports"] = sim.serial_ports;
  d["resources"] = Dict::object();
  for (const auto& name : INHERITABLE_PROPERTIES()) {
    auto v = sim.get(name);
    d["resources"][name] = v ? Dict(*v) : Dict(nullptr);
  }
  d["video"] = sim.video;
  d["has_configuration"] = has_configuration_provisioning();
  d["image_definitions"] = image_definition_ids;
  // The part of the definition the desktop tool reads: its serial lines and whether it has a
  // screen, under the definition's own section names.
  d["general"] = data_.value("general", Dict(Dict::object()));
  d["ui"] = ui;
  Dict ifaces = Dict::object();
  if (auto dev = data_.find("device"); dev != data_.end() && dev->is_object())
    if (auto it = dev->find("interfaces"); it != dev->end() && it->is_object()) ifaces = *it;
  d["device"] = Dict{{"interfaces", Dict{{"management", ifaces.value("management", Dict(Dict::array()))},
                                         {"physical", labels_},
                                         {"serial_ports", sim.serial_ports},
                                         {"has_loopback_zero", has_loopback_zero_}}}};
  // The flags are derived, not copied from the sim section: two serial ports with the driver none
  // give console true and simulate false.
  d["sim"] = Dict{{"ram", sim.ram ? Dict(*sim.ram) : Dict()},
                  {"console", sim.serial_ports > 0},
                  {"simulate", sim.domain_driver != "none"},
                  {"vnc", sim.video}};
  return d;
}

}  // namespace orvek_core::node_definitions
