/*
 * Holds image definitions in memory by id and turns each incoming dictionary into a checked,
 * shared, constant object. from_dict validates against the schema before it reads a field. Adding
 * and updating go through it, then check the id and, when a lookup function was given, the node
 * definition; they change defs_ last, so a failed check leaves it as it was. Readers get shared
 * pointers or copies of the data, and exports give either the dictionary or YAML text.
 */
#include "orvek_core/node_definitions/image_definition_manager.h"

#include "orvek_core/node_definitions/schemas.h"
#include "orvek_core/node_definitions/yaml_dict.h"

namespace orvek_core::node_definitions {

using common::ImageDefinitionInvalid;
using common::ImageDefinitionNotFound;
using common::NodeDefinitionNotFound;

std::shared_ptr<const ImageDefinition> ImageDefinition::from_dict(Dict data) {
  if (!data.is_object()) throw ImageDefinitionInvalid(": an image definition must be a dictionary");
  if (auto fault = check_schema(SchemaKind::kImageDefinition, data)) {
    // A fault without a field is reported under the name (document).
    throw ImageDefinitionInvalid((fault->field.empty() ? std::string("(document)") : fault->field) +
                                 ": " + fault->message);
  }
  auto def = std::shared_ptr<ImageDefinition>(new ImageDefinition());
  def->id_ = data["id"].get<std::string>();
  def->node_definition_id_ = data["node_definition_id"].get<std::string>();
  // The default is written into the data itself, so exports show read_only even when the input
  // left it out.
  if (!data.contains("read_only")) data["read_only"] = false;
  // Moved last, since the lines above still read from data.
  def->data_ = std::move(data);
  return def;
}

bool ImageDefinition::read_only() const { return data_.value("read_only", false); }

std::string ImageDefinition::disk_subfolder() const {
  return text("disk_subfolder").value_or(id_);
}

std::optional<std::string> ImageDefinition::disk_image() const {
  auto file = disk_image_filename();
  if (!file || file->empty()) return std::nullopt;
  // With id img1, file a.qcow2 and no disk_subfolder this gives img1/a.qcow2; with disk_subfolder
  // base it gives base/a.qcow2.
  return disk_subfolder() + "/" + *file;
}

Dict ImageDefinition::configuration() const {
  auto it = data_.find("configuration");
  // A missing key gives JSON null, not an empty object.
  return it == data_.end() ? Dict(nullptr) : *it;
}

Dict ImageDefinition::testbed() const {
  auto it = data_.find("testbed");
  return it == data_.end() ? Dict(nullptr) : *it;
}

std::optional<std::string> ImageDefinition::text(std::string_view key) const {
  auto it = data_.find(key);
  // A value of another type counts as missing, so callers see nullopt rather than an exception.
  if (it == data_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> ImageDefinition::integer(std::string_view key) const {
  auto it = data_.find(key);
  // A number written with a fraction, such as 2.0, is not an integer here and gives nullopt.
  if (it == data_.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// ---- manager ----------------------------------------------------------------------------------

ImageDefinitionManager::ImageDefinitionManager(
    std::function<bool(std::string_view)> node_definition_exists)
    : nd_exists_(std::move(node_definition_exists)) {}

// Takes a definition that is already built and, unlike add_definition, does not ask whether its
// node definition exists.
void ImageDefinitionManager::put_loaded(ImageDefinitionPtr def) {
  if (defs_.contains(def->id()))
    throw ImageDefinitionInvalid("id: image definition " + def->id() + " already exists");
  defs_.emplace(def->id(), std::move(def));
}

void ImageDefinitionManager::add_definition(const Dict& data) {
  auto def = ImageDefinition::from_dict(data);
  if (defs_.contains(def->id()))
    throw ImageDefinitionInvalid("id: image definition " + def->id() + " already exists");
  if (nd_exists_ && !nd_exists_(def->node_definition_id()))
    throw NodeDefinitionNotFound(def->node_definition_id());
  defs_.emplace(def->id(), std::move(def));
}

void ImageDefinitionManager::update_definition(const Dict& data, bool read_only_update) {
  auto def = ImageDefinition::from_dict(data);
  auto it = defs_.find(def->id());
  if (it == defs_.end())
    throw ImageDefinitionNotFound("Image definition " + def->id() + " not found");
  // The stored definition decides, not the new one, so sending read_only as false does not unlock
  // a read-only entry.
  if (it->second->read_only() && !read_only_update)
    throw ImageDefinitionInvalid("Image definition " + def->id() + " is read-only");
  if (nd_exists_ && !nd_exists_(def->node_definition_id()))
    throw NodeDefinitionNotFound(def->node_definition_id());
  // Only the stored pointer changes; holders of the old definition keep it as it was.
  it->second = std::move(def);
}

void ImageDefinitionManager::remove_definition(std::string_view id) {
  auto it = defs_.find(id);
  if (it == defs_.end())
    throw ImageDefinitionNotFound("Image definition " + std::string(id) + " not found");
  defs_.erase(it);
}

ImageDefinitionPtr ImageDefinitionManager::get_image_definition(std::string_view id) const {
  auto it = defs_.find(id);
  if (it == defs_.end())
    throw ImageDefinitionNotFound("Image definition " + std::string(id) + " not found");
  return it->second;
}

Dict ImageDefinitionManager::export_definition(std::string_view id,
                                               std::optional<bool> to_json) const {
  if (to_json.value_or(false)) return export_definition_dict(id);
  // Without to_json, or with false, the YAML text is returned as a JSON string inside the Dict.
  return export_definition_text(id);
}

Dict ImageDefinitionManager::export_definition_dict(std::string_view id) const {
  return get_image_definition(id)->data();
}

std::string ImageDefinitionManager::export_definition_text(std::string_view id) const {
  return to_yaml(get_image_definition(id)->data());
}

Dict ImageDefinitionManager::export_list(bool include_ro) const {
  Dict out = Dict::array();
  for (const auto& [id, def] : defs_)
    if (include_ro || !def->read_only()) out.push_back(def->data());
  return out;
}

std::vector<ImageDefinitionPtr> ImageDefinitionManager::get_image_definitions_for_nd(
    std::string_view nd_id) const {
  std::vector<ImageDefinitionPtr> out;
  // Walks all definitions; an id that none of them uses gives an empty vector, not an exception.
  for (const auto& [id, def] : defs_)
    if (def->node_definition_id() == nd_id) out.push_back(def);
  return out;
}

std::vector<std::string> ImageDefinitionManager::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, def] : defs_) out.push_back(id);
  return out;
}

}  // namespace orvek_core::node_definitions
