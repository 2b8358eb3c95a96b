// Reading link documents and checking them against the built-in schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/fabric/link_document.h"
#include "pkg/fabric/schema.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {
namespace {

using nlohmann::json;
using testing::EthernetPort;
using testing::UdpPortDoc;

// Checks link documents at two levels: the reader, which turns parsed JSON into a LinkDraft with
// live ports and gives back one Error, and LinkValidator, which holds raw text against the schemas
// and returns a parse flag with a list of error lines. An Error that tests true is a refusal, so
// ASSERT_FALSE(read(...)) means the document was accepted. Reader tests get a new fabric each,
// whereas the schema tests share one validator for the suite. The levels do not agree everywhere:
// "running": false passes the reader but is refused by the schema.
class FabricDocumentTest : public ::testing::Test {
 protected:
  std::unique_ptr<Fabric> fabric = testing::MakeFabric();
  // The reader builds ports through this callback, so its driver errors come from the fabric above
  // and depend on how that was set up, for example without a remote mux.
  PortMaker maker = [this](const PortDocument& d) { return fabric->getPortHandler(d, "x"); };

  Error read(const json& doc, LinkDraft& draft) { return UnmarshalLink(doc, draft, maker); }
  Error read(const json& doc) {
    LinkDraft draft;
    // The documents made by link() carry no id, so the draft brings a valid one and a refusal can
    // be put down to the edit under test.
    draft.id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    return read(doc, draft);
  }
  json link(json left = EthernetPort("eth1"), json right = EthernetPort("eth2")) {
    return {{"name", "l1"}, {"left", left}, {"right", right}};
  }
};

TEST_F(FabricDocumentTest, IdIsKeptFromDraftOrCanonicalisedFromDocument) {
  LinkDraft draft;
  draft.id = "0b8c0a44-1a7f-4f1b-9c39-7f6a8a1d2c10";
  ASSERT_FALSE(read(link(), draft));
  EXPECT_EQ(draft.id, "0b8c0a44-1a7f-4f1b-9c39-7f6a8a1d2c10");
  EXPECT_EQ(draft.name, "l1");
  ASSERT_TRUE(draft.left && draft.right);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(draft.left->toJson().dump(), R"({"driver":"ethernet","config":{"device":"eth1","macaddress":""}})");

  json doc = link();
  doc["id"] = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
  // This draft starts without an id, so the lower-case result can come from the document alone.
  LinkDraft upper;
  ASSERT_FALSE(read(doc, upper));
  EXPECT_EQ(upper.id, "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
}

TEST_F(FabricDocumentTest, ReaderRefusals) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string error;  // empty: accepted
  };
  // Each edit is made on a fresh valid link, so it is the sole cause of the outcome. Fields the
  // server owns are tolerated at their resting value: running false, all counters 0 and null
  // stamps pass, while drops = 1 is refused. The version 0 id differs from the accepted form in
  // its third group, 01d1 against 41d1. A missing port ends in the same error as a driver name
  // that is not known, and driver names are case-sensitive.
  const std::vector<Case> cases = {
      {"running false", [](json& d) { d["running"] = false; }, ""},
      {"running true", [](json& d) { d["running"] = true; }, "can't specify running, use start/stop"},
      {"zero stats", [](json& d) { d["stats"] = {{"readbytes", 0}, {"readpackets", 0}, {"writebytes", 0}, {"writepackets", 0}, {"drops", 0}}; }, ""},
      {"one counter", [](json& d) { d["stats"] = {{"drops", 1}}; }, "can't specify create time fields or stats"},
      {"null stamps", [](json& d) { d["created"] = nullptr; d["modified"] = nullptr; }, ""},
      {"bad id", [](json& d) { d["id"] = "not-a-uuid"; }, "'id' must be a valid UUID"},
      {"version 0 id", [](json& d) { d["id"] = "6ba7b810-9dad-01d1-80b4-00c04fd430c8"; }, "'id' must be a valid UUID"},
      {"capital driver", [](json& d) { d["left"]["driver"] = "Ethernet"; }, "unknown driver"},
      {"no left port", [](json& d) { d.erase("left"); }, "unknown driver"},
      {"empty device", [](json& d) { d["right"]["config"]["device"] = ""; }, "device name can't be empty"},
      {"mux without remote mux", [](json& d) { d["left"] = {{"driver", "mux"}, {"config", {{"destination", "10.0.0.2"}}}}; }, "remote mux disabled"},
      {"uds without a path", [](json& d) { d["left"] = {{"driver", "uds"}, {"config", {{"socket_path", ""}}}}; },
       "socket path can't be zero length"},
      {"tap on a missing bridge", [](json& d) { d["left"] = {{"driver", "tap"}, {"config", {{"name", "t"}, {"bridge", "nosuchbr0"}}}}; },
       "bridge does not exist"},
  };
  for (const auto& c : cases) {
    json doc = link();
    c.edit(doc);
    Error err = read(doc);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.value_or("");
    } else {
      // The match is exact, and the placeholder makes a wrongly accepted document show up as such
      // in the failure text.
      EXPECT_EQ(err.value_or("<accepted>"), c.error) << c.what;
    }
  }
}

TEST_F(FabricDocumentTest, DecodingFailures) {
  // A missing config fails to decode (and is logged); created as text has no reading form; a
  // field of the wrong kind fails.
  pkg::kit::log::Capture logs;
  json noConfig = link();
  noConfig["left"].erase("config");
  Error err = read(noConfig);
  ASSERT_TRUE(err);
  EXPECT_TRUE(logs.contains("port config error: "));

  json stamped = link();
  stamped["created"] = "2024-01-01T00:00:00Z";
  EXPECT_TRUE(read(stamped));

  json badPort = link(UdpPortDoc(2000, "127.0.0.1", 2001));
  // Neither the text "2000" nor the fraction 2000.5 is converted to a port number; both have to
  // fail.
  badPort["left"]["config"]["lport"] = "2000";
  EXPECT_TRUE(read(badPort));
  badPort["left"]["config"]["lport"] = 2000.5;
  EXPECT_TRUE(read(badPort));

  EXPECT_TRUE(read(json::array()));
  EXPECT_TRUE(read(json{{"name", 5}}));
}

TEST_F(FabricDocumentTest, PortDocumentKeepsOnlyTheRecordKeys) {
  PortDocument doc;
  // "extra" and "zone" must disappear, and the keys must come out as lport, host, rport whatever
  // order they had here.
  json in = {{"driver", "udp"}, {"extra", 1},
             {"config", {{"rport", 3000}, {"host", "127.0.0.1"}, {"lport", 2000}, {"zone", "x"}}}};
  ASSERT_FALSE(UnmarshalPort(in, doc));
  EXPECT_EQ(doc.config.dump(), R"({"lport":2000,"host":"127.0.0.1","rport":3000})");
}

TEST(FabricMuxDocumentTest, SendToSelfIsRefused) {
  // Overrides nothing, so the fabric meets the base class's answers. Being declared before f, it
  // is also destroyed after the fabric that was given its address.
  struct NoMux : RemoteMux {} mux;
  Error err;
  auto f = Fabric::NewFabric(testing::LoopbackBindInfo(), &mux, err);
  ASSERT_TRUE(f);
  auto self = f->getPortHandler({"mux", {{"destination", "127.0.0.1"}}}, "x");
  EXPECT_EQ(self.err.value_or(""), "can't send to self");
  // An address that is not the fabric's own gets past the self check and reaches the mux, whose
  // base version offers no driver. The different error shows that the first refusal came from the
  // self check.
  auto other = f->getPortHandler({"mux", {{"destination", "10.1.1.1"}}}, "x");
  EXPECT_EQ(other.err.value_or(""), "port driver mux is not available in this fabric");
}

class FabricSchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Error err;
    // Loaded once for the suite. release() hands ownership to the static pointer, which
    // TearDownTestSuite deletes.
    validator = LinkValidator::Load(err).release();
    ASSERT_FALSE(err) << *err;
  }
  static void TearDownTestSuite() { delete validator; }
  static LinkValidator* validator;

  // extra goes in after the last member, so it has to begin with its own comma.
  static std::string linkText(const std::string& extra = "") {
    return R"({"name":"n","left":{"driver":"udp","config":{"lport":2000,"host":"127.0.0.1","rport":2001}},)"
           R"("right":{"driver":"ethernet","config":{"device":"eth0","macaddress":""}})" + extra + "}";
  }
  static bool mentions(const LinkValidator::Outcome& o, const std::string& text) {
    for (const auto& e : o.errors) {
      if (e.find(text) != std::string::npos) return true;
    }
    return false;
  }
};
LinkValidator* FabricSchemaTest::validator = nullptr;

// Covers both accepted shapes, link and condition, and the limits of strictness: an upper-case
// version 1 id, a unixgram config with arbitrary content and an IPv6 destination with a zone all
// pass.
TEST_F(FabricSchemaTest, AcceptsLinksConditionsAndTheEmptyObject) {
  for (const std::string& text :
       {linkText(), linkText(R"(,"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","state":true)"),
       linkText(R"(,"created":"2024-05-01T10:00:00Z","stats":{"drops":0,"readbytes":0,"readpackets":0,"writebytes":0,"writepackets":0})"),
       linkText(R"(,"condition":{"latency":100,"loss":0.5})"),
       std::string(R"({"bandwidth":1000,"latency":20,"loss":1.5})"), std::string("{}"),
       std::string(R"({"name":"n","left":{"driver":"unixgram","config":{"anything":[1]}},"right":{"driver":"mux","config":{"destination":"fe80::1%eth0"}}})")}) {
    auto o = validator->check(text);
    EXPECT_FALSE(o.parseError) << text;
    EXPECT_TRUE(o.errors.empty()) << text << "\n" << (o.errors.empty() ? "" : o.errors.front());
  }
}

TEST_F(FabricSchemaTest, RefusesWithErrorsNamingTheField) {
  struct Case {
    std::string text;
    std::string mention;
  };
  // Several cases sit just past a limit: 256 in an IPv4 address, latency 10001, lport 1024. The
  // ethernet case is wrong on both sides, without a macaddress and with an empty socket_path, and
  // the left fault must still be named.
  const std::vector<Case> cases = {
      {linkText(R"(,"running":false)"), "running"},
      {R"({"name":"n","left":{"driver":"Ethernet","config":{}},"right":{"driver":"uds","config":{"socket_path":"/x"}}})", "left"},
      {R"({"name":"n","left":{"driver":"udp","config":{"lport":1024,"host":"127.0.0.1","rport":2001}},"right":{"driver":"uds","config":{"socket_path":"/x"}}})", "left.config.lport"},
      {R"({"name":"n","left":{"driver":"udp","config":{"lport":2000,"host":"10.0.0.256","rport":2001}},"right":{"driver":"uds","config":{"socket_path":"/x"}}})", "host"},
      {R"({"name":"n","left":{"driver":"ethernet","config":{"device":"e"}},"right":{"driver":"uds","config":{"socket_path":""}}})", "macaddress"},
      {linkText(R"(,"id":"not-a-uuid")"), "uuid"},
      {linkText(R"(,"created":"yesterday")"), "date-time"},
      {R"({"latency":10001})", "latency"},
      {R"({"name":"n"})", "left"},
  };
  for (const auto& c : cases) {
    auto o = validator->check(c.text);
    // The text parses, so the refusal has to come from the schema; a parse error would make the
    // check on the field name meaningless.
    EXPECT_FALSE(o.parseError) << c.text;
    EXPECT_FALSE(o.errors.empty()) << c.text;
    EXPECT_TRUE(mentions(o, c.mention)) << c.text << " should mention " << c.mention;
  }
}

TEST_F(FabricSchemaTest, ErrorsReadAsPathColonDescription) {
  auto o = validator->check(linkText(R"(,"running":false)"));
  ASSERT_FALSE(o.errors.empty());
  // The report checks further down cut each line at its first ": " to get the path, so they depend
  // on this form.
  for (const auto& e : o.errors) EXPECT_NE(e.find(": "), std::string::npos) << e;
}

TEST_F(FabricSchemaTest, ErrorReportIsMostSpecificFirstOneLinePerFieldAndBounded) {
  // Counts path segments: "(root)" is 0, "id" is 1 and "left.config.host" is 3.
  auto depth = [](const std::string& line) {
    std::string path = line.substr(0, line.find(": "));
    return path == "(root)" ? 0 : 1 + static_cast<int>(std::count(path.begin(), path.end(), '.'));
  };
  auto check = [&](const LinkValidator::Outcome& o, const std::string& text) {
    ASSERT_FALSE(o.errors.empty()) << text;
    // One line above the limit is allowed for the closing "(and N more fields)".
    EXPECT_LE(o.errors.size(), kMaxErrorLines + 1) << text;
    std::set<std::string> paths;
    for (std::size_t i = 0; i < o.errors.size(); ++i) {
      const auto& e = o.errors[i];
      EXPECT_LE(e.size(), kMaxErrorLine) << e;
      EXPECT_EQ(e.find("Failed to validate against"), std::string::npos) << e;
      // The closing line names no field, so it takes no part in the uniqueness and depth checks,
      // though its length was checked above.
      if (e.rfind("(and ", 0) == 0) continue;
      EXPECT_TRUE(paths.insert(e.substr(0, e.find(": "))).second) << "two lines for one field: " << e;
      if (i > 0) {
        EXPECT_LE(depth(e), depth(o.errors[i - 1])) << text;
      }
    }
  };
  struct Case {
    std::string text;
    std::string first;  // how the first line begins
  };
  const std::string udpRight = R"("right":{"driver":"udp","config":{"host":"127.0.0.1","lport":3002,"rport":3003}})";
  // In the first case the host breaks two rules, format and pattern, and both must share one line,
  // joined by "; ". That line also has to come before the one about "extra", because
  // left.config.host lies deeper.
  const std::vector<Case> cases = {
      {R"({"name":"n","extra":1,"left":{"driver":"udp","config":{"host":"abc","lport":3000,"rport":3001}},)" + udpRight + "}",
       "left.config.host: String should be a valid ipv4 address; String does not match pattern"},
      {R"({"id":[1],"name":"x"})", "id: "},
      {R"({"latency":-5,"loss":"x"})", "latency: "},
      // Every field wrong: more fields than lines.
      {R"({"id":1,"name":2,"created":3,"modified":4,"state":5,)"
       R"("stats":{"drops":"a","readbytes":"b","readpackets":"c","writebytes":"d","writepackets":"e"},)"
       R"("left":{"driver":"udp","config":{"host":1,"lport":"x","rport":"y"}},)"
       R"("right":{"driver":"udp","config":{"host":2,"lport":"z","rport":"w"}}})",
       "left.config."},
  };
  for (const auto& c : cases) {
    auto o = validator->check(c.text);
    check(o, c.text);
    // The assertion inside check returns from the lambda alone, so it is repeated here before
    // front() is used.
    ASSERT_FALSE(o.errors.empty());
    EXPECT_EQ(o.errors.front().rfind(c.first, 0), 0u) << c.text << "\n" << o.errors.front();
  }
  // A link document is reported against the link schema only, a condition against its own.
  auto link = validator->check(cases[0].text);
  EXPECT_FALSE(mentions(link, "'name'"));
  EXPECT_TRUE(mentions(link, "'extra'"));
  auto all = validator->check(cases[3].text);
  // The text has 16 wrong fields: five at the top, five in stats and three in each port's config.
  // Those beyond kMaxErrorLines are given as a number.
  EXPECT_EQ(all.errors.back(), fmt::format("(and {} more fields)", 16 - kMaxErrorLines));

  // Long keys and many of them: lines stay bounded, cut at a character boundary.
  std::string many = R"({"name":"n",)" + udpRight.substr(0, udpRight.size()) + R"(,"left":{"driver":"uds","config":{"socket_path":"/s"}})";
  std::string accents;
  // Each accented letter takes two bytes in UTF-8, so a key carries 600 bytes of them and a cut by
  // byte count could land in the middle of one.
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  for (int i = 0; i < 2000; ++i) many += fmt::format(R"(,"k{}{}":1)", i, accents);
  many += "}";
  auto o = validator->check(many);
  check(o, "many long keys");
  for (const auto& e : o.errors) {
    std::string dumped;
    // dump() throws on invalid UTF-8, which makes it a test for a split character.
    EXPECT_NO_THROW(dumped = nlohmann::json(e).dump()) << "cut inside a character";
  }
}

TEST_F(FabricSchemaTest, MalformedTextIsAParseError) {
  // The last text is a complete object followed by more characters; trailing text counts as a
  // parse error too.
  for (const char* text : {"", "{", "{\"name\": }", "[1,2", "{} x"}) {
    auto o = validator->check(text);
    EXPECT_TRUE(o.parseError) << text;
  }
}

TEST_F(FabricSchemaTest, HostileInputStaysBounded) {
  // A very long host must neither crash nor take long; neither must deep nesting.
  std::string host(200000, 'a');
  host[1] = ':';
  auto o = validator->check(R"({"name":"n","left":{"driver":"mux","config":{"destination":")" + host +
                            R"("}},"right":{"driver":"mux","config":{"destination":"::1"}}})");
  EXPECT_TRUE(o.errors.empty());
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Asks for a refusal with at least one error line and leaves open whether the parser or the
  // schema check gives it.
  auto d = validator->check(deep);
  EXPECT_FALSE(d.errors.empty());
}

}  // namespace
}  // namespace pkg::fabric
