// The HTTP API's route table, in process on the pseudo-terminal fake.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"
#include "pkg/ttyplex/api.h"
#include "pkg/ttyplex/tests/test_support.h"

namespace pkg::ttyplex {
namespace {

using namespace std::chrono_literals;
using net::http::verb;
using test::Service;

// Written in lower case, the form in which the list replies give the keys back, so they can be
// compared as text.
const std::string kApiNode = "4e5f6071-8293-4a4b-9c5d-6e7f80910a1b";
const std::string kApiKey = "8f9e0d1c-2b3a-4495-a687-b9c8d7e6f504";
const std::string kApiKey2 = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

struct Reply {
  unsigned status = 0;
  std::string text;  // the status record's text, when the body is one
  nlohmann::json body;
};

// Calls the routes in process, without a socket. Both members exist before the constructor body
// adds the routes, and the router is destroyed before the service it was set up with.
class Api {
 public:
  Api() { newRouter(*s.t, router); }
  Reply call(verb method, const std::string& target) {
    auto res = router.ServeForTest(net::Request{method, target, 11});
    Reply r;
    r.status = res.result_int();
    // Parsing without exceptions turns a body that is not JSON, such as the empty one of a 204,
    // into a discarded value; the tests below then see an empty text.
    r.body = nlohmann::json::parse(res.body(), nullptr, false);
    // An object with a text member is taken for a status record, and its common rules are checked
    // on each such reply: the code repeats the HTTP status, there is no data member, and the type
    // is JSON.
    if (r.body.is_object() && r.body.contains("text")) {
      r.text = r.body["text"];
      EXPECT_EQ(r.body["code"], r.status) << target;
      EXPECT_FALSE(r.body.contains("data")) << target;
      EXPECT_EQ(res[net::http::field::content_type], "application/json") << target;
    }
    return r;
  }
  Service s;
  net::Router router;
};

// `rest` is appended as it stands, so it must be empty or begin with an ampersand.
std::string start(const std::string& key, const std::string& rest) {
  return fmt::format("/consoles/start?node_id={}&node_key={}{}", kApiNode, key, rest);
}

// The rows share one service and their order matters: the last is refused only because the row
// before it registered the same key, and asking for another driver does not help.
TEST(HttpApi, ConsoleStartChecksInOrder) {
  Api a;
  struct Case {
    std::string target;
    unsigned status;
    std::string text;
  };
  // vnc is a known driver name but not one for consoles, and a driver left out is reported as
  // undefined1. The port 99999999999 consists of digits but exceeds 32 bits, so its message
  // differs from the one for 1x.
  const Case cases[] = {
      {"/consoles/start?node_id=x&node_key=" + kApiKey + "&driver=kvm&port=1", 406, "node UUID error"},
      {"/consoles/start?node_id=" + kApiNode + "&driver=kvm&port=1", 406, "device UUID error"},
      {start(kApiKey, "&driver=vnc&port=1"), 406, "Driver not defined (must be kvm or lxc): VNC"},
      {start(kApiKey, "&port=1"), 406, "Driver not defined (must be kvm or lxc): undefined1"},
      {start(kApiKey, "&driver=lxc"), 406, "Problem with parameter port: parsing \"\": invalid syntax"},
      {start(kApiKey, "&driver=kvm&port=1x"), 406, "Problem with parameter port: parsing \"1x\": invalid syntax"},
      {start(kApiKey, "&driver=kvm&port=99999999999"), 406,
       "Problem with parameter port: parsing \"99999999999\": value out of range"},
      {start(kApiKey, "&driver=kvm&port=0"), 200, "OK"},
      {start(kApiKey, "&driver=lxc&port=0"), 406, "Console already defined"},
  };
  for (const auto& c : cases) {
    auto r = a.call(verb::put, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.text, c.text) << c.target;
  }
  // Only the accepted row left an entry, with the driver given as kvm listed in upper case.
  auto list = a.call(verb::get, "/consoles");
  EXPECT_EQ(list.body, nlohmann::json::parse(
                           fmt::format(R"([{{"key":"{}","node_id":"{}","driver":"KVM","vm_port":0}}])", kApiKey, kApiNode)));
  auto detail = a.call(verb::get, "/consoles/detail");
  // An assertion, because the lines after it index element 0.
  ASSERT_EQ(detail.body.size(), 1u);
  EXPECT_EQ(detail.body[0]["line"], 0);
  EXPECT_EQ(detail.body[0]["consoleKey"], kApiKey);
}

// Truncation is asked for by the exact value 1, and other spellings quietly mean no. The records
// show kLXC although the request says jev.
TEST(HttpApi, TruncateOnlyForOneAndJevRegistersLxc) {
  Api a;
  const std::pair<std::string, bool> cases[] = {{"1", true}, {"true", false}, {"11", false}, {"", false}};
  for (const auto& [value, want] : cases) {
    // A new key for each row, since starting the same key again would be refused.
    const auto key = kit::Uuid::NewV4();
    ASSERT_EQ(a.call(verb::put, start(key.String(), "&driver=jev&port=3&truncate=" + value)).status, 200u);
    auto rec = a.s.t->lookupDevice(key);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->truncateLog.load(), want) << value;
    EXPECT_EQ(rec->driver, MuxDriver::kLXC);
  }
}

// Either removal route accepts a key of either kind; they differ in their messages. Each key is
// removed twice, so the second 404 shows that the first call really dropped the record.
TEST(HttpApi, StopAndUnregisterRemoveEitherKind) {
  Api a;
  const std::string screenKey = kApiKey2;
  ASSERT_EQ(a.call(verb::put, start(kApiKey, "&driver=kvm&port=0")).status, 200u);
  // Registering a screen again is accepted, unlike starting a console again, and the list still
  // holds one entry afterwards.
  auto reg = fmt::format("/vnc/register?node_id={}&node_key={}", kApiNode, screenKey);
  EXPECT_EQ(a.call(verb::put, reg).text, "OK");
  EXPECT_EQ(a.call(verb::put, reg).text, "OK");  // twice: the record stays
  EXPECT_EQ(a.call(verb::get, "/vnc").body,
            nlohmann::json::parse(fmt::format(R"([{{"key":"{}","node_id":"{}"}}])", screenKey, kApiNode)));
  struct Case {
    std::string target;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"/vnc/register?node_id=x&node_key=" + screenKey, 406, "node UUID error"},
      {"/vnc/register?node_id=" + kApiNode + "&node_key=x", 406, "device UUID error"},
      {"/consoles/stop?node_key=x", 406, "device UUID error"},
      {"/vnc/unregister?node_key=x", 406, "need proper key"},
      {"/consoles/stop?node_key=" + screenKey, 200, "OK"},  // a screen key, all the same
      {"/consoles/stop?node_key=" + screenKey, 404, "Console key not found"},
      {"/vnc/unregister?node_key=" + kApiKey, 200, "OK"},  // a console key, all the same
      {"/vnc/unregister?node_key=" + kApiKey, 404, "VNC key not found"},
  };
  for (const auto& c : cases) {
    auto r = a.call(verb::put, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.text, c.text) << c.target;
  }
  // With nothing registered the three lists are empty arrays, not null or an error.
  EXPECT_EQ(a.call(verb::get, "/consoles").body, nlohmann::json::array());
  EXPECT_EQ(a.call(verb::get, "/consoles/detail").body, nlohmann::json::array());
  EXPECT_EQ(a.call(verb::get, "/vnc").body, nlohmann::json::array());
}

TEST(HttpApi, WipeRefusesEveryKeyWhenOneIsBad) {
  Api a;
  // The wipe looks here for the log files, which are named by the key alone.
  a.s.t->config.MuxServer.LogDir = a.s.dir.path();
  const std::string log1 = a.s.dir.file(kApiKey), log2 = a.s.dir.file(kApiKey2);
  test::writeFile(log1, "old");
  test::writeFile(log2, "old");
  // Only the first key gets a record. The second has just a log file, which the wipe has to delete
  // all the same.
  ASSERT_EQ(a.call(verb::put, start(kApiKey, "&driver=kvm&port=0")).status, 200u);

  // The bad key stands between two good ones, so a handler that wiped while it was still parsing
  // would already have removed the first. Record and files must be untouched.
  auto bad = a.call(verb::delete_, fmt::format("/consoles?node_keys={}&node_keys=x&node_keys={}", kApiKey, kApiKey2));
  EXPECT_EQ(bad.status, 406u);
  EXPECT_EQ(bad.text, "device UUID error");
  EXPECT_NE(a.s.t->lookupDevice(*kit::Uuid::Parse(kApiKey)), nullptr);
  EXPECT_TRUE(std::filesystem::exists(log1));
  EXPECT_TRUE(std::filesystem::exists(log2));

  // No keys at all is accepted as a wipe of nothing.
  EXPECT_EQ(a.call(verb::delete_, "/consoles").status, 204u);
  // Capturing starts only now, so the log lines checked below come from the accepted wipe. The
  // second key had no record to remove and must not be named.
  kit::log::Capture cap;
  auto ok = a.call(verb::delete_, fmt::format("/consoles?node_keys={}&node_keys={}", kApiKey, kApiKey2));
  EXPECT_EQ(ok.status, 204u);
  EXPECT_EQ(a.s.t->lookupDevice(*kit::Uuid::Parse(kApiKey)), nullptr);
  EXPECT_FALSE(std::filesystem::exists(log1));
  EXPECT_FALSE(std::filesystem::exists(log2));
  EXPECT_TRUE(cap.contains("removing before wipe console key " + kApiKey));
  EXPECT_FALSE(cap.contains("removing before wipe console key " + kApiKey2));
}

TEST(HttpApi, RouterAnswersLoggingReadyDebugAndUnknownPaths) {
  Api a;
  // Goes one step past each end of the accepted range 1 to 6, so 0 and 7 must be refused.
  for (int level = 0; level <= 7; ++level) {
    auto r = a.call(verb::patch, fmt::format("/logging/{}", level));
    if (level >= 1 && level <= 6) {
      EXPECT_EQ(r.status, 200u) << level;
      EXPECT_EQ(r.text, fmt::format("Logging set to {}", level));
    } else {
      EXPECT_EQ(r.status, 400u) << level;
      EXPECT_EQ(r.text, "Invalid log level");
    }
  }
  // The last accepted level was 6; going back to 0 keeps later tests in this process from
  // inheriting it.
  kit::log::SetVerbosity(0);
  EXPECT_EQ(a.call(verb::get, "/ready").status, 204u);
  // A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(a.call(verb::post, "/consoles").status, 405u);
  EXPECT_EQ(a.call(verb::get, "/consoles/none").status, 404u);
  EXPECT_EQ(a.call(verb::get, "/debug/vars").status, 200u);
  EXPECT_EQ(a.call(verb::post, "/debug/vars").status, 405u);  // read-only
}

// With no connection yet there is nothing to close, hence the 406. The count of 2 is the first
// open plus the one made by the forced reconnection, which must be finished when the reply
// arrives.
TEST(HttpApi, ForcedLibvirtReconnection) {
  Api a;
  auto down = a.call(verb::delete_, "/libvirt");
  EXPECT_EQ(down.status, 406u);
  EXPECT_EQ(down.text, "closing KVM libvirt: refcount: 0, error: connection not active");
  a.s.connectBoth();
  auto up = a.call(verb::delete_, "/libvirt");
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.text, "closed libvirt");
  EXPECT_EQ(a.s.fake->Opens(test::kQemu), 2);
  EXPECT_EQ(a.s.fake->Opens(test::kLxc), 2);
}

TEST(HttpApi, ScreenConnectRefusesBeforeTheUpgrade) {
  Api a;
  // Declared after `a`, so it is destroyed before the router it was given. A real server and
  // client are used here, and the plain GETs must get ordinary HTTP answers.
  net::Server server(a.router);
  // Port 0 lets the system choose a free port; l.port tells which one.
  auto l = server.Listen(net::ListenSpec::Tcp("127.0.0.1:0"));
  ASSERT_TRUE(l.ok()) << l.error;
  server.Start();
  net::HttpClient client;
  struct Case {
    std::string query;
    long status;
    std::string text;
  };
  const Case cases[] = {
      {"", 406, "need proper key"},
      {"?node_key=x", 406, "need proper key"},
      {"?node_key=" + kApiKey, 404, "VNC key not found"},
  };
  for (const auto& c : cases) {
    auto r = client.Get(fmt::format("http://127.0.0.1:{}/vnc/connect{}", l.port, c.query));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, c.status) << c.query;
    EXPECT_EQ(nlohmann::json::parse(r.response.body)["text"], c.text) << c.query;
  }
  server.Stop();
}

}  // namespace
}  // namespace pkg::ttyplex
