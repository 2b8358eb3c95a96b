// An uploaded topology document is read before any right beyond lab creation is needed: the
// reader must refuse bad input with ValueError only, never crash, stay within its bounds, and
// what it accepts must survive the link form patch (or be refused by it with ValueError) and
// be written as YAML that reads back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/import_export/import_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ie = orvek_core::common::import_export;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvek_core::Dict doc;
  try {
    doc = ie::parse_topology_text(text);
  } catch (const orvek_core::common::ValueError&) {
    return 0;
  }
  if (doc.is_object() || doc.is_array()) {
    // The YAML text of what was read reads back equal: the writer quotes what would change type.
    const orvek_core::Dict again = ie::parse_topology_text(ie::topology_to_yaml(doc));
    if (again.dump() != doc.dump()) std::abort();
  }
  try {
    (void)ie::link_topology_patch(std::move(doc));
  } catch (const orvek_core::common::ValueError&) {
  }
  return 0;
}
