#include "pkg/kit/lineedit/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::kit::lineedit {
namespace {

TEST(Completion, StaticAndComputedChildren) {
  std::vector<std::string> asked;
  std::vector<std::string> paths = {"/lab_1/n1/10", "/lab_1/n1/2", "/other/x/0"};
  CompletionNode root{.children = {
                          {.name = "labs ", .help = "lab table"},
                          {.name = "list ", .help = "console table"},
                          {.name = "open ", .help = "open a console",
                           .dynamic = [&](std::string_view line) {
                             asked.emplace_back(line);
                             return paths;
                           }},
                      }};
  struct Case {
    std::string line;
    std::string word;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"", "", {"labs ", "list ", "open "}},
      {"l", "l", {"labs ", "list "}},
      {"lis", "lis", {"list "}},
      {"list ", "list ", {"list "}},  // a leaf: nothing below it
      {"x", "x", {}},
      // Computed names, in the order given, filtered by what follows the parent's name.
      {"open ", "", {"/lab_1/n1/10", "/lab_1/n1/2", "/other/x/0"}},
      {"open /lab", "/lab", {"/lab_1/n1/10", "/lab_1/n1/2"}},
      {"open  /lab", " /lab", {}},
  };
  for (const auto& tc : cases) {
    asked.clear();
    Completion c = Complete(root, tc.line);
    EXPECT_EQ(c.word, tc.word) << tc.line;
    EXPECT_EQ(c.candidates, tc.candidates) << tc.line;
  }
  // Computed when asked, with the whole line: a list that changed is offered as it is now.
  paths = {"/new/n/0"};
  asked.clear();
  EXPECT_EQ(Complete(root, "open /").candidates, std::vector<std::string>{"/new/n/0"});
  EXPECT_EQ(asked, std::vector<std::string>{"open /"});
}

TEST(Completion, CommonPrefixStopsAtWholeCharacters) {
  EXPECT_EQ(CommonPrefix({}), "");
  EXPECT_EQ(CommonPrefix({"/lab_1/n1/10", "/lab_1/n1/2"}), "/lab_1/n1/");
  EXPECT_EQ(CommonPrefix({"only"}), "only");
  // "é" (c3 a9) and "è" (c3 a8) share their first byte, not a character.
  EXPECT_EQ(CommonPrefix({"caf\xc3\xa9", "caf\xc3\xa8"}), "caf");
}

}  // namespace
}  // namespace pkg::kit::lineedit
