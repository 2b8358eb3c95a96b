// Reading an uploaded topology document within fixed bounds, writing one as YAML, and the link
// form patch. The YAML reader builds the dictionary from the parser's events itself instead of
// loading a node tree: that way an alias is copied under a budget the reader keeps, and a
// document whose aliases nest (each level repeating the one below) is refused after a bounded
// amount of work instead of being expanded.
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/node_definitions/yaml_dict.h"
#include "pkg/kit/utf8.h"

namespace orvek_core::common::import_export {

namespace {

[[noreturn]] void topology_text_fault(const std::string& what) {
  throw ValueError("topology document: " + what);
}

[[noreturn]] void topology_yaml_fault(const YAML::Mark& mark, const std::string& what) {
  topology_text_fault("line " + std::to_string(mark.line + 1) + ", column " +
                      std::to_string(mark.column + 1) + ": " + what);
}

void check_topology_utf8(std::string_view text) {
  if (!pkg::kit::IsUtf8(text)) topology_text_fault("the text is not valid UTF-8");
}

// Builds one document from the parser's events, counting every value made (an alias at the
// size of what it copies) against the document bounds.
class TopologyYamlBuilder final : public YAML::EventHandler {
 public:
  Dict take_root() { return std::move(root_); }
  int documents() const noexcept { return documents_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) topology_yaml_fault(mark, "more than one YAML document");
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (expecting_key()) topology_yaml_fault(mark, "a mapping key must be text");
    place(mark, Dict(nullptr), anchor, 1);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) topology_yaml_fault(mark, "an alias names a value that is not complete");
    const Anchored& a = it->second;
    alias_values_ += a.values;
    if (alias_values_ > kMaxYamlAliasValues)
      topology_yaml_fault(mark, "aliases copy more than " + std::to_string(kMaxYamlAliasValues) +
                                    " values");
    if (expecting_key()) {
      if (!a.value.is_string()) topology_yaml_fault(mark, "a mapping key must be text");
      stack_.back().key = a.value.get<std::string>();
      return;
    }
    place(mark, a.value, YAML::NullAnchor, a.values);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Escapes decode to bytes ("\\0" in a plain scalar becomes one that is not UTF-8).
    if (!pkg::kit::IsUtf8(value)) topology_yaml_fault(mark, "a value is not valid UTF-8");
    if (expecting_key()) {
      count(mark, 1);
      stack_.back().key = value;
      if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{Dict(value), 1};
      return;
    }
    // "!" marks a quoted scalar, which stays text; a plain one is typed.
    Dict typed = tag == "!" ? Dict(value) : node_definitions::plain_scalar_value(value);
    place(mark, std::move(typed), anchor, 1);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Dict::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Dict::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Dict value;
    YAML::anchor_t anchor;
    std::size_t values_before;  // the count when the frame opened
    YAML::Mark mark;
    std::optional<std::string> key;  // mappings: the key whose value comes next
  };
  struct Anchored {
    Dict value;
    std::size_t values;
  };

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
  }

  void count(const YAML::Mark& mark, std::size_t n) {
    values_ += n;
    if (values_ > kMaxTopologyValues)
      topology_yaml_fault(mark, "more than " + std::to_string(kMaxTopologyValues) + " values");
  }

  void open(const YAML::Mark& mark, Dict empty, YAML::anchor_t anchor) {
    if (expecting_key()) topology_yaml_fault(mark, "a mapping key must be text");
    if (static_cast<int>(stack_.size()) >= kMaxTopologyDepth)
      topology_yaml_fault(mark, "nesting deeper than " + std::to_string(kMaxTopologyDepth));
    count(mark, 1);
    stack_.push_back(Frame{std::move(empty), anchor, values_, mark, std::nullopt});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    const std::size_t values = values_ - frame.values_before + 1;
    if (frame.anchor != YAML::NullAnchor) anchors_[frame.anchor] = Anchored{frame.value, values};
    attach(frame.mark, std::move(frame.value));
  }

  // A finished scalar or alias copy: counted, remembered under its anchor, attached.
  void place(const YAML::Mark& mark, Dict value, YAML::anchor_t anchor, std::size_t values) {
    count(mark, values);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{value, values};
    attach(mark, std::move(value));
  }

  void attach(const YAML::Mark& mark, Dict value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
      return;
    }
    std::string key = std::move(*top.key);
    top.key.reset();
    if (!top.value.contains(key) && top.value.size() >= kMaxMappingKeys)
      topology_yaml_fault(mark, "a mapping with more than " + std::to_string(kMaxMappingKeys) +
                                    " keys");
    top.value[key] = std::move(value);
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::size_t values_ = 0;
  std::size_t alias_values_ = 0;
  int documents_ = 0;
  Dict root_;
};

Dict parse_topology_yaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  TopologyYamlBuilder builder;
  try {
    YAML::Parser parser(in);
    // The builder refuses a second document when the parser reports it.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::Exception& e) {
    topology_yaml_fault(e.mark, e.msg);
  }
  if (builder.documents() == 0) topology_text_fault("empty document");
  return builder.take_root();
}

Dict parse_topology_json(std::string_view text) {
  // Key counts of the mappings being read, innermost last.
  std::vector<std::size_t> keys;
  std::size_t values = 0;
  Dict::parser_callback_t guard = [&](int, nlohmann::json::parse_event_t event, Dict&) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (static_cast<int>(keys.size()) >= kMaxTopologyDepth)
          topology_text_fault("nesting deeper than " + std::to_string(kMaxTopologyDepth));
        keys.push_back(0);
        break;
      case E::object_end:
      case E::array_end:
        keys.pop_back();
        break;
      case E::key:
        if (!keys.empty() && ++keys.back() > kMaxMappingKeys)
          topology_text_fault("a mapping with more than " + std::to_string(kMaxMappingKeys) + " keys");
        break;
      case E::value:
        break;
    }
    if (event != E::key && event != E::object_end && event != E::array_end && ++values > kMaxTopologyValues)
      topology_text_fault("more than " + std::to_string(kMaxTopologyValues) + " values");
    return true;
  };
  try {
    return Dict::parse(text.begin(), text.end(), guard);
  } catch (const nlohmann::json::exception& e) {
    topology_text_fault(std::string("not valid JSON: ") + e.what());
  }
}

// The node or interface id a link names, as text (a hand-written document may use numbers).
const Dict& topology_link_end(const Dict& link, const char* key) {
  auto it = link.find(key);
  if (it == link.end()) throw ValueError(std::string("link without \"") + key + "\"");
  return *it;
}

}  // namespace

Dict parse_topology_text(std::string_view text) {
  if (text.size() > kMaxTopologyBytes)
    topology_text_fault("larger than " + std::to_string(kMaxTopologyBytes) + " bytes");
  check_topology_utf8(text);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') return parse_topology_json(text);
  return parse_topology_yaml(text);
}

Dict link_topology_patch(Dict topology) {
  if (!topology.is_object()) throw ValueError("topology document: expected a mapping");
  auto links = topology.find("links");
  if (links == topology.end() || links->is_null()) return topology;
  if (!links->is_array()) throw ValueError("topology document: \"links\" must be a list");
  static constexpr std::pair<const char*, const char*> kRenames[] = {
      {"node_a", "n1"}, {"node_b", "n2"}, {"interface_a", "i1"}, {"interface_b", "i2"}};
  for (Dict& link : *links) {
    if (!link.is_object()) throw ValueError("topology document: a link must be a mapping");
    if (link.contains("n1") || link.contains("i1")) continue;
    if (!link.contains("interface_a"))
      throw ValueError("topology document: link " + link.value("id", Dict("?")).dump() +
                       " names no interfaces");
    // Rebuilt so that the ends take the place of the old keys and every other key keeps its own.
    Dict patched = Dict::object();
    for (auto it = link.begin(); it != link.end(); ++it) {
      const char* renamed = nullptr;
      for (const auto& [from, to] : kRenames)
        if (it.key() == from) renamed = to;
      patched[renamed ? std::string(renamed) : it.key()] = it.value();
    }
    (void)topology_link_end(patched, "i2");
    link = std::move(patched);
  }
  return topology;
}

std::string topology_to_yaml(const Dict& topology) { return node_definitions::to_yaml(topology); }

}  // namespace orvek_core::common::import_export
