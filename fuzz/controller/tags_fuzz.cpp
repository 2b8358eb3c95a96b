// Node tags come from users and end in a column that another daemon parses: the text checks,
// the case folding, the port reading and the normalisation must refuse bad input with their
// typed errors, never crash, and never store a tag that holds the separator.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/models/models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvek_core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // One tag per line; the first line is also carried by another node of the lab.
  std::vector<std::string> tags;
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    tags.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (const auto& tag : tags) {
    try {
      controller::utils::check_tag_text(tag);
    } catch (const common::ValueError&) {
    }
    (void)controller::utils::fold_tag(tag);
    (void)controller::utils::tag_host_port(tag);
  }
  auto lab = models::make<models::Lab>();
  auto node = models::make<models::Node>();
  auto other = models::make<models::Node>();
  node->set_lab(lab.get());
  other->set_lab(lab.get());
  other->set_tags({tags.front()});
  try {
    const auto stored = controller::utils::process_tags(*node, tags);
    if (stored.size() != tags.size()) std::abort();
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (stored[i].find(models::SEPARATOR) != std::string::npos) std::abort();
  } catch (const common::TagDuplicate&) {
  }
  return 0;
}
