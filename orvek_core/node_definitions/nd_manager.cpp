/*
 * Keeps node definitions in a map by id and leaves their image definitions to an
 * ImageDefinitionManager, which can ask back through a callback whether a node definition id is
 * held. Data enters from YAML files in load_folder or as dictionaries in add_definition and
 * update_definition, and NodeDefinition::from_dict checks it before the map changes. Reads return
 * shared pointers, dictionaries or YAML text taken from the held objects. A node definition must
 * be in the map before the images that name it are loaded, and it can be removed only after those
 * images are gone.
 */
#include "orvek_core/node_definitions/nd_manager.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "orvek_core/common/logging.h"
#include "orvek_core/node_definitions/yaml_dict.h"

namespace orvek_core::node_definitions {

namespace fs = std::filesystem;
using common::ImageDefinitionNotFound;
using common::NodeDefinitionInvalid;
using common::NodeDefinitionNotFound;

namespace {

common::Logger& log() { return common::get_logger("orvek_core.node_definitions.nd_manager"); }

// The definition files of one subfolder, sorted by name so loading order is stable.
std::vector<fs::path> definition_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder gives an empty list, so a definitions folder may hold just one of the two
  // subfolders.
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto ext = entry.path().extension();
    if ((ext == ".yaml" || ext == ".yml") && entry.is_regular_file(ec)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads and parses one file; throws ValueError with the reason.
Dict read_definition_file(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw common::ValueError("cannot read: " + ec.message());
  // The size is tested before the file is opened, so an oversized file is not read into memory. A
  // file of exactly 1048576 bytes (1 << 20) still passes.
  if (size > MAX_DEFINITION_FILE_BYTES)
    throw common::ValueError("file is larger than " + std::to_string(MAX_DEFINITION_FILE_BYTES) +
                             " bytes");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw common::ValueError("cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  Dict data = from_yaml(text.str());
  if (!data.is_object()) throw common::ValueError("(document): not a mapping");
  return data;
}

// The file's own name must be its definition's id: the core driver finds the file by id.
void check_file_name(const fs::path& file, const Dict& data) {
  auto id = data.find("id");
  // A missing or non-text id passes here and is left to the checks in from_dict. For sw1.yaml the
  // stem is sw1, so an id of sw2 is refused.
  if (id != data.end() && id->is_string() && id->get<std::string>() != file.stem().string())
    throw common::ValueError("id: " + id->get<std::string>() + " does not match the file name");
}

}  // namespace

// The callback holds this, so the manager must stay at one address for its whole life; the deleted
// copy operations ensure that.
NodeDefinitionManager::NodeDefinitionManager()
    : images_(std::make_unique<ImageDefinitionManager>(
          [this](std::string_view id) { return contains(id); })) {}

std::vector<LoadError> NodeDefinitionManager::load_folder(const fs::path& folder) {
  std::vector<LoadError> errors;
  auto refuse = [&](const fs::path& file, std::string message) {
    log().error("Skipping definition file %s: %s", file.string(), message);
    errors.push_back(LoadError{file, std::move(message)});
  };
  // Node definitions go first: the image loop below refuses an image whose node definition is not
  // yet in defs_.
  for (const auto& file : definition_files(folder / "node_definitions")) {
    try {
      Dict data = read_definition_file(file);
      check_file_name(file, data);
      auto def = NodeDefinition::from_dict(std::move(data));
      // Two files can share a stem and so an id: sw1.yaml sorts before sw1.yml, so the first is
      // kept and the second refused. Loading the same folder again refuses what is already held.
      if (defs_.contains(def->id())) {
        refuse(file, "id: node definition " + def->id() + " is already loaded");
        continue;
      }
      defs_.emplace(def->id(), std::move(def));
    } catch (const common::Error& e) {
      refuse(file, e.str());
    }
  }
  for (const auto& file : definition_files(folder / "image_definitions")) {
    try {
      Dict data = read_definition_file(file);
      check_file_name(file, data);
      auto def = ImageDefinition::from_dict(std::move(data));
      // Checked here because put_loaded does not look at the node definition.
      if (!contains(def->node_definition_id())) {
        refuse(file, "node_definition_id: node definition " + def->node_definition_id() +
                         " is not loaded");
        continue;
      }
      images_->put_loaded(std::move(def));
    } catch (const common::Error& e) {
      refuse(file, e.str());
    }
  }
  log().info("Loaded %d node definitions and %d image definitions from %s",
             static_cast<std::int64_t>(defs_.size()),
             static_cast<std::int64_t>(images_->ids().size()), folder.string());
  return errors;
}

void NodeDefinitionManager::add_definition(const Dict& data) {
  auto def = NodeDefinition::from_dict(data);
  if (defs_.contains(def->id()))
    throw NodeDefinitionInvalid("id: node definition " + def->id() + " already exists");
  defs_.emplace(def->id(), std::move(def));
}

void NodeDefinitionManager::update_definition(const Dict& data, bool read_only_update) {
  auto def = NodeDefinition::from_dict(data);
  auto it = defs_.find(def->id());
  if (it == defs_.end()) throw NodeDefinitionNotFound(def->id());
  // Tested ahead of the read-only rule, so read_only_update cannot open a virtual definition to
  // changes.
  if (is_virtual_node(def->id())) throw NodeDefinitionInvalid::virtual_definition(def->id());
  // The flag of the held definition counts, not that of the new data, so a plain update can make a
  // writable definition read-only. read_only_update lifts this test, and the whole dictionary is
  // then stored, not just its flag.
  if (it->second->read_only() && !read_only_update)
    throw NodeDefinitionInvalid("Node definition " + def->id() + " is read-only");
  // Swaps the pointer under the same key. Whoever fetched the definition earlier keeps the old
  // object and has to fetch it again to see the change.
  it->second = std::move(def);
}

void NodeDefinitionManager::remove_definition(std::string_view id) {
  auto it = defs_.find(id);
  if (it == defs_.end()) throw NodeDefinitionNotFound(std::string(id));
  auto images = images_->get_image_definitions_for_nd(id);
  if (!images.empty()) {
    std::string names;
    for (const auto& i : images) names += (names.empty() ? "" : ", ") + i->id();
    throw NodeDefinitionInvalid("Node definition " + std::string(id) +
                                " still has image definitions " + names);
  }
  defs_.erase(it);
}

NodeDefinitionPtr NodeDefinitionManager::get_definition(std::string_view nd_id) const {
  auto it = defs_.find(nd_id);
  if (it == defs_.end()) throw NodeDefinitionNotFound(std::string(nd_id));
  return it->second;
}

std::vector<std::string> NodeDefinitionManager::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, def] : defs_) out.push_back(id);
  return out;
}

Dict NodeDefinitionManager::export_definition(std::string_view id,
                                              std::optional<bool> to_json) const {
  // Without to_json the YAML text comes back as one JSON string, so a single return type serves
  // both forms.
  if (to_json.value_or(false)) return export_definition_dict(id);
  return export_definition_text(id);
}

Dict NodeDefinitionManager::export_definition_dict(std::string_view id) const {
  return get_definition(id)->data();
}

std::string NodeDefinitionManager::export_definition_text(std::string_view id) const {
  return to_yaml(get_definition(id)->data());
}

Dict NodeDefinitionManager::export_definition_list(bool include_ro) const {
  Dict out = Dict::array();
  for (const auto& [id, def] : defs_)
    if (include_ro || !def->read_only()) out.push_back(def->data());
  return out;
}

Dict NodeDefinitionManager::transform_nds_for_ui() const {
  const Dict compiled = compile_image_definitions_for_ui();
  Dict out = Dict::array();
  for (const auto& [id, def] : defs_) {
    auto listed = compiled.find(id);
    // compile_image_definitions_for_ui leaves hidden definitions out, so a missing key means
    // hidden. A visible definition without images has an empty list there and is still offered.
    if (listed == compiled.end()) continue;
    std::vector<std::string> images;
    for (const auto& i : *listed) images.push_back(i["id"].get<std::string>());
    out.push_back(def->ui_form(images));
  }
  return out;
}

Dict NodeDefinitionManager::compile_image_definitions_for_ui() const {
  Dict out = Dict::object();
  for (const auto& [id, def] : defs_) {
    if (!def->data()["ui"].value("visible", true)) continue;
    auto images = images_->get_image_definitions_for_nd(id);
    std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
    Dict list = Dict::array();
    for (const auto& i : images) {
      const Dict& d = i->data();
      list.push_back(Dict{{"id", i->id()},
                          {"label", d.value("label", i->id())},
                          {"description", d.value("description", "")},
                          {"read_only", i->read_only()}});
    }
    out[id] = std::move(list);
  }
  return out;
}

std::vector<ImageDefinitionPtr> NodeDefinitionManager::get_image_definition_list_for_nd_id(
    std::string_view nd_id) const {
  if (!contains(nd_id)) throw NodeDefinitionNotFound(std::string(nd_id));
  return images_->get_image_definitions_for_nd(nd_id);
}

Dict NodeDefinitionManager::export_image_definition_list_for_nd_id(std::string_view nd_id) const {
  Dict out = Dict::array();
  for (const auto& def : get_image_definition_list_for_nd_id(nd_id)) out.push_back(def->data());
  return out;
}

ImageDefinitionPtr NodeDefinitionManager::get_resolved_image_definition(
    const std::optional<std::string>& image_def_id, std::string_view nd_id) const {
  // Looked up first, so an unknown nd_id is reported as such even when the image id is unknown
  // too.
  auto nd = get_definition(nd_id);
  if (image_def_id && !image_def_id->empty()) {
    auto def = images_->get_image_definition(*image_def_id);
    if (def->node_definition_id() != nd_id)
      throw ImageDefinitionNotFound::not_in_node_definition(*image_def_id, nd_id);
    return def;
  }
  auto list = images_->get_image_definitions_for_nd(nd_id);
  // A default that is not among this node definition's images is no error: the search falls
  // through to the last image.
  if (!nd->default_image_definition().empty()) {
    for (const auto& def : list)
      if (def->id() == nd->default_image_definition()) return def;
  }
  if (list.empty())
    throw ImageDefinitionNotFound("No image definition found for node definition " +
                                  std::string(nd_id));
  // Ids sort as text: of img-1, img-2 and img-10 the last is img-2, not img-10.
  return list.back();
}

Dict NodeDefinitionManager::get_image_definition_configuration(
    const std::optional<std::string>& image_def_id, std::string_view nd_id) const {
  // get_resolved_image_definition throws when there is no image to pick, so that case is answered
  // with null before the call.
  if ((!image_def_id || image_def_id->empty()) &&
      images_->get_image_definitions_for_nd(nd_id).empty()) {
    get_definition(nd_id);  // an unknown node definition still fails
    return nullptr;
  }
  return get_resolved_image_definition(image_def_id, nd_id)->configuration();
}

Dict NodeDefinitionManager::get_qatra_data(const std::optional<std::string>& image_def_id,
                                           const NodeDefinition& node_definition) const {
  Dict data = node_definition.testbed();
  Dict image_part = nullptr;
  // An image id that is not held is ignored rather than refused. When no id is given, no default
  // image is looked up either, and the data comes from the node definition alone.
  if (image_def_id && !image_def_id->empty() && images_->contains(*image_def_id))
    image_part = images_->get_image_definition(*image_def_id)->testbed();
  if (data.is_null() && image_part.is_null()) return nullptr;
  // The image may bring entries where the node definition has none, and the merge needs an object
  // to write into.
  if (data.is_null()) data = Dict::object();
  if (image_part.is_object()) common::dict_update(data, image_part);
  return data;
}

}  // namespace orvek_core::node_definitions
