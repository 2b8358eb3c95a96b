/*
 * Checks what can be tested of the root preparation without being root. Two tests call the library
 * directly: one parses single lines of ldd output, the other renders the JSON configuration. The
 * last runs the built program with arguments that must stop it, and looks at its exit status, its
 * banner, its message and the still empty scratch directory. The tests share no state.
 */
#include <gtest/gtest.h>

#include "pkg/jev/creator.h"
#include "pkg/jev/tests/jev_test_support.h"

namespace pkg::jev {
namespace {

using testing::ScratchDir;

// The expected path is the word after "=>", or the first word when there is no arrow, as for the
// loader itself. A line counts only if a lower-case hex address in parentheses follows after a
// single blank.
TEST(JevCreatorLdd, LinesGiveTheLoadersPathOrNothing) {
  struct Case {
    const char* line;
    const char* want;  // null: skipped
  } cases[] = {
      {"\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f00)", "/lib/x86_64-linux-gnu/libc.so.6"},
      {"\t/lib64/ld-linux-x86-64.so.2 (0x00007f74e38a6000)", "/lib64/ld-linux-x86-64.so.2"},
      {"\tlinux-vdso.so.1 (0x00007ffd)", "linux-vdso.so.1"},  // skipped later: nothing at that path
      {"  libstdc++.so.6 => /lib/x86_64-linux-gnu/libstdc++.so.6 (0x7f00)  ", "/lib/x86_64-linux-gnu/libstdc++.so.6"},
      {"\tlibmissing.so.1 => not found", nullptr},
      {"\tstatically linked", nullptr},
      {"\tnot a dynamic executable", nullptr},
      {"libc.so.6 => /lib/libc.so.6 (0x7F00)", nullptr},  // upper-case address
      {"libc.so.6 => /lib/libc.so.6  (0x7f00)", nullptr},  // two blanks
      {"lib c.so => /lib/c.so (0x7f00)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = LddLibraryPath(c.line);
    EXPECT_EQ(got.has_value(), c.want != nullptr) << c.line;
    // The has_value check above does not end the test, so both sides are tested before either is
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, c.want) << c.line;
    }
  }
}

TEST(JevCreatorConfig, OneLineInKeyOrderWithHtmlCharactersEscaped) {
  CreatorConfig c{.memory = 512, .num_eth = 6, .num_serial = 1, .local_app = 10, .remote_app = 1023,
                  .binary = "/a<b>&\"c\\", .user_id = 65534, .group_id = 65534};
  EXPECT_EQ(ConfigJson(c),
            "{\"memory\":512,\"num-eth\":6,\"num-serial\":1,\"local-app\":10,\"remote-app\":1023,"
            "\"binary\":\"/a\\u003cb\\u003e\\u0026\\\"c\\\\\",\"user-id\":65534,\"group-id\":65534}\n");
}

// Refusals that need no root: nothing below the root directory's parent is touched.
TEST(JevCreatorProgram, RefusalsBeforeAnythingIsCreated) {
  ScratchDir dir("jev-creator-args");
  const std::string root = dir / "root";
  struct Case {
    std::vector<std::string> args;
    // 1 for a refusal, 2 for a flag value that does not parse, 0 for the help text.
    int status;
    // Need only occur somewhere in the output; texts ending in "lineNo: " stop before the number,
    // so edits to the program's source do not break them.
    std::string text;
  } cases[] = {
      {{root}, 1, "\nUsage: " JEV_CREATOR_BIN " [OPTIONS] rootdir imagename\n\nKnown flags:\n"},
      {{root, FAKE_JEV_ROUTER_BIN, "extra"}, 1, "Known flags:"},
      // The user is looked up first: a bad id as well still gives the user error.
      {{"-user", "no-such-user-jev", "-local", "0", root, FAKE_JEV_ROUTER_BIN}, 1,
       "user error: user: unknown user no-such-user-jev, lineNo: "},
      // The runner refuses to run a router as root.
      {{"-user", "root", root, FAKE_JEV_ROUTER_BIN}, 1,
       "user error: user: root has user id 0, the router must not run as root, lineNo: "},
      {{"-user", "nobody", "-local", "0", root, FAKE_JEV_ROUTER_BIN}, 1, "other error: local app id 0 outside 1..65535"},
      {{"-user", "nobody", "-local", "65536", root, FAKE_JEV_ROUTER_BIN}, 1, "other error: local app id 65536 outside"},
      {{"-user", "nobody", "-remote", "0", root, FAKE_JEV_ROUTER_BIN}, 1, "other error: remote app id 0 outside"},
      {{"-user", "nobody", "-remote", "70000", root, FAKE_JEV_ROUTER_BIN}, 1, "other error: remote app id 70000"},
      {{"-user", "nobody", "-eths", "0", root, FAKE_JEV_ROUTER_BIN}, 1, "other error: 0 slots for 0 ethernet"},
      {{"-user", "nobody", "-eths", "61", "-serials", "4", root, FAKE_JEV_ROUTER_BIN}, 1, "other error: 17 slots"},
      {{"-user", "nobody", "-eths", "-4", root, FAKE_JEV_ROUTER_BIN}, 1, "other error: negative interface count"},
      {{"-eths", "x", root, FAKE_JEV_ROUTER_BIN}, 2, "invalid value \"x\" for flag -eths"},
      {{"-h"}, 0, "path to runner binary"},
  };
  // Beside the scratch directory, not in it: each case expects that directory to be empty, and the
  // output file would spoil that.
  const std::filesystem::path out_file = dir.path().parent_path() / (dir.path().filename().string() + ".out");
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(testing::RunToEnd(JEV_CREATOR_BIN, c.args, out_file, out), c.status) << out;
    // rfind with position 0 can match only at the start, so the banner must come first, even
    // before a flag error or the help text.
    EXPECT_EQ(out.rfind(">>> JEV creator\n    Version:\tv", 0), 0u) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << out;
  }
  // ScratchDir removes only its own directory, so this sibling file has to be removed here.
  std::filesystem::remove(out_file);
}

}  // namespace
}  // namespace pkg::jev
