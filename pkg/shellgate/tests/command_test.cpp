/*
 * Checks how a typed command line becomes words and which of those words may reach scp.
 * SplitCommand produces the word list that IsUpload and CheckScpCommand take, and JoinTarget is
 * tested on the folder-plus-name paths that an accepted upload ends in. Each function gets literal
 * input, so a failure points at one step and not at the one before it.
 */
#include "pkg/shellgate/command.h"

#include <gtest/gtest.h>

namespace shellgate {
namespace {

using Words = std::vector<std::string>;

// Bad input and empty input differ: an open quote or a trailing backslash gives nullopt, while ""
// gives an empty list and '' gives one empty word.
TEST(SplitCommand, ShellLikeWords) {
  struct Case {
    std::string in;
    std::optional<Words> want;
  } cases[] = {
      {"list", Words{"list"}},
      {"list   x", Words{"list", "x"}},
      {"  open\t/lab one/node/0 \n", Words{"open", "/lab", "one/node/0"}},
      {"open '/lab one/node/0'", Words{"open", "/lab one/node/0"}},
      {R"(open "/lab \"one\"/n" x)", Words{"open", R"(/lab "one"/n)", "x"}},
      {R"(a\ b c)", Words{"a b", "c"}},
      {R"("a\nb")", Words{R"(a\nb)"}},  // inside double quotes only \" \\ \$ \` escape
      {"''", Words{""}},
      {"", Words{}},
      {"scp -t 'x", std::nullopt},
      {"\"x", std::nullopt},
      {"x\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommand(c.in), c.want) << c.in;
}

// A name with a leading dash comes out as "/var/drop/-f", so scp can no longer read it as an
// option.
TEST(JoinTarget, DropFolderJoinedAndCleaned) {
  EXPECT_EQ(JoinTarget("/var/drop", "."), "/var/drop");
  EXPECT_EQ(JoinTarget("/var/drop/", "image.qcow2"), "/var/drop/image.qcow2");
  EXPECT_EQ(JoinTarget("/var//drop", "a"), "/var/drop/a");
  EXPECT_EQ(JoinTarget("/var/drop", "-f"), "/var/drop/-f");
}

// What a legacy-protocol upload looks like is accepted and nothing else: the words after the
// first go to the service's scp, so each one that is not ours to allow could make it read,
// run or write something outside the drop folder.
TEST(CheckScpCommand, OnlySinkModeIntoTheDropFolder) {
  // After -t only an optional "--" and one last word may follow. So "-t a b" is refused at "a",
  // and a final "--" is itself the file name, giving "/drop/--".
  struct Case {
    Words words;
    bool ok;
    Words args;           // when ok
    std::string offending;  // when refused
  } cases[] = {
      {{"scp", "-t", "image.qcow2"}, true, {"-t", "/drop/image.qcow2"}, ""},
      {{"scp", "-v", "-p", "-t", "--", "-odd"}, true, {"-v", "-p", "-t", "--", "/drop/-odd"}, ""},
      {{"scp", "-r", "-d", "-t", "."}, true, {"-r", "-d", "-t", "/drop"}, ""},
      {{"scp", "-t", "--"}, true, {"-t", "/drop/--"}, ""},
      {{"scp", "-t", "images/x"}, false, {}, "images/x"},
      {{"scp", "-t", ".."}, false, {}, ".."},
      {{"scp", "-t", "/etc/passwd"}, false, {}, "/etc/passwd"},
      {{"scp", "-t", "a/"}, false, {}, "a/"},
      {{"scp", "-t", ""}, false, {}, ""},
      {{"scp", "-f", "x"}, false, {}, "-f"},  // source mode reads files
      {{"scp", "-S", "/tmp/prog", "-t", "x"}, false, {}, "-S"},
      {{"scp", "-o", "ProxyCommand=sh", "-t", "x"}, false, {}, "-o"},
      {{"scp", "-oProxyCommand=sh", "-t", "x"}, false, {}, "-oProxyCommand=sh"},
      {{"scp", "-t", "-v", "x"}, false, {}, "-v"},
      {{"scp", "-t", "a", "b"}, false, {}, "a"},
      {{"scp", "-pr", "-t", "x"}, false, {}, "-pr"},
      {{"scp"}, false, {}, "scp"},
      {{"scp", "-t"}, false, {}, "scp -t"},
      {{"scpx", "-t", "x"}, false, {}, "scpx"},
  };
  for (const auto& c : cases) {
    ScpCheck r = CheckScpCommand(c.words, "/drop");
    std::string text;
    for (const auto& w : c.words) text += w + " ";
    EXPECT_EQ(r.ok, c.ok) << text;
    if (c.ok) {
      EXPECT_EQ(r.args, c.args) << text;
      EXPECT_EQ(r.target, c.args.back()) << text;
      // The name stays as the client typed it, "image.qcow2", while the target is the joined
      // "/drop/image.qcow2".
      EXPECT_EQ(r.name, c.words.back()) << text;
    } else {
      EXPECT_TRUE(r.args.empty()) << text;
      EXPECT_EQ(r.offending, c.offending) << text;
    }
  }
}

// This is a prefix test, so "scpx" counts as an upload here although CheckScpCommand refuses it.
TEST(IsUpload, FirstWordBeginsWithScp) {
  EXPECT_TRUE(IsUpload({"scp"}));
  EXPECT_TRUE(IsUpload({"scpx", "-t", "y"}));
  EXPECT_FALSE(IsUpload({"list", "scp"}));
  EXPECT_FALSE(IsUpload({}));
}

}  // namespace
}  // namespace shellgate
