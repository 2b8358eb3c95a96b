// pktsplit with the real packet dissector: a capture stream of ICMP frames becomes summary
// rows at the dispatcher, a byte-identical file, a packet list and single dissections.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/kit/uuid.h"
#include "pkg/net/http_client.h"
#include "pkg/net/io_thread.h"
#include "pkg/pktsplit/service.h"
#include "pkg/pktsplit/tests/test_support.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace pkg::pktsplit {
namespace {

using pkg::kit::Uuid;

// Internet checksum: adds the data as big-endian 16-bit words, folds the carries back in and
// inverts. The bytes 08 00 00 01 add up to 0x0801 and give 0xf7fe. The checksum field itself must
// be zero while this runs.
std::uint16_t Checksum(const std::string& b) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2)
    s += static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]) << 8 | static_cast<unsigned char>(b[i + 1]));
  // The loop stops before an unpaired last byte, which counts as the high half of a word padded
  // with zero.
  if (b.size() % 2) s += static_cast<std::uint32_t>(static_cast<unsigned char>(b.back()) << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

// An Ethernet frame with an ICMP echo request from 10.0.0.1 to 10.0.0.2.
std::string EchoFrame(std::uint16_t seq) {
  // Overwrites two existing bytes, high byte first, so at + 1 must lie inside the string. A value
  // of 3 at offset 6 sets bytes 6 and 7 to 00 03.
  auto put16 = [](std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
  };
  std::string icmp("\x08\x00\x00\x00\x00\x01\x00\x00", 8);
  put16(icmp, 6, seq);
  icmp += std::string(32, 'q');
  // The ICMP checksum covers header and payload, so it comes after the sequence number and the
  // filler are in place.
  put16(icmp, 2, Checksum(icmp));
  std::string ip("\x45\x00\x00\x00\x00\x01\x00\x00\x40\x01\x00\x00\x0a\x00\x00\x01\x0a\x00\x00\x02", 20);
  put16(ip, 2, static_cast<std::uint16_t>(20 + icmp.size()));
  // The IP checksum covers the 20 header bytes alone and includes the total length, so the length
  // is set first. With a wrong checksum the dissector could flag the packet.
  put16(ip, 10, Checksum(ip));
  return std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14) + ip + icmp;
}

// Runs one capture from the intake websocket through the real dissector to the dispatcher, then
// reads the same capture back over the HTTP API. The second half depends on the first: the file
// has to be complete before it is listed and dissected.
TEST(PktsplitRealDissector, PingFramesBecomeRowsFileListAndPackets) {
  // A machine without the dissector skips the test instead of failing it.
  if (::access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "no dissector installed";
  char t[] = "/tmp/pktsplit_real_XXXXXX";
  const fs::path root = ::mkdtemp(t);
  ::chmod(root.c_str(), 0755);  // the dissector runs as another user and reads the files
  const fs::path pcaps = root / "pcaps";
  // The mode is set explicitly after creation, because mkdtemp makes its directory accessible to
  // the owner alone and the umask can take bits from this one.
  fs::create_directories(pcaps);
  ::chmod(pcaps.c_str(), 0755);

  tests::support::FakeHttpServer controller;
  // The first route lets the HTTP reads below pass their authorisation check; the second takes the
  // stop request that follows the end of the capture.
  controller.On("GET", "/api/internal/authcheck/pcap", {.status = 200});
  controller.On("DELETE", "/api/internal/pcap", {.status = 200});
  controller.Start();
  const auto dport = FreePort();
  FakeDispatcher dispatcher(dport);
  dispatcher.Start();

  Settings s;
  s.controller = controller.url();
  s.dispatcher = "127.0.0.1:" + std::to_string(dport);
  s.pcap_dir = pcaps.string() + "/";
  // Changing to another user needs root, so the dissector gets the uid, gid and a small
  // environment of "nobody" only then. Otherwise it runs as the user of the test.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    s.dissector_uid = pw->pw_uid;
    s.dissector_gid = pw->pw_gid;
    s.dissector_env = {std::string("HOME=") + pw->pw_dir, "PATH=/usr/bin:/bin"};
  }
  // Service and server are held by pointers so that the end of the test can destroy them in a
  // chosen order. The server is built on the service's router, so the service has to exist first.
  auto svc = std::make_unique<Service>(s);
  auto server = std::make_unique<pkg::net::Server>(svc->router());
  // Port 0 lets the system choose a free port; lr.port is the real one and is used in all URLs
  // below.
  auto lr = server->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
  ASSERT_TRUE(lr.ok()) << lr.error;
  server->Start();
  svc->Start();

  const Uuid key = Uuid::NewV4();
  pkg::net::IoThread io;
  auto fabric = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(lr.port) + "/ws/pktsplit/add");
  ASSERT_TRUE(fabric) << fabric.error;
  // Collects the capture bytes without the key prefixes, which is exactly what the file has to
  // contain later.
  std::string stream = GlobalHeader();
  ASSERT_FALSE(fabric.conn->WriteSync(ws::MessageType::kBinary, key.Raw() + GlobalHeader()));
  for (std::uint16_t i = 1; i <= 3; ++i) {
    const std::string rec = Record(1700000000 + i, EchoFrame(i));
    stream += rec;
    ASSERT_FALSE(fabric.conn->WriteSync(ws::MessageType::kBinary, key.Raw() + rec));
  }
  // A message holding the key and nothing else ends the capture.
  ASSERT_FALSE(fabric.conn->WriteSync(ws::MessageType::kBinary, key.Raw()));

  // Four messages are due: one row for each of the three frames and the end marker. The long limit
  // leaves room for the real dissector to start.
  auto got = dispatcher.Wait(4, 60s);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // The key is asserted before the rest is parsed, so a foreign or misplaced message fails here
    // and not as a JSON error.
    ASSERT_EQ(got[i].substr(0, 16), key.Raw());
    auto row = nlohmann::json::parse(got[i].substr(16));
    EXPECT_EQ(row["no"], std::to_string(i + 1));
    EXPECT_EQ(row["source"], "10.0.0.1");
    EXPECT_EQ(row["destination"], "10.0.0.2");
    EXPECT_EQ(row["protocol"], "ICMP");
  }
  EXPECT_EQ(got[3], key.Raw());
  // Each record is 16 + 74 bytes, so the file has 24 + 3 * 90 = 294 bytes.
  EXPECT_EQ(ReadFile(pcaps / (key.String() + ".pcap")), stream);
  // No HTTP read has been made yet, so the one request awaited here is the stop request for the
  // finished capture.
  ASSERT_TRUE(controller.WaitForRequests(1, 10s));

  pkg::net::HttpClient http;
  const std::string base = "http://127.0.0.1:" + std::to_string(lr.port) + "/api/v0/pcap/" + key.String();
  auto list = http.Get(base + "/packets");
  ASSERT_TRUE(list.ok()) << list.error;
  ASSERT_EQ(list.response.status, 200) << list.response.body;
  auto rows = nlohmann::json::parse(list.response.body);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["no"], "3");
  EXPECT_EQ(rows[2]["protocol"], "ICMP");

  auto one = http.Get(base + "/packet/2");
  ASSERT_TRUE(one.ok()) << one.error;
  ASSERT_EQ(one.response.status, 200) << one.response.body;
  auto packet = nlohmann::json::parse(one.response.body);
  // Collects the names of the protocol layers. The test looks for two of them and leaves the
  // others open, as the dissector may add layers of its own.
  std::vector<std::string> protos;
  for (const auto& p : packet["proto"]) protos.push_back(p.value("name", ""));
  EXPECT_NE(std::find(protos.begin(), protos.end(), "eth"), protos.end());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "icmp"), protos.end());
  // Packets are numbered from 1, so with three frames 0 and 4 are the nearest ids on either side
  // that do not exist.
  for (const char* id : {"0", "4"}) {
    auto r = http.Get(base + "/packet/" + id);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response.status, 404) << id;
  }

  fabric.conn->CloseSync(1000, "");
  // The service's pools hold executors of the server's context until they are joined: the
  // server stops, then the service, and only then does the server's context go.
  server->Stop();
  svc->Stop();
  server.reset();
  svc.reset();
  fs::remove_all(root);
}

// The summaries through the real dispatcher to a frontend that watches the capture.
TEST(PktsplitRealDissector, FrontendOfTheRealDispatcherGetsRowsThenTheEmptyText) {
  if (::access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "no dissector installed";
  auto dispatcher = tests::support::DaemonProcess::Start({
      .binary = DISPATCHER_BIN,
      .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock", "-controller", "127.0.0.1:1"},
      .ports = 1,
  });
  ASSERT_TRUE(dispatcher) << dispatcher.error;
  char t[] = "/tmp/pktsplit_real_XXXXXX";
  const fs::path root = ::mkdtemp(t);
  // No route for the authorisation check is needed, because this test reads nothing over the
  // capture API.
  tests::support::FakeHttpServer controller;
  controller.On("DELETE", "/api/internal/pcap", {.status = 200});
  controller.Start();

  Settings s;
  s.controller = controller.url();
  s.dispatcher = "127.0.0.1:" + std::to_string(dispatcher->port(0));
  s.pcap_dir = root.string() + "/";
  auto svc = std::make_unique<Service>(s);
  auto server = std::make_unique<pkg::net::Server>(svc->router());
  auto lr = server->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
  ASSERT_TRUE(lr.ok()) << lr.error;
  server->Start();
  svc->Start();

  const Uuid key = Uuid::NewV4();
  pkg::net::IoThread io;
  // The frontend is connected before the first capture byte is sent, so it is already watching
  // when the rows arrive.
  auto frontend = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(dispatcher->port(0)) +
                                                  "/ws/dispatch/frontend/pcap?uuid=" + key.String());
  ASSERT_TRUE(frontend) << frontend.error;
  auto fabric = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(lr.port) + "/ws/pktsplit/add");
  ASSERT_TRUE(fabric) << fabric.error;
  ASSERT_FALSE(fabric.conn->WriteSync(ws::MessageType::kBinary, key.Raw() + GlobalHeader()));
  for (std::uint16_t i = 1; i <= 3; ++i)
    ASSERT_FALSE(fabric.conn->WriteSync(ws::MessageType::kBinary, key.Raw() + Record(1700000000 + i, EchoFrame(i))));
  ASSERT_FALSE(fabric.conn->WriteSync(ws::MessageType::kBinary, key.Raw()));

  // The frontend gets the payload without the 16 key bytes, so it is parsed from its start. The
  // end marker, a bare key on the service's side, arrives as an empty text message after the third
  // row.
  for (int i = 1; i <= 4; ++i) {
    ws::Message m;
    ASSERT_FALSE(frontend.conn->ReadSync(m)) << "message " << i;
    EXPECT_EQ(m.type, ws::MessageType::kText);
    if (i == 4) {
      EXPECT_EQ(m.payload, "");
    } else {
      auto row = nlohmann::json::parse(m.payload);
      EXPECT_EQ(row["no"], std::to_string(i));
      EXPECT_EQ(row["protocol"], "ICMP");
    }
  }
  fabric.conn->CloseSync(1000, "");
  frontend.conn->CloseSync(1000, "");
  // The service's pools hold executors of the server's context until they are joined: the
  // server stops, then the service, and only then does the server's context go.
  server->Stop();
  svc->Stop();
  server.reset();
  svc.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace pkg::pktsplit
