// A -template file is the operator's text: parsing it must refuse or accept, never misbehave, and
// an accepted template renders with the runner's fields or fails with its own error.
#include <cstdint>
#include <string_view>

#include "pkg/jevrunner/runner.h"
#include "pkg/kit/text_template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)pkg::jevrunner::RenderArgs(text, pkg::jevrunner::TemplateFields(256, 1, 0, 10, (size & 1) != 0));
  } catch (const pkg::kit::TextTemplateError&) {
  }
  return 0;
}
