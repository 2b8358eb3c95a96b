#pragma once
// The completion tree of the line editor. Each node is named by the text it completes to
// (commands usually end in a blank, "list "); the root's name is empty. A node whose name the
// line has been typed past hands completion on to its children; a node may compute further
// children's names when completion is asked for (a list that changes while the program runs).
//
//   CompletionNode root{.children = {{.name = "list "}, {.name = "open ", .dynamic = paths}}};
//   Completion c = Complete(root, "open /la");  // c.word == "/la", c.candidates: paths from "/la"
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::kit::lineedit {

struct CompletionNode {
  std::string name;
  std::string help;
  std::vector<CompletionNode> children;
  // Names of further children, computed at each completion (given the whole line).
  std::function<std::vector<std::string>(std::string_view line)> dynamic;
};

struct Completion {
  std::string word;                     // the end of the line being completed
  std::vector<std::string> candidates;  // full names starting with word, in the tree's order
};

// Candidates for the end of `line` (the text before the cursor).
Completion Complete(const CompletionNode& root, std::string_view line);

// The longest text every candidate starts with.
std::string CommonPrefix(const std::vector<std::string>& candidates);

}  // namespace pkg::kit::lineedit
