// Definition files and definition requests come from users: the YAML reader and both
// definition builders must refuse bad input with their typed errors and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/node_definitions/image_definition_manager.h"
#include "orvek_core/node_definitions/node_definition.h"
#include "orvek_core/node_definitions/yaml_dict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvek_core::node_definitions;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orvek_core::Dict doc;
  try {
    doc = from_yaml(text);
  } catch (const orvek_core::common::Error&) {
    return 0;
  }
  try {
    auto nd = NodeDefinition::from_dict(doc);
    auto list = nd->physical_interface_list();
    list.complete();
    (void)from_yaml(to_yaml(nd->data()));
    (void)nd->ui_form({});
  } catch (const orvek_core::common::Error&) {
  }
  try {
    auto image = ImageDefinition::from_dict(doc);
    (void)from_yaml(to_yaml(image->data()));
  } catch (const orvek_core::common::Error&) {
  }
  return 0;
}
