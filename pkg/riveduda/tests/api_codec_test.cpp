// The local API's JSON documents: the lab map and the configuration, encoded and decoded.
#include <gtest/gtest.h>

#include <string>

#include "pkg/riveduda/api_codec.h"

namespace pkg::riveduda {
namespace {

// Inserts l1 before l0, so a sorted encoding cannot come from insertion order. One device is
// running and has a status, which lets the tests see whether decoding drops them.
LabMap SampleLabs() {
  LabMap labs;
  LabDetail& l = labs["l1"];
  l.id = "l1";
  l.lab_title = "first";
  l.state = "STARTED";
  l.node_count = 1;
  l.enabled = true;
  NodeInfo& n = l.nodes["n1"];
  n.id = "n1";
  n.label = "r1";
  n.devices.push_back({.status = "TCP/9000", .kind = 0, .listen_port = 9000, .running = true, .enabled = true});
  n.devices.push_back({.status = "", .kind = kVncDevice, .listen_port = 5900, .running = false, .enabled = false});
  labs["l0"].lab_title = "zero";
  return labs;
}

TEST(RivedudaApiCodec, LabMapInDeclarationOrderAndBack) {
  const LabMap labs = SampleLabs();
  const std::string text = LabsJson(labs).dump();
  // Lab ids sorted, each record's fields in declaration order.
  EXPECT_LT(text.find("\"l0\""), text.find("\"l1\""));
  // The search starts at l1 because l0 comes first and has the same keys.
  const auto l1 = text.find("\"l1\"");
  std::size_t last = l1;
  // Each key is looked for from where the previous one was found, so a key out of order is missed
  // and the assertion names it. Starting there also skips nested keys: the devices' "enabled" lies
  // inside "nodes", well before the lab's own.
  for (const char* key : {"\"nodes\"", "\"created\"", "\"lab_title\"", "\"lab_description\"", "\"id\"",
                          "\"state\"", "\"node_count\"", "\"link_count\"", "\"enabled\""}) {
    const auto at = text.find(key, last);
    ASSERT_NE(at, std::string::npos) << key;
    last = at;
  }
  // The kind is written as a name, 0 becoming "serial0". Matching the whole object with both
  // braces also shows that no other field is written.
  EXPECT_NE(text.find(R"({"status":"TCP/9000","name":"serial0","listen_port":9000,"running":true,"enabled":true})"),
            std::string::npos)
      << text;

  LabMap back;
  // These checks are ASSERTs because the lines after them use at() and indexes that rely on the
  // decoded contents.
  ASSERT_EQ(DecodeLabsJson(text, &back), "");
  ASSERT_EQ(back.size(), 2u);
  const LabDetail& l = back.at("l1");
  EXPECT_EQ(l.lab_title, "first");
  EXPECT_EQ(l.state, "STARTED");
  EXPECT_TRUE(l.enabled);
  const NodeInfo& n = l.nodes.at("n1");
  EXPECT_EQ(n.id, "n1");
  EXPECT_EQ(n.label, "r1");
  ASSERT_EQ(n.devices.size(), 2u);
  EXPECT_EQ(n.devices[0].kind, 0);
  EXPECT_EQ(n.devices[0].listen_port, 9000);
  EXPECT_TRUE(n.devices[0].enabled);
  // What runs is not the page's to say.
  EXPECT_FALSE(n.devices[0].running);
  // The text did carry "TCP/9000" and running as true, so both were dropped by the decoder, not by
  // the encoder.
  EXPECT_EQ(n.devices[0].status, "");
  EXPECT_EQ(n.devices[1].kind, kVncDevice);

  // Starts from a filled map, so that an empty result proves "null" cleared it. Unlike the bodies
  // in the next test, null counts as success.
  LabMap none = SampleLabs();
  ASSERT_EQ(DecodeLabsJson("null", &none), "");
  EXPECT_TRUE(none.empty());
}

TEST(RivedudaApiCodec, BadLabMapsFailAndLeaveTheTargetAlone) {
  // The bodies go from broken syntax inwards through the map, lab, node and device. Values such as
  // 1.5, "yes" and "9000" show that a wrong type is refused, not converted.
  const struct {
    const char* body;
    const char* want;  // part of the error text
  } cases[] = {
      {"not json", "parse error"},
      {"[]", "want an object"},
      {R"({"l1": 5})", "lab \"l1\""},
      {R"({"l1": {"state": "RUNNING"}})", "can't Unmarshal lab state \"RUNNING\""},
      {R"({"l1": {"state": 3}})", "can't Unmarshal lab state 3"},
      {R"({"l1": {"node_count": 1.5}})", "node_count"},
      {R"({"l1": {"enabled": "yes"}})", "enabled"},
      {R"({"l1": {"nodes": []}})", "nodes"},
      {R"({"l1": {"nodes": {"n1": {"devices": {}}}}})", "devices"},
      {R"({"l1": {"nodes": {"n1": {"devices": [{"name": "serial9"}]}}}})", "illegal device name or number"},
      {R"({"l1": {"nodes": {"n1": {"devices": [{"name": "vnc", "listen_port": 65536}]}}}})", "65536"},
      {R"({"l1": {"nodes": {"n1": {"devices": [{"name": "vnc", "listen_port": -1}]}}}})", "-1"},
      {R"({"l1": {"nodes": {"n1": {"devices": [{"name": "vnc", "listen_port": "9000"}]}}}})", "listen_port"},
      {R"({"l1": {"nodes": {"n1": {"label": ["r1"]}}}})", "label"},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case, so one body's damage cannot show up under another.
    LabMap labs = SampleLabs();
    const std::string err = DecodeLabsJson(c.body, &labs);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.body << " -> " << err;
    // Compared as JSON, which includes status and running. As a successful decode resets both,
    // even a partly applied body would show here.
    EXPECT_EQ(LabsJson(labs), LabsJson(SampleLabs())) << c.body;
  }
  // The bounds themselves are ports; 0 is what a configuration without start ports numbers.
  LabMap labs;
  // Together with 65536 and -1 above, this pins the range as 0 to 65535 inclusive. It also shows
  // serial7 accepted where serial9 is refused.
  EXPECT_EQ(DecodeLabsJson(R"({"l1": {"nodes": {"n1": {"devices": [{"name": "vnc", "listen_port": 0},
                                                                   {"name": "serial7", "listen_port": 65535}]}}}})",
                           &labs),
            "");
}

TEST(RivedudaApiCodec, ConfigDocumentNeverHoldsThePassword) {
  Config c;
  c.password = "s3cret";
  const auto j = ConfigJson(c);
  EXPECT_FALSE(j.contains("password"));
  // Searches the whole text for the value, in case the password turns up under another key.
  EXPECT_EQ(j.dump().find("s3cret"), std::string::npos);
  // The order is checked too: the list is not alphabetical, so it holds only if ConfigJson returns
  // a type that keeps insertion order, which plain nlohmann::json does not. A field added to the
  // document has to be added here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "controller", "listen_address", "lab_config_name",
                                            "ui_server_port", "console_start_port", "vnc_start_port",
                                            "populate_all", "verify_tls", "extra_lf"}));
}

TEST(RivedudaApiCodec, PostedConfigReplacesOnlyWhatItNames) {
  Config c;
  c.password = "old";
  // A copy with the one expected change, so comparing whole records catches a field reset by its
  // absence from the body. The unknown key must be ignored, not refused.
  Config want = c;
  want.verify_tls = false;
  ASSERT_EQ(DecodeConfigJson(R"({"verify_tls": false, "some_new_key": 1})", &c), "");
  EXPECT_EQ(c, want);

  // The password can be set through this document although ConfigJson does not give it out.
  ASSERT_EQ(DecodeConfigJson(R"({"password": "new", "username": "bob", "ui_server_port": 8181})", &c), "");
  EXPECT_EQ(c.password, "new");
  EXPECT_EQ(c.username, "bob");
  EXPECT_EQ(c.ui_server_port, 8181);

  // Taken after the successful posts, so a failure that reset c to defaults would show as well.
  // Since each failed body must leave c alone, the loop needs no fresh copy.
  const Config before = c;
  for (const char* body : {R"({"verify_tls": "no"})", R"({"console_start_port": 70000})",
                           R"({"vnc_start_port": -5})", R"({"ui_server_port": 80.5})", R"([1])",
                           R"({"username": 1})"}) {
    EXPECT_NE(DecodeConfigJson(body, &c), "") << body;
    EXPECT_EQ(c, before) << body;
  }
  // A body cut short in the middle of the password does not quote it back.
  const std::string err = DecodeConfigJson(R"({"password": "hunter22)", &c);
  // Without this check an empty error would pass the search below and prove nothing.
  EXPECT_NE(err, "");
  EXPECT_EQ(err.find("hunter22"), std::string::npos) << err;
}

}  // namespace
}  // namespace pkg::riveduda
