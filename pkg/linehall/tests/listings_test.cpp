/*
 * Pins the exact text of the console and lab tables, the order of console paths, and what the
 * decoders accept and refuse. The Listings fixture holds maps that the tests trim before calling
 * Make, which sorts the consoles at that moment and otherwise points at the maps; a change made
 * after Make would miss the sorted copy. Expected rows are built from runs of blanks, so column
 * widths can be added up.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/kit/lineedit/utf8.h"
#include "pkg/linehall/data.h"

namespace linehall {
namespace {

std::string Sp(std::size_t n) { return std::string(n, ' '); }
// Both rules are as wide as the console table's columns together: 34+33+12 without owners,
// 26+25+12+16 with them.
const std::string kDash(79, '-');
const std::string kEq(79, '=');

tcpMux Mux(std::string lab_id, std::string node_id, std::string label, int64_t line, std::string title) {
  return {.node_id = std::move(node_id), .lab_id = std::move(lab_id), .label = std::move(label), .line = line,
          .labLabel = std::move(title)};
}

// Lab lab_1 (alice's, running) with node n0 on lines 0, 1, 2 and 10; lab "Übung" (bob's,
// stopped) with r1; and a console whose lab the controller did not describe.
class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    labsInfo = {
        {"L1", {.state = "STARTED", .lab_title = "lab_1", .owner = "u1", .node_count = 2, .link_count = 1, .id = "L1"}},
        {"L2", {.state = "STOPPED", .lab_title = "\xc3\x9c" "bung", .owner = "u2", .node_count = 1, .id = "L2"}},
    };
    users = {{"u1", "alice"}, {"u2", "bob"}};
    consoles = {
        {"k-d", Mux("L1", "N0", "n0", 10, "lab_1")}, {"k-b", Mux("L1", "N0", "n0", 1, "lab_1")},
        {"k-c", Mux("L1", "N0", "n0", 2, "lab_1")},  {"k-a", Mux("L1", "N0", "n0", 0, "lab_1")},
        {"k-e", Mux("L2", "N1", "r1", 0, "\xc3\x9c" "bung")}, {"k-f", Mux("LX", "N9", "n9", 0, "")},
    };
  }
  Listing Make(std::string username, bool uuid = false) {
    Listing l;
    l.sorted = SortConsoles(consoles);
    l.consoles = &consoles;
    l.labsInfo = &labsInfo;
    l.users = &users;
    l.username = std::move(username);
    l.showUUID = uuid;
    return l;
  }
  consoleMap consoles;
  labs labsInfo;
  usersMap users;
};

TEST_F(Listings, ConsolePathOrderAndLineRanges) {
  std::vector<std::string> paths;
  for (const auto& [key, m] : SortConsoles(consoles)) paths.push_back(ConsolePath(m));
  EXPECT_EQ(paths, (std::vector<std::string>{"//n9/0", "/lab_1/n0/0", "/lab_1/n0/1", "/lab_1/n0/10", "/lab_1/n0/2",
                                             "/\xc3\x9c" "bung/r1/0"}));
  EXPECT_EQ(getLineRange(SortConsoles(consoles), "L1", "N0"), "0,1,10,2");
  EXPECT_EQ(getLineRange(SortConsoles(consoles), "L2", "N0"), "");
  EXPECT_EQ(IdPath(consoles["k-d"]), "/L1/N0/10");

  std::vector<std::string> keys;
  for (const auto& m : filterLinesForNode(consoles, "N0")) keys.push_back(m.uuid);
  EXPECT_EQ(keys, (std::vector<std::string>{"k-a", "k-b", "k-c", "k-d"}));
}

TEST_F(Listings, ThreeColumnsWhenAllLabsAreMine) {
  // Without bob's lab every described lab is alice's. Console k-f belongs to LX, which has no
  // summary, so it does not count against her and no Owner column appears.
  labsInfo.erase("L2");
  consoles.erase("k-e");
  const std::string want = "Lab" + Sp(31) + Sp(29) + "Node" + Sp(7) + "Lines\n" + kDash + "\n" +  //
                           "unknown" + Sp(27) + Sp(31) + "n9" + Sp(11) + "0\n" +                   //
                           "lab_1" + Sp(29) + Sp(31) + "n0" + Sp(4) + "0,1,10,2\n";
  EXPECT_EQ(ConsoleTable(Make("alice")), want);
  EXPECT_EQ(LabTable(Make("alice")), "Lab" + Sp(62) + Sp(2) + "Nodes" + Sp(2) + "Links\n" + kDash + "\n" +
                                         "lab_1" + Sp(60) + Sp(6) + "2" + Sp(6) + "1\n");
}

TEST_F(Listings, FourColumnsWithOwnersOtherwise) {
  // Bob's stopped lab still counts for ownership, so both tables get the Owner column although the
  // lab table leaves that lab out.
  const std::string table = ConsoleTable(Make("alice"));
  const std::string want = "Lab" + Sp(23) + Sp(21) + "Node" + Sp(7) + "Lines" + Sp(11) + "Owner\n" + kDash + "\n" +
                           // the unknown lab: no owner
                           "unknown" + Sp(19) + Sp(23) + "n9" + Sp(11) + "0" + Sp(16) + "\n" +
                           "lab_1" + Sp(21) + Sp(23) + "n0" + Sp(4) + "0,1,10,2" + Sp(11) + "alice\n" +
                           // widths count characters: "Übung" is five
                           "\xc3\x9c" "bung" + Sp(21) + Sp(23) + "r1" + Sp(11) + "0" + Sp(13) + "bob\n";
  EXPECT_EQ(table, want);
  // Only running labs in the lab table.
  EXPECT_EQ(LabTable(Make("alice")), "Lab" + Sp(46) + Sp(2) + "Nodes" + Sp(2) + "Links" + Sp(11) + "Owner\n" + kDash +
                                         "\n" + "lab_1" + Sp(44) + Sp(6) + "2" + Sp(6) + "1" + Sp(11) + "alice\n");
  // A login name the users list does not hold owns nothing.
  EXPECT_NE(ConsoleTable(Make("carol")).find("Owner"), std::string::npos);
}

TEST_F(Listings, NoLabsAtAll) {
  labsInfo.clear();
  consoles.clear();
  // With no labs the ownership test holds trivially, so the form without owners is used, with
  // nothing below its rule.
  EXPECT_EQ(ConsoleTable(Make("alice")), "Lab" + Sp(31) + Sp(29) + "Node" + Sp(7) + "Lines\n" + kDash + "\n");
  EXPECT_EQ(LabTable(Make("alice")), "Lab" + Sp(62) + Sp(2) + "Nodes" + Sp(2) + "Links\n" + kDash + "\n");
}

TEST_F(Listings, KeysUnderEachNodeWithUUIDOn) {
  labsInfo.erase("L2");
  consoles.erase("k-e");
  consoles.erase("k-f");
  const std::string want = "Lab" + Sp(31) + Sp(29) + "Node" + Sp(7) + "Lines\n" + kEq + "\n" +  //
                           "lab_1" + Sp(29) + Sp(31) + "n0" + Sp(4) + "0,1,10,2\n" +             //
                           "0: k-a\n1: k-b\n2: k-c\n3: k-d\n" + kDash + "\n";
  EXPECT_EQ(ConsoleTable(Make("alice", true)), want);
}

TEST_F(Listings, LongTextsAreNotCutAndTheFailureLineComesFirst) {
  labsInfo["L1"].lab_title = std::string(40, 'T');
  // Each console carries its own copy of the title, which getAllLabDetails fills in the program,
  // so it is renewed by hand here.
  for (auto& [k, m] : consoles) {
    if (m.lab_id == "L1") m.labLabel = labsInfo["L1"].lab_title;
  }
  Listing l = Make("alice");
  l.failure = "401 Unauthorized";
  const std::string table = ConsoleTable(l);
  EXPECT_EQ(table.rfind("controller request failed: 401 Unauthorized\nLab", 0), 0u) << table;
  // The 40 characters overrun a column of 26, as bob's lab brings in the owner form. The node
  // column keeps its own 25 (23 blanks and "n0"), so the rest of the row shifts right by 14.
  EXPECT_NE(table.find("\n" + std::string(40, 'T') + Sp(23) + "n0"), std::string::npos) << table;
  EXPECT_EQ(LabTable(l).rfind("controller request failed: 401 Unauthorized\nLab", 0), 0u);
}

TEST(Decoding, RepliesAndTheirFaults) {
  consoleMap c;
  EXPECT_FALSE(DecodeConsoles(nlohmann::json::parse(R"({"k":{"node_id":"n","lab_id":"l","label":"x","line":3,"more":1}})"), c));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c["k"].line, 3);
  // A number sent as a string is refused, not converted, and the entry decoded before is gone from
  // the map as well.
  EXPECT_TRUE(DecodeConsoles(nlohmann::json::parse(R"({"k":{"line":"3"}})"), c));
  EXPECT_TRUE(c.empty());

  lab l;
  EXPECT_FALSE(DecodeLab(nlohmann::json::parse(R"({"id":"L","node_count":2,"lab_title":null})"), l));
  EXPECT_EQ(l.node_count, 2);
  // Refused in turn: a string for a count, a number for a text, an array for the object, and a
  // fraction for a whole number.
  for (const char* bad : {R"({"node_count":"2"})", R"({"owner":5})", R"([1])", R"({"link_count":1.5})"}) {
    EXPECT_TRUE(DecodeLab(nlohmann::json::parse(bad), l)) << bad;
  }
  std::vector<std::string> ids;
  EXPECT_TRUE(DecodeLabIds(nlohmann::json::parse(R"(["a",1])"), ids));
  usersMap u;
  EXPECT_FALSE(DecodeUsers(nlohmann::json::parse(R"([{"id":"u1","username":"alice"}])"), u));
  EXPECT_EQ(u["u1"], "alice");
}

}  // namespace
}  // namespace linehall
