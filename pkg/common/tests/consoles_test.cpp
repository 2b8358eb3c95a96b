/*
 * Checks the decoding of a sample directory, the exact encoded text with its round trip, and the
 * refusal of malformed bodies. Decoding goes through DecodeConsoles(), so the error text is tested
 * along with the result. The tests share only constant text and a UUID helper, and do not depend
 * on each other's order.
 */
#include "pkg/common/consoles.h"

#include <gtest/gtest.h>

namespace pkg::common {
namespace {

// The serial entry leaves out compute_address, and the screen entry leaves out line and driver,
// which gives the missing-field checks their cases. "extra" and "unknown" place unread keys inside
// an entry and at the top level.
const char* kDirectory = R"({
  "serial_consoles": {
    "11111111-2222-4333-8444-555555555555": {
      "node_id": "aaaaaaaa-0000-4000-8000-000000000001",
      "compute_id": "cccccccc-0000-4000-8000-000000000001",
      "lab_id": "bbbbbbbb-0000-4000-8000-000000000001",
      "label": "r1", "line": 1, "driver": "LXC", "extra": [1, 2]
    }
  },
  "vnc_consoles": {
    "66666666-7777-4888-8999-000000000000": {
      "node_id": "aaaaaaaa-0000-4000-8000-000000000001",
      "compute_id": "cccccccc-0000-4000-8000-000000000001",
      "compute_address": "fe80::1",
      "lab_id": "bbbbbbbb-0000-4000-8000-000000000001",
      "label": "r1"
    }
  },
  "unknown": true
})";

// The result is dereferenced unchecked, so pass only literals that are valid UUIDs.
pkg::kit::Uuid U(const char* s) { return *pkg::kit::Uuid::Parse(s); }

TEST(Consoles, DecodesBothMapsIgnoringUnknownKeysAndLeavingMissingFieldsZero) {
  Consoles c;
  std::string err;
  // A failed decode has to end the test here, because at() below throws for a key that is not in
  // the map.
  ASSERT_TRUE(DecodeConsoles(kDirectory, c, err)) << err;
  ASSERT_EQ(c.SerialConsoles.size(), 1u);
  const auto& s = c.SerialConsoles.at(U("11111111-2222-4333-8444-555555555555"));
  EXPECT_EQ(s.NodeID, U("aaaaaaaa-0000-4000-8000-000000000001"));
  EXPECT_EQ(s.Label, "r1");
  EXPECT_EQ(s.Line, 1);
  EXPECT_EQ(s.Driver, "LXC");
  EXPECT_EQ(s.Address, "");  // absent reads as empty
  const auto& v = c.VNCConsoles.at(U("66666666-7777-4888-8999-000000000000"));
  EXPECT_EQ(v.Address, "fe80::1");
  EXPECT_EQ(v.Line, 0);
  EXPECT_EQ(v.Driver, "");
}

TEST(Consoles, EncodesAllFieldsInOrderAndReadsItsOwnForm) {
  Consoles c;
  c.VNCConsoles[U("66666666-7777-4888-8999-000000000000")] =
      Console{U("aaaaaaaa-0000-4000-8000-000000000001"), U("cccccccc-0000-4000-8000-000000000001"),
              "10.0.0.2", U("bbbbbbbb-0000-4000-8000-000000000001"), "sw", 0, ""};
  // The plain json type would sort the keys and put compute_address before compute_id;
  // ordered_json keeps the order the encoder wrote.
  nlohmann::ordered_json j = c;
  // Comparing the whole text also pins that an empty map, a zero line and an empty driver are
  // written rather than dropped.
  EXPECT_EQ(j.dump(),
            R"({"serial_consoles":{},"vnc_consoles":{"66666666-7777-4888-8999-000000000000":)"
            R"({"node_id":"aaaaaaaa-0000-4000-8000-000000000001",)"
            R"("compute_id":"cccccccc-0000-4000-8000-000000000001","compute_address":"10.0.0.2",)"
            R"("lab_id":"bbbbbbbb-0000-4000-8000-000000000001","label":"sw","line":0,"driver":""}}})");
  Consoles back;
  std::string err;
  ASSERT_TRUE(DecodeConsoles(j.dump(), back, err)) << err;
  // Line and Driver hold their zero values here, so this comparison would not notice if decoding
  // skipped them; the first test covers that.
  EXPECT_EQ(back, c);
}

TEST(Consoles, RefusesMalformedDocuments) {
  const std::string ok_id = "\"aaaaaaaa-0000-4000-8000-000000000001\"";
  struct Bad {
    std::string body;
    std::string error_part;
  };
  // Each row expects only a fragment of the message, often the quoted field name, so other wording
  // can change. For example, a line of 1.5 is a number but not an integer, and the error must name
  // "line".
  for (const auto& b : std::vector<Bad>{
           {"not json", "parse error"},
           {"[1,2]", "console directory"},
           {R"({"vnc_consoles": {"not-a-uuid": {}}})", "invalid UUID \"not-a-uuid\""},
           {R"({"vnc_consoles": {"66666666-7777-4888-8999-000000000000": {"node_id": "x"}}})",
            "\"node_id\""},
           {R"({"serial_consoles": {"66666666-7777-4888-8999-000000000000": {"lab_id": 5}}})",
            "\"lab_id\""},
           {R"({"serial_consoles": {"66666666-7777-4888-8999-000000000000": {"line": 1.5}}})",
            "\"line\""},
           {R"({"serial_consoles": {"66666666-7777-4888-8999-000000000000": {"label": 1}}})",
            "\"label\""},
           {R"({"serial_consoles": []})", "map"},
       }) {
    // Fresh objects for each row keep an earlier error text from satisfying a later check.
    Consoles c;
    std::string err;
    EXPECT_FALSE(DecodeConsoles(b.body, c, err)) << b.body;
    EXPECT_NE(err.find(b.error_part), std::string::npos) << b.body << " -> " << err;
  }
  // An error reply that is a JSON object without the maps decodes to an empty directory.
  Consoles c;
  std::string err;
  // Both keys are unknown and both maps are absent, so nothing is read and nothing fails. A true
  // result alone does not show that the body was a directory.
  EXPECT_TRUE(DecodeConsoles(R"({"text": "forbidden", "code": 403})", c, err));
  EXPECT_TRUE(c.SerialConsoles.empty() && c.VNCConsoles.empty());
}

}  // namespace
}  // namespace pkg::common
