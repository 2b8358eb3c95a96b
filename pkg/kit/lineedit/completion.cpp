/*
 * Walks a tree of names along the typed line, gathers the names that fit what is left over, and
 * finds the text those candidates share.
 */
#include "pkg/kit/lineedit/completion.h"

#include "pkg/kit/lineedit/utf8.h"

namespace pkg::kit::lineedit {

Completion Complete(const CompletionNode& root, std::string_view line) {
  const CompletionNode* node = &root;
  std::string_view rest = line;
  for (;;) {
    const CompletionNode* next = nullptr;
    for (const auto& child : node->children) {
      // Only a node that can offer something further is entered. An empty name would match without
      // using up any text, so it is passed over.
      if ((!child.children.empty() || child.dynamic) && !child.name.empty() &&
          rest.starts_with(child.name)) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) break;
    rest.remove_prefix(next->name.size());
    node = next;
  }
  Completion c;
  c.word = std::string(rest);
  for (const auto& child : node->children) {
    if (child.name.starts_with(rest)) c.candidates.push_back(child.name);
  }
  // Computed names follow the fixed ones and get the whole line, but are matched against the
  // unconsumed rest only.
  if (node->dynamic) {
    for (auto& name : node->dynamic(line)) {
      if (name.starts_with(rest)) c.candidates.push_back(std::move(name));
    }
  }
  return c;
}

std::string CommonPrefix(const std::vector<std::string>& candidates) {
  if (candidates.empty()) return {};
  // Compared as characters, so the prefix never ends inside one.
  std::u32string prefix = DecodeUtf8(candidates.front());
  for (const auto& c : candidates) {
    const std::u32string other = DecodeUtf8(c);
    std::size_t n = 0;
    while (n < prefix.size() && n < other.size() && prefix[n] == other[n]) ++n;
    prefix.resize(n);
  }
  return EncodeUtf8(prefix);
}

}  // namespace pkg::kit::lineedit
