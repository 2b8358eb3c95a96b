// Tag normalisation, the checks of a new tag's text, and the host port a tag asks for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/models/models.h"

namespace orvek_core::controller {
namespace {

using Tags = std::vector<std::string>;

// A lab of transient rows: the node under test carries `own`, one other node per entry of
// `others`.
struct TagLab {
  std::shared_ptr<models::Lab> lab = models::make<models::Lab>();
  std::shared_ptr<models::Node> node = models::make<models::Node>();
  // Members are destroyed in reverse order, so these nodes and the node under test go before the
  // lab whose raw pointer they were given.
  std::vector<std::shared_ptr<models::Node>> others;

  TagLab(const Tags& own, const std::vector<Tags>& other_tags) {
    node->set_lab(lab.get());
    node->set_tags(own);
    for (const auto& t : other_tags) {
      auto other = models::make<models::Node>();
      other->set_lab(lab.get());
      other->set_tags(t);
      others.push_back(other);
    }
  }
};

// Each given tag first has its commas turned into underscores, then is compared by folded case
// with the tags of the other nodes; a match takes their spelling. With "Core" on another node,
// "core" comes back as "Core", but the node's own "Core" has no such pull and "core" stays.
// Folding is full Unicode folding, which is why "STRASSE" meets "straße".
TEST(ProcessTags, NormalisesInOrderAndTakesTheLabsForm) {
  struct Case {
    const char* name;
    Tags own;
    std::vector<Tags> others;
    Tags given;
    Tags expected;
  } cases[] = {
      {"empty list", {"x"}, {{"x"}}, {}, {}},
      {"order kept, nothing sorted", {}, {}, {"b", "a", "c"}, {"b", "a", "c"}},
      {"separator replaced", {"x"}, {}, {"x", "a,b"}, {"x", "a_b"}},
      {"every separator replaced", {}, {}, {",a,,b,"}, {"_a__b_"}},
      {"own form may change", {"Core"}, {}, {"core"}, {"core"}},
      {"another node's form wins", {}, {{"Core"}}, {"core", "x"}, {"Core", "x"}},
      {"another node's form wins over full folding", {}, {{"straße"}}, {"STRASSE"}, {"straße"}},
      {"another node's form is taken as it is", {}, {{"edge", "Uplink"}}, {"UPLINK"}, {"Uplink"}},
      {"unrelated tags of other nodes do nothing", {}, {{"blue", "red"}}, {"green"}, {"green"}},
      {"non-ASCII letters fold", {}, {{"Ärger"}}, {"äRGER"}, {"Ärger"}},
  };
  for (const auto& k : cases) {
    TagLab lab(k.own, k.others);
    // A copy taken before the call, so the last check compares against the old tags and not
    // against the same list.
    const Tags before_own = lab.node->tags();
    EXPECT_EQ(utils::process_tags(*lab.node, k.given), k.expected) << k.name;
    EXPECT_EQ(lab.node->tags(), before_own) << k.name;  // nothing is stored here
  }
}

// Duplicates are looked for after the separator is replaced, so "a,b" and "a_b" are both reported
// as "a_b". The scan stops at the first tag that repeats an earlier one: in x, Y, X, y the third
// entry already matches the first, so Y and y are never reported.
TEST(ProcessTags, CaseDuplicatesNameTheEarlierFormThenThePresentOne) {
  struct Case {
    const char* name;
    Tags given;
    std::string earlier;
    std::string present;
  } cases[] = {
      {"letter case", {"Core", "core"}, "Core", "core"},
      {"sharp s against double S", {"straße", "STRASSE"}, "straße", "STRASSE"},
      {"final sigma", {"ΟΔΟΣ", "οδος"}, "ΟΔΟΣ", "οδος"},
      {"separator makes the duplicate", {"a,b", "a_b"}, "a_b", "a_b"},
      {"first pair in list order", {"x", "Y", "X", "y"}, "x", "X"},
  };
  for (const auto& k : cases) {
    TagLab lab({}, {});
    // The exception is caught by hand because both of its spellings are checked. A missing
    // exception is recorded without ending the loop, so the remaining cases still run.
    try {
      utils::process_tags(*lab.node, k.given);
      ADD_FAILURE() << k.name << ": no TagDuplicate";
    } catch (const common::TagDuplicate& e) {
      EXPECT_EQ(e.earlier(), k.earlier) << k.name;
      EXPECT_EQ(e.later(), k.present) << k.name;
    }
  }
}

// The limit of 64 counts characters, not bytes: 128 bytes of two-byte letters pass while 65 plain
// letters fail. Control characters are refused in the C1 range too, which takes two bytes in
// UTF-8.
TEST(TagText, RefusesWhatTheStoredColumnCannotCarry) {
  std::string two_byte_64;  // 64 characters, 128 bytes
  for (int i = 0; i < 64; ++i) two_byte_64 += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string tag;
    bool accepted;
  } cases[] = {
      {"plain", "core", true},
      {"comma (replaced later)", "a,b", true},
      {"64 characters of two bytes each", two_byte_64, true},
      {"empty", "", false},
      {"65 characters", std::string(65, 'a'), false},
      {"line feed", "a\nb", false},
      {"tab", "a\tb", false},
      {"delete", "a\x7f", false},
      {"C1 control", "a\xc2\x85", false},
      {"malformed UTF-8", "a\xff", false},
      {"truncated UTF-8", "a\xc3", false},
  };
  for (const auto& k : cases) {
    if (k.accepted) {
      EXPECT_NO_THROW(utils::check_tag_text(k.tag)) << k.name;
    } else {
      EXPECT_THROW(utils::check_tag_text(k.tag), common::ValueError) << k.name;
    }
  }
}

// The whole tag has to match a form, so "vnc:5901x" gives no port. In the pat form the first
// number is the host port, with tcp or udp allowed before it: "pat:tcp:2223:22" gives 2223, and
// the second number must be present.
TEST(TagHostPort, FindsThePortOfEveryPortTagForm) {
  struct Case {
    const char* tag;
    std::optional<std::uint64_t> port;
  } cases[] = {
      {"serial:2001", 2001},
      {"SERIAL:2002:1", 2002},
      {"serial:2003:12", std::nullopt},  // the console number is one digit
      {"serial:2004:", std::nullopt},
      {"serial:", std::nullopt},
      {"vnc:5901", 5901},
      {"VNC:5902", 5902},
      {"vnc:5901x", std::nullopt},
      {"pat:2222:22", 2222},
      {"pat:tcp:2223:22", 2223},
      {"PAT:UDP:5353:53", 5353},
      {"pat:sctp:1:2", std::nullopt},
      {"pat:2222", std::nullopt},
      {"pat:2222:", std::nullopt},
      {" serial:2001", std::nullopt},  // the daemon does not trim
      {"serial :2001", std::nullopt},
      {"core", std::nullopt},
      {"\xc5\xbf" "erial:2005", 2005},  // long s folds onto "s", as the daemon matches it
  };
  for (const auto& k : cases) EXPECT_EQ(utils::tag_host_port(k.tag), k.port) << k.tag;
  // Twenty nines exceed what 64 bits can hold, about 1.8e19. The tag must still report a port, one
  // above the valid range, so that it is not mistaken for a tag that asks for none.
  const auto huge = utils::tag_host_port("vnc:99999999999999999999");
  // Stops the test here if there is no value, since the next line dereferences the optional.
  ASSERT_TRUE(huge.has_value());
  EXPECT_GT(*huge, 65535U);
}

}  // namespace
}  // namespace orvek_core::controller
