// The card template parser and renderer on arbitrary template text: parse either refuses with
// TemplateError or gives a template whose rendering never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remarkbox/card_template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orvek_core::Dict vars = orvek_core::Dict::object();
  vars["text"] = std::string(text.substr(0, 64));
  vars["data"] = orvek_core::Dict{{"version", "2.7.0"}, {"n", 3}, {"nested", orvek_core::Dict{{"k", "<v>"}}}};
  try {
    auto t = remarkbox::CardTemplate::parse(text);
    (void)t.render(vars);
  } catch (const remarkbox::TemplateError&) {
  }
  (void)remarkbox::escape_for_card(text);
  return 0;
}
