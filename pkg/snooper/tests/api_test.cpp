// The HTTP API over a real loopback server, with captures fed by the test.
#include "pkg/snooper/api.h"

#include <gtest/gtest.h>

#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"
#include "pkg/snooper/tests/fake_capture.h"
#include "pkg/snooper/tests/frames.h"
#include "pkg/snooper/tests/manual_clock.h"

namespace pkg::snooper {
namespace {

namespace t = pkg::snooper::testing;
using namespace std::chrono_literals;

// Owned copies of what a response held; Call's own response object is gone by the time a test
// reads these.
struct Reply {
  long status;
  std::string body;
  std::string type;
};

// Requests go in through a real socket, while frames go in through the fake opener's wires. Each
// test gets its own snooper, routes and server, so no device or record carries over.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opener = std::make_unique<t::FakeOpener>();
    // The raw pointer is taken before the unique_ptr moves into the Snooper, since the tests still
    // need it to reach the wires. Treat it as dead once snooper_ is reset.
    opener_ = opener.get();
    opener_->FailOpen("nosuch0", "can't set PCAP active: No such device exists");
    snooper_ = std::make_unique<Snooper>(SnooperConfig{}, Context::Root(), std::move(opener), clock_);
    AddRoutes(router_, *snooper_);
    server_ = std::make_unique<pkg::net::Server>(router_);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the port really
    // bound comes back in r.port and goes into base_.
    auto r = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
    ASSERT_TRUE(r.ok()) << r.error;
    base_ = "http://127.0.0.1:" + std::to_string(r.port);
    server_->Start();
  }
  void TearDown() override {
    // The routes were given *snooper_, so the server has to stop before the snooper is destroyed.
    server_->Stop();
    snooper_.reset();
    // Verbosity is process-wide and LoggingLevels raises it through the API; without this the next
    // test would start verbose.
    pkg::kit::log::SetVerbosity(0);
  }
  // An HTTP error status is an ordinary result here and is returned for the test to check. Only a
  // failed exchange is reported, and the test still runs on after it.
  Reply Call(const std::string& method, const std::string& path, std::string body = {}) {
    auto r = client_.Do({.method = method, .url = base_ + path, .body = std::move(body)});
    EXPECT_TRUE(r.ok()) << r.error;
    return {r.response.status, r.response.body, std::string(r.response.Header("Content-Type"))};
  }
  // The device must have been started already, and the frames must bring at least one new MAC:
  // frames that only touch known records would time out on the growth check.
  void Learn(const std::string& dev, std::vector<t::Frame> frames) {
    auto d = snooper_->GetDevice(dev);
    ASSERT_TRUE(d);
    // Read before the first Push; read later, it could already count the new records and the wait
    // for growth would fail.
    const size_t before = d->table().size();
    auto wire = opener_->Wire(dev);
    for (auto& f : frames) wire->Push(std::move(f));
    ASSERT_TRUE(t::Eventually([&] { return wire->Pending() == 0; }));
    ASSERT_TRUE(t::Eventually([&] { return d->table().size() >= before + 1; }));
    // An empty queue shows that the frames were taken, not that they were learned, and the growth
    // check is met by the first new record. The pause gives the others time; a test that needs an
    // exact count waits for it itself.
    std::this_thread::sleep_for(20ms);
  }

  t::ManualClock clock_;
  t::FakeOpener* opener_ = nullptr;
  std::unique_ptr<Snooper> snooper_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  pkg::net::HttpClient client_{{.total_timeout = 10s}};
  std::string base_;
};

TEST_F(ApiTest, DeviceListStartAndStop) {
  for (const char* p : {"/api/snooper", "/api/snooper/"}) {
    auto r = Call("GET", p);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]\n");
    EXPECT_EQ(r.type, "application/json");
  }
  // br1 is started before br0, so the sorted answers below cannot come from the order of starting.
  EXPECT_EQ(Call("PUT", "/api/snooper/br1").body, "\"OK\"\n");
  auto ok = Call("PUT", "/api/snooper/br0/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\"OK\"\n");
  auto again = Call("PUT", "/api/snooper/br0");
  EXPECT_EQ(again.status, 406);
  EXPECT_EQ(again.body, "\"already running on device br0\"\n");
  auto missing = Call("PUT", "/api/snooper/nosuch0");
  EXPECT_EQ(missing.status, 406);
  EXPECT_EQ(missing.body, "\"can't set PCAP active: No such device exists\"\n");
  // Sorting depends on the parameter being present, not on its value.
  EXPECT_EQ(Call("GET", "/api/snooper?sort").body, "[\"br0\",\"br1\"]\n");
  EXPECT_EQ(Call("GET", "/api/snooper/?sort=").body, "[\"br0\",\"br1\"]\n");

  auto del = Call("DELETE", "/api/snooper/br0");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  auto gone = Call("DELETE", "/api/snooper/br0");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "\"Can't find device\"\n");
  // Deleting a device has to end its capture as well as take it off the list.
  EXPECT_TRUE(opener_->Wire("br0")->Closed());

  // On the collection, DELETE stops whatever still runs, here br1.
  EXPECT_EQ(Call("DELETE", "/api/snooper").status, 204);
  EXPECT_TRUE(opener_->Wire("br1")->Closed());
  EXPECT_EQ(Call("GET", "/api/snooper").body, "[]\n");
}

TEST_F(ApiTest, AddressRecordsAndLookups) {
  auto unwatched = Call("GET", "/api/snooper/br0/address");
  EXPECT_EQ(unwatched.status, 404);
  EXPECT_EQ(unwatched.body, "\"Can't find device\"\n");
  // MAC syntax is checked before the device.
  auto bad = Call("GET", "/api/snooper/br0/address/zz:zz");
  EXPECT_EQ(bad.status, 406);
  EXPECT_EQ(bad.body, "\"Can't parse MAC address zz:zz\"\n");
  EXPECT_EQ(Call("DELETE", "/api/snooper/br0/address/zz:zz").status, 406);

  ASSERT_EQ(Call("PUT", "/api/snooper/br0").status, 200);
  EXPECT_EQ(Call("GET", "/api/snooper/br0/address").body, "[]\n");
  // Four frames from four MACs, of which two yield an address. The advertisement yields its target
  // fe80::5054:ff:fe00:1, not its source fe80::1.
  Learn("br0", {t::ArpRequest("52:54:00:ab:cd:ef", "10.0.0.5", "10.0.0.1"),
                t::NeighborAdvertisement("52:54:00:00:00:01", "fe80::1", "fe80::5054:ff:fe00:1"),
                t::ArpRequest("52:54:00:00:00:02", "0.0.0.0", "10.0.0.1"),  // probe: no address
                t::Dhcp({.client_mac = "52:54:00:00:00:03", .type = 1, .xid = 9})});
  ASSERT_TRUE(t::Eventually([&] { return snooper_->GetDevice("br0")->table().size() == 4; }));
  // Moved only once all four records exist: they were seen at the old time, so last_seen reads 3.
  // A record learned after the step would read 0.
  clock_.Advance(3s);

  // The list leaves out the two MACs without an address, and 00:00:01 comes before ab:cd:ef
  // although it was learned second.
  auto all = Call("GET", "/api/snooper/br0/address/?sort");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body,
            R"([{"mac":"52:54:00:00:00:01","lease_left":0,"last_seen":3,"ip4":[],"ip6":["fe80::5054:ff:fe00:1"]},)"
            R"({"mac":"52:54:00:ab:cd:ef","lease_left":0,"last_seen":3,"ip4":["10.0.0.5"],"ip6":[]}])"
            "\n");

  // Dashes and capitals are accepted in the path, and the answer uses the lower-case colon form.
  auto one = Call("GET", "/api/snooper/br0/address/52-54-00-AB-CD-EF");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"mac":"52:54:00:ab:cd:ef","lease_left":0,"last_seen":3,"ip4":["10.0.0.5"],"ip6":[]})" "\n");
  // One MAC is known from an ARP probe, the other from a DHCP discover. Both have records without
  // an address, which is reported apart from an unknown MAC.
  for (const char* mac : {"52:54:00:00:00:02", "52:54:00:00:00:03"}) {
    auto early = Call("GET", std::string("/api/snooper/br0/address/") + mac);
    EXPECT_EQ(early.status, 425) << mac;
    EXPECT_EQ(early.body, "\"MAC found but not bound yet\"\n");
  }
  auto none = Call("GET", "/api/snooper/br0/address/52:54:00:99:99:99");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "\"MAC not found\"\n");
  // A well-formed MAC on an unwatched device is answered for the device, not for the MAC.
  EXPECT_EQ(Call("GET", "/api/snooper/br9/address/52:54:00:99:99:99").body, "\"Can't find device\"\n");

  // The dotted form names the same record as the colon form, so the second DELETE finds nothing.
  EXPECT_EQ(Call("DELETE", "/api/snooper/br0/address/5254.00ab.cdef").status, 204);
  EXPECT_EQ(Call("DELETE", "/api/snooper/br0/address/52:54:00:ab:cd:ef").status, 404);
  // This empties the table but leaves the device watched: the GET after it answers an empty list,
  // not 404.
  EXPECT_EQ(Call("DELETE", "/api/snooper/br0/address").status, 204);
  EXPECT_EQ(Call("GET", "/api/snooper/br0/address").body, "[]\n");
  EXPECT_EQ(Call("DELETE", "/api/snooper/br9/address").status, 404);
}

TEST_F(ApiTest, LoggingLevels) {
  // 0 and 6 lie just outside the accepted levels and x is no number; all three get the same
  // answer.
  for (const char* level : {"6", "0", "x"}) {
    auto r = Call("PATCH", std::string("/api/snooper/logging/") + level);
    EXPECT_EQ(r.status, 400) << level;
    EXPECT_EQ(r.body, "{\"text\":\"Invalid log level\",\"code\":400}\n");
  }
  auto r = Call("PATCH", "/api/snooper/logging/3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"text\":\"Logging set to 3\",\"code\":200}\n");
  EXPECT_EQ(pkg::kit::log::Verbosity(), 3);
}

TEST_F(ApiTest, OuiChangeAndConfiguration) {
  ASSERT_EQ(Call("PUT", "/api/snooper/br0").status, 200);
  // One bad entry refuses the whole list. Had the good 52:54:00 been applied alone, the size
  // checked below would be 1 instead of 2.
  auto bad = Call("PATCH", "/api/snooper/oui", R"(["52:54:00","zz:00:00"])");
  EXPECT_EQ(bad.status, 400);
  auto j = nlohmann::json::parse(bad.body);
  EXPECT_EQ(j["code"], 400);
  EXPECT_FALSE(j["text"].get<std::string>().empty());
  EXPECT_FALSE(j.contains("data"));
  EXPECT_EQ(snooper_->ouis().size(), 2u);
  EXPECT_EQ(Call("PATCH", "/api/snooper/oui", "{not json").status, 400);
  // Well-formed JSON with elements of the wrong type is refused like text that does not parse.
  EXPECT_EQ(Call("PATCH", "/api/snooper/oui", R"([1,2])").status, 400);
  // Nothing may follow the document, a NUL byte included; the list in force stays.
  EXPECT_EQ(Call("PATCH", "/api/snooper/oui", std::string("[]\0garbage", 10)).status, 400);
  EXPECT_EQ(Call("PATCH", "/api/snooper/oui", "[] []").status, 400);
  EXPECT_EQ(snooper_->ouis().size(), 2u);

  auto ok = Call("PATCH", "/api/snooper/oui", "[]");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\"OK\"\n");
  EXPECT_TRUE(snooper_->ouis().empty());
  // The change reaches a capture that is already running: br0 was started with the old list, and
  // its latest filter has no OUI condition left.
  EXPECT_EQ(opener_->Wire("br0")->Filters().back(), "icmp6 or arp or udp port 67");

  // The configuration still shows both OUIs although the list in force was just emptied, and port
  // 8005 although the test server listens elsewhere: it reports the settings, not the running
  // state.
  for (const char* p : {"/api/snooper/configuration", "/api/snooper/configuration/"}) {
    auto cfg = Call("GET", p);
    EXPECT_EQ(cfg.status, 200);
    EXPECT_EQ(cfg.body,
              R"({"max_pps":1000,"hold_time":300,"filter_oui":["52:54:00","aa:bb:cc"],)"
              R"("service":{"bind":"[::1]","port":8005}})" "\n");
  }
  // This method has a route that answers 501; a method without one gets 405, as in
  // OutsideTheTable.
  auto post = Call("POST", "/api/snooper/configuration", "{}");
  EXPECT_EQ(post.status, 501);
  EXPECT_EQ(post.body, "\"Not Implemented\"\n");
}

// A path that matches no route gives 404; a known path with a method it does not take gives 405.
TEST_F(ApiTest, OutsideTheTable) {
  EXPECT_EQ(Call("GET", "/api/other").status, 404);
  EXPECT_EQ(Call("GET", "/api/snooper/br0/address/52:54:00:00:00:01/x").status, 404);
  EXPECT_EQ(Call("POST", "/api/snooper").status, 405);
  EXPECT_EQ(Call("PUT", "/api/snooper/br0/address").status, 405);
}

}  // namespace
}  // namespace pkg::snooper
