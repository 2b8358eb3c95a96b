/*
 * Offers the sample topologies as a listing or as a newly created lab. Both paths parse the texts
 * from sample_lab_texts() on every call and keep no result.
 */
#include "orvek_core/sample/sample_data.h"

#include "orvek_core/common/import_export/import_export.h"

namespace orvek_core::sample {

namespace {

namespace ie = common::import_export;

// The pointer leads into the container behind sample_lab_texts(), which must therefore outlive its
// use.
const std::string* sample_lab_text(std::string_view lab_name) {
  for (const auto& [name, text] : sample_lab_texts())
    if (name == lab_name) return &text;
  return nullptr;
}

// A missing key or a value that is not a list counts as 0.
std::size_t sample_list_size(const Dict& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

Dict get_sample_lab_list() {
  Dict list = Dict::object();
  for (const auto& [name, text] : sample_lab_texts()) {
    const Dict doc = ie::parse_topology_text(text);
    const Dict& lab = common::dict_at(doc, "lab");
    Dict entry = Dict::object();
    entry["title"] = common::dict_get(lab, "title");
    entry["description"] = common::dict_get(lab, "description");
    entry["node_count"] = sample_list_size(doc, "nodes");
    entry["link_count"] = sample_list_size(doc, "links");
    // The key is the same name that import_sample_lab looks up.
    list[name] = std::move(entry);
  }
  return list;
}

// The name and user id are taken by value and live in the coroutine; session and controller are
// references and must outlast the await.
common::Awaitable<std::shared_ptr<models::Lab>> import_sample_lab(db::Session& session,
                                                                 controller::CoreController& core_controller,
                                                                 std::string lab_name,
                                                                 std::optional<std::string> user_id) {
  const std::string* text = sample_lab_text(lab_name);
  if (text == nullptr) throw SampleLabNotFound(lab_name);
  Dict doc = ie::link_topology_patch(ie::parse_topology_text(*text));
  // Replaces any owner in the text; without a user it becomes null.
  common::dict_at(doc, "lab")["owner"] = user_id ? Dict(*user_id) : Dict(nullptr);
  auto imported = co_await ie::create_lab_from_topology(session, core_controller, std::move(doc));
  co_return imported.lab;
}

}  // namespace orvek_core::sample
