/*
 * Drives a Service in this process over real sockets, with a scripted dissector, a fake controller
 * and a fake dispatcher around it. Capture messages enter through a websocket, each led by a
 * 16-byte key, and come out as a file, as summary rows at the dispatcher and as a stop request at
 * the controller. The HTTP tests mostly write capture files directly and check what the API makes
 * of them. The fixture shares one directory between test, service and dissector script, so a test
 * steers the dissector by placing files there before the request. A service must be stopped, and
 * its server destroyed, before the service itself goes or another is started.
 */
#include "pkg/pktsplit/service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kit/uuid.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"
#include "pkg/pktsplit/tests/test_support.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ws_peer.h"

namespace pkg::pktsplit {
namespace {

namespace fs = std::filesystem;
namespace ws = pkg::net::ws;
using namespace std::chrono_literals;
using pkg::kit::Uuid;

// The keys differ in the last digit alone, so rows or files that end up under the wrong capture
// show in the comparisons.
const Uuid kA = *Uuid::Parse("0a1b2c3d-0000-4000-8000-00000000000a");
const Uuid kB = *Uuid::Parse("0a1b2c3d-0000-4000-8000-00000000000b");

// Describes a dispatcher message: the JSON row, or "end <key>".
std::string Describe(const std::string& m) {
  auto key = Uuid::FromRaw(std::string_view(m).substr(0, 16));
  return m.size() == 16 ? "end " + key->String() : key->String() + " " + m.substr(16);
}

// SetUp() starts the controller only. A test starts the dispatcher itself if and when it needs
// one, and calls StartService() once the settings are known.
class PktsplitService : public ::testing::Test {
 protected:
  void SetUp() override {
    char t1[] = "/tmp/pktsplit_svc_XXXXXX";
    root_ = ::mkdtemp(t1);
    pcaps_ = root_ / "pcaps";
    fake_ = root_ / "fake";
    fs::create_directories(pcaps_);
    fs::create_directories(fake_);
    ::setenv("FAKE_TSHARK_DIR", fake_.c_str(), 1);
    // Rows are built by position and not by content: the second section becomes "time", so the
    // first packet yields {"no":"1","time":"ICMP"} and the second, with one section, just
    // {"no":"2"}. The tests expect exactly these two rows per capture.
    std::ofstream(fake_ / "live.psml") << "<psml>\n<packet>\n<section>1</section>\n<section>ICMP</section>\n</packet>\n\n"
                                          "<packet>\n<section>2</section>\n</packet>\n\n</psml>\n";
    controller_.On("GET", "/api/internal/authcheck/pcap", {.status = 200});
    controller_.On("DELETE", "/api/internal/pcap", {.status = 200});
    controller_.Start();
  }
  void TearDown() override {
    // The service's pools hand results back on the server's executors: they finish first.
    if (svc_) svc_->Stop();
    // The server was built on the service's router, so it is destroyed before the service.
    server_.reset();
    svc_.reset();
    fs::remove_all(root_);
  }

  // Builds, binds and starts service and server, and leaves the port in port_. An empty URL means
  // the fixture's controller. It can be called again in one test once the earlier pair has been
  // stopped and reset.
  void StartService(std::string controller_url = {}, Settings s = {}) {
    s.controller = controller_url.empty() ? controller_.url() : controller_url;
    // Only an untouched default is replaced by the fixture's dispatcher, so a test can point the
    // service at a peer of its own.
    if (s.dispatcher == Settings{}.dispatcher) s.dispatcher = "127.0.0.1:" + std::to_string(dispatcher_port_);
    s.pcap_dir = pcaps_.string() + "/";
    s.tshark = FAKE_TSHARK;
    // A short retry delay lets a dispatcher that starts late be found quickly.
    s.reconnect_delay = 100ms;
    // Has to stay below the 3 s delay of the "too slow" case, which relies on this limit running
    // out.
    s.controller_timeout = 2s;
    svc_ = std::make_unique<Service>(s);
    server_ = std::make_unique<pkg::net::Server>(svc_->router());
    auto r = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
    ASSERT_TRUE(r.ok()) << r.error;
    port_ = r.port;
    server_->Start();
    svc_->Start();
  }

  // A function that returns a value cannot use ASSERT, so a failed dial is reported here and
  // callers assert the pointer before using it.
  ws::ConnectionPtr Fabric() {
    auto r = ws::DialSync(io_.executor(), "ws://127.0.0.1:" + std::to_string(port_) + "/ws/pktsplit/add");
    EXPECT_TRUE(r) << r.error;
    return r.conn;
  }

  // Sends any method, despite its name. A transport failure is recorded as a test failure and the
  // response is returned regardless, so the caller's own checks still run.
  pkg::net::ClientResponse Get(const std::string& path, const std::string& method = "GET",
                               pkg::net::HeaderList headers = {}) {
    pkg::net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers = std::move(headers);
    auto r = client_.Do(req);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.response;
  }

  // The dissector script's log of its runs, with the arguments of each. An empty result is the
  // proof that a request was turned down before any dissector was started.
  std::string Runs() { return ReadFile(fake_ / "runs"); }
  fs::path File(const Uuid& k) { return pcaps_ / (k.String() + ".pcap"); }

  fs::path root_, pcaps_, fake_;
  tests::support::FakeHttpServer controller_;
  // Members are initialised in the order they are declared, so the port must stand above the
  // dispatcher that takes it.
  std::uint16_t dispatcher_port_ = FreePort();
  FakeDispatcher dispatcher_{dispatcher_port_};
  pkg::net::IoThread io_;
  pkg::net::HttpClient client_;
  // Declared before server_, so that even without TearDown() the server would be destroyed first.
  std::unique_ptr<Service> svc_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
};

// Capture A starts and ends on one connection, while B starts on the first and ends on a second.
// This shows that a capture belongs to its key and not to the connection that opened it.
TEST_F(PktsplitService, CapturesOverWebsocketsReachFilesDispatcherAndController) {
  dispatcher_.Start();
  StartService();
  const std::string r1 = Record(1, std::string(60, 'a')), r2 = Record(2, std::string(70, 'b'));
  {
    auto fabric = Fabric();
    ASSERT_TRUE(fabric);
    ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw() + GlobalHeader()));
    ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kB.Raw() + GlobalHeader()));
    // If text messages were taken in, r1 would stand twice in A's file and the comparison below
    // would fail.
    ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kText, kA.Raw() + r1));  // ignored
    ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw() + r1));
    ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw()));
    fabric->CloseSync(1000, "");
  }
  // A's marker means the first connection's messages are all handled.
  ASSERT_EQ(dispatcher_.Wait(3).size(), 3u);
  // Capture B goes on over a later connection.
  {
    // Messages on different connections have no order between them. Waiting first makes sure that
    // B's header, sent on the old connection, is handled before r2.
    auto fabric = Fabric();
    ASSERT_TRUE(fabric);
    ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kB.Raw() + r2));
    ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kB.Raw()));
    fabric->CloseSync(1000, "");
  }
  auto got = dispatcher_.Wait(6);
  ASSERT_EQ(got.size(), 6u);
  // Rows of the two captures may arrive mixed, so they are sorted out by key. Within one capture
  // the order is fixed: both rows, then the end.
  for (const Uuid& k : {kA, kB}) {
    std::vector<std::string> mine;
    for (const auto& m : got)
      if (m.compare(0, 16, k.Raw()) == 0) mine.push_back(Describe(m));
    EXPECT_EQ(mine, (std::vector<std::string>{k.String() + R"( {"no":"1","time":"ICMP"})",
                                              k.String() + R"( {"no":"2"})", "end " + k.String()}));
  }
  EXPECT_EQ(ReadFile(File(kA)), GlobalHeader() + r1);
  EXPECT_EQ(ReadFile(File(kB)), GlobalHeader() + r2);
  ASSERT_TRUE(controller_.WaitForRequests(2, 10s));
  std::vector<std::string> stops;
  // Only the stop requests are of interest. They are sorted because which capture finishes first
  // is not fixed.
  for (const auto& r : controller_.requests())
    if (r.method == "DELETE") stops.push_back(r.target);
  std::sort(stops.begin(), stops.end());
  EXPECT_EQ(stops, (std::vector<std::string>{"/api/internal/pcap?ckey=" + kA.String(),
                                             "/api/internal/pcap?ckey=" + kB.String()}));
}

// With no dispatcher listening, the rows and the end marker have to be kept until the link comes
// up, and then be delivered in order.
TEST_F(PktsplitService, SummariesWaitForTheDispatcherAndFollowAfterItComes) {
  StartService();  // nobody listens on the dispatcher's port yet
  auto fabric = Fabric();
  ASSERT_TRUE(fabric);
  ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw() + GlobalHeader()));
  ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw()));
  // The stop request follows the queued marker even while the link is down.
  ASSERT_TRUE(controller_.WaitForRequests(1, 10s));
  // Confirms that the stop request above really came while there was no link, before the
  // dispatcher is started.
  EXPECT_FALSE(svc_->dispatcher_connected());
  dispatcher_.Start();
  auto got = dispatcher_.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Describe(got[0]), kA.String() + R"( {"no":"1","time":"ICMP"})");
  EXPECT_EQ(Describe(got[2]), "end " + kA.String());
}

TEST_F(PktsplitService, RefusedOrFailedAuthorisationIs401WithoutBody) {
  // The delay has a default so that only the slow case needs to name one.
  struct Case {
    const char* what;
    unsigned status;
    bool unreachable;
    std::chrono::milliseconds delay{0};
  };
  // The status of the unreachable case is never sent, as that controller is stopped before the
  // service asks it.
  const Case cases[] = {{"refused", 403, false},
                        {"other status", 500, false},
                        {"unreachable", 0, true},
                        // Slower than the total time-out of the check (2 s in these tests).
                        {"too slow", 200, false, 3s}};
  // The capture exists, so a 401 cannot be confused with the answer for a missing file.
  std::ofstream(File(kA)) << GlobalHeader();
  for (const auto& tc : cases) {
    tests::support::FakeHttpServer ctl;
    ctl.On("GET", "/api/internal/authcheck/pcap", {.status = tc.status, .delay = tc.delay});
    ctl.Start();
    std::string url = ctl.url();
    // The URL is taken while the controller runs; stopping it then leaves an address where nobody
    // answers.
    if (tc.unreachable) ctl.Stop();
    StartService(url);
    // Each kind of read is tried, since every one of them has to ask the controller. The slow case
    // waits out the 2 s limit once per path, about 6 s in all.
    for (const std::string& path : std::vector<std::string>{"/api/v0/pcap/" + kA.String(), "/api/v0/pcap/" + kA.String() + "/packets",
                                   "/api/v0/pcap/" + kA.String() + "/packet/1"}) {
      auto r = Get(path);
      EXPECT_EQ(r.status, 401) << tc.what << " " << path;
      EXPECT_EQ(r.body, "") << tc.what;
    }
    if (!tc.unreachable) {
      // No Authorization header from the caller: the controller still gets one, empty.
      auto reqs = ctl.requests();
      ASSERT_FALSE(reqs.empty());
      // Becomes true only if the header is there and its value is empty. A missing header leaves
      // it false, and so does one with content.
      bool present = false;
      for (const auto& [k, v] : reqs[0].headers)
        if (k == "Authorization" || k == "authorization") present = v.empty();
      EXPECT_TRUE(present) << tc.what;
      EXPECT_EQ(reqs[0].target, "/api/internal/authcheck/pcap?ckey=" + kA.String());
    }
    // As in TearDown: what the service runs for requests ends before the server's executor.
    svc_->Stop();
    // The next round calls StartService() again, which needs the old server gone before the old
    // service.
    server_.reset();
    svc_.reset();
  }
  EXPECT_EQ(Runs(), "");  // nothing was dissected for a refused caller
}

TEST_F(PktsplitService, AuthorisationHeaderIsPassedOnUnchanged) {
  StartService();
  std::ofstream(File(kA)) << GlobalHeader();
  EXPECT_EQ(Get("/api/v0/pcap/" + kA.String(), "GET", {{"Authorization", "Bearer tok-123"}}).status, 200);
  auto reqs = controller_.requests();
  // One download causes exactly one check, so this request is the one that carries the caller's
  // token.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
}

TEST_F(PktsplitService, KeysThatAreNotCanonicalUuidsAreRefusedBeforeAnything) {
  StartService();
  // A file the traversal would reach if the key were used as given.
  std::ofstream(root_ / "x.pcap") << "secret";
  // The same UUID as kA in capitals, with a file stored under that spelling. The 404 therefore
  // comes from the form of the key and not from a missing file.
  const std::string upper = "0A1B2C3D-0000-4000-8000-00000000000A";
  std::ofstream(pcaps_ / (upper + ".pcap")) << GlobalHeader();
  // "..%2fx" decodes to ../x, which from the capture directory names the x.pcap written above. The
  // undashed form has the right 32 digits but is not canonical either.
  for (const std::string& key :
       std::vector<std::string>{"..%2f..%2fx", "..%2fx", upper, "0a1b2c3d00004000800000000000000a", "x"}) {
    struct Route {
      std::string method, path;
      unsigned status;
      std::string body;
    };
    // The single-packet route answers a bad key with its own text, the same one it uses for an
    // unknown packet number.
    const Route routes[] = {
        {"GET", "/api/v0/pcap/" + key, 404, "PCAP not found.\n"},
        {"GET", "/api/v0/pcap/" + key + "/packets", 404, "PCAP not found.\n"},
        {"GET", "/api/v0/pcap/" + key + "/packet/1", 404, "Packet not Found\n"},
        {"DELETE", "/api/internal/pcap/" + key, 404, "PCAP not found.\n"},
    };
    for (const auto& rt : routes) {
      auto r = Get(rt.path, rt.method);
      EXPECT_EQ(r.status, rt.status) << rt.method << " " << rt.path;
      EXPECT_EQ(r.body, rt.body) << rt.path;
    }
  }
  // Not even the authorisation check was made, so the key is judged first. The two files still
  // exist below, so the DELETE requests had no effect.
  EXPECT_EQ(controller_.requests().size(), 0u);
  EXPECT_EQ(Runs(), "");
  EXPECT_TRUE(fs::exists(root_ / "x.pcap"));
  EXPECT_TRUE(fs::exists(pcaps_ / (upper + ".pcap")));
}

// Walks one key through the states of its file, from missing to header only, filled and deleted.
// The steps build on each other, so their order matters.
TEST_F(PktsplitService, DownloadListPacketAndDelete) {
  StartService();
  const std::string key = kA.String();
  // Missing file.
  auto r = Get("/api/v0/pcap/" + key);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "PCAP not found.\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  // For the list, a missing file is no error: the reply is 200 with a fixed JSON text, unlike the
  // 404 of the download.
  r = Get("/api/v0/pcap/" + key + "/packets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"text\":\"OK\",\"code\":200}\n");

  // Header only: the list is null.
  std::ofstream(File(kA), std::ios::binary) << GlobalHeader();
  r = Get("/api/v0/pcap/" + key + "/packets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");

  // With records.
  const std::string content = GlobalHeader() + Record(1, std::string(42, 'p'));
  std::ofstream(File(kA), std::ios::binary) << content;
  std::ofstream(fake_ / "list.psml") << "<packet><s>1</s><s>0.0</s><s>a&lt;b</s></packet>\n"
                                        "<packet><s>2</s></packet>\n";
  r = Get("/api/v0/pcap/" + key + "/packets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"([{"no":"1","time":"0.0","source":"a\u003cb"},{"no":"2"}])");

  // The download has to return the stored bytes unchanged: 24 + 16 + 42 = 82 of them.
  r = Get("/api/v0/pcap/" + key);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.Header("Content-Type"), "application/vnd.tcpdump.pcap");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=" + key + ".pcap");

  // Single packets.
  std::ofstream(fake_ / "pdml.1") << R"(<packet><proto name="eth" showname="Ethernet" pos="0" size="14">)"
                                     R"(<field name="eth.dst" pos="0" size="6" show="x"/></proto></packet>)";
  // The position is not a number, so the output cannot be turned into a packet. The reply is then
  // 200 with null, not an error status.
  std::ofstream(fake_ / "pdml.7") << R"(<packet><proto name="eth"><field pos="bad"/></proto></packet>)";
  r = Get("/api/v0/pcap/" + key + "/packet/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"proto":[{"name":"eth","formated_name":"Ethernet","field":[{"name":"eth.dst","show":"x","size":6}]}]})"
                    "\n");
  r = Get("/api/v0/pcap/" + key + "/packet/7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");
  // These are valid numbers without a packet behind them, unlike the malformed ids further down.
  for (const char* id : {"0", "99"}) {
    r = Get("/api/v0/pcap/" + key + "/packet/" + std::string(id));
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, "Packet not Found\n");
  }
  const std::string runs_before = Runs();
  // The first id decodes to "1 or 1". The id ends up in the filter frame.number==1, so text after
  // the number would change what is selected; digits alone are accepted.
  for (const char* id : {"1%20or%201", "-1", "1x"}) {
    r = Get("/api/v0/pcap/" + key + "/packet/" + std::string(id));
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, "Packet not Found\n");
  }
  EXPECT_EQ(Runs(), runs_before);  // no dissector run for ids that are not numbers
  // The line break is part of the search, so nothing may follow the number in the filter.
  EXPECT_NE(runs_before.find("-T pdml -r " + File(kA).string() + " frame.number==1\n"), std::string::npos);

  // A failing dissector run.
  std::ofstream(fake_ / "fail") << "";
  // The mere presence of this file makes the script exit with status 2, which shows up in the
  // reply. It is removed again so that later runs succeed.
  r = Get("/api/v0/pcap/" + key + "/packets");
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(r.body, "error running tshark: exit status 2\n");
  fs::remove(fake_ / "fail");

  // Delete: stored 204, then gone.
  EXPECT_EQ(Get("/api/internal/pcap/" + key, "DELETE").status, 204);
  EXPECT_EQ(Get("/api/v0/pcap/" + key).status, 404);
  r = Get("/api/internal/pcap/" + key, "DELETE");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "PCAP not found.\n");
}

TEST_F(PktsplitService, OversizedIntakeMessageEndsThatConnectionOnly) {
  dispatcher_.Start();
  StartService();
  auto fabric = Fabric();
  ASSERT_TRUE(fabric);
  ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw() + GlobalHeader()));
  // The message is 16 + 1,048,576 + 1 bytes, just over 1 MiB. Its result is not checked, because
  // the service may close the connection while the write is still going on.
  fabric->WriteSync(ws::MessageType::kBinary, kA.Raw() + std::string((1 << 20) + 1, 'z'));
  ws::Message m;
  // A true value is an error, so this passes when the connection has ended.
  EXPECT_TRUE(fabric->ReadSync(m));  // closed by pktsplit
  EXPECT_EQ(ReadFileOnce(File(kA), GlobalHeader()), GlobalHeader());
  // The capture is still open for a later connection.
  auto again = Fabric();
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->WriteSync(ws::MessageType::kBinary, kA.Raw() + Record(1, "abcdefgh")));
  ASSERT_FALSE(again->WriteSync(ws::MessageType::kBinary, kA.Raw()));
  EXPECT_EQ(dispatcher_.Wait(3).size(), 3u);
  // The file holds the header and the small record, 24 + 24 = 48 bytes, and none of the refused
  // message.
  EXPECT_EQ(ReadFile(File(kA)), GlobalHeader() + Record(1, "abcdefgh"));
}

TEST_F(PktsplitService, RunningCaptureDownloadsWhatIsWrittenSoFar) {
  StartService();
  auto fabric = Fabric();
  ASSERT_TRUE(fabric);
  const std::string so_far = GlobalHeader() + Record(1, std::string(50, 'r'));
  ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw() + GlobalHeader()));
  ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw() + Record(1, std::string(50, 'r'))));
  // WriteSync returning does not mean that the service has written the file, so the test waits,
  // for up to about 2 s, until all 24 + 66 = 90 bytes are there.
  for (int i = 0; i < 200 && ReadFile(File(kA)).size() < so_far.size(); ++i) std::this_thread::sleep_for(10ms);
  auto r = Get("/api/v0/pcap/" + kA.String());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, so_far);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(so_far.size()));
  // No end marker was sent, so the dissector of this capture must survive the download.
  EXPECT_EQ(svc_->live_dissectors(), 1u);  // still running
}

// A capture larger than one chunk goes out in chunks read one buffer at a time, never held
// whole.
TEST_F(PktsplitService, LargeCaptureIsStreamedInChunks) {
  StartService();
  std::string content = GlobalHeader();
  // Adds records of 1416 bytes until 3 MiB are passed: 2222 of them, 3,146,376 bytes with the
  // header. The filler letter changes from record to record, so lost or swapped pieces show up.
  for (int i = 0; content.size() < (3u << 20); ++i) content += Record(i, std::string(1400, static_cast<char>('a' + i % 26)));
  std::ofstream(File(kA), std::ios::binary) << content;
  auto r = Get("/api/v0/pcap/" + kA.String());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Length"), "");
  EXPECT_EQ(r.Header("Content-Type"), "application/vnd.tcpdump.pcap");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=" + kA.String() + ".pcap");
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of data.
  EXPECT_TRUE(r.body == content) << r.body.size() << " bytes of " << content.size();
}

// HEAD answers from the file's size: a (sparse) capture of 2 TiB is never read, let alone held.
TEST_F(PktsplitService, HeadAnswersFromTheFileSizeAlone) {
  StartService();
  std::ofstream(File(kA), std::ios::binary) << GlobalHeader();
  // 2 << 40 is 2,199,023,255,552 bytes. The length does not fit in 32 bits, so the test also
  // covers the width of the size on its way into the header.
  constexpr std::uintmax_t kSize = std::uintmax_t{2} << 40;
  fs::resize_file(File(kA), kSize);
  // The reply is read raw, because only the bytes on the wire can show whether a body followed the
  // headers.
  const std::string reply = tests::support::RawExchange(
      port_, "HEAD /api/v0/pcap/" + kA.String() + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Type: application/vnd.tcpdump.pcap\r\n"), std::string::npos) << reply;
  // The reply has to end with the blank line that closes the headers.
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n") << "a body came with the reply";
}

// An HTTP/1.0 download is sent as the file is read, with its length, and the connection's close
// ends it; a file cut short meanwhile cuts the reply short.
TEST_F(PktsplitService, Http10DownloadIsSentAsTheFileIsRead) {
  StartService();
  std::string content = GlobalHeader();
  for (int i = 0; content.size() < (3u << 20); ++i) content += Record(i, std::string(1400, static_cast<char>('a' + i % 26)));
  std::ofstream(File(kA), std::ios::binary) << content;
  const std::string request = "GET /api/v0/pcap/" + kA.String() + " HTTP/1.0\r\n\r\n";
  const std::string whole = tests::support::RawExchange(port_, request);
  const auto end = whole.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << whole.substr(0, 200);
  // Keeps the line break of the last header, so the search for a complete header line works
  // wherever that header stands.
  const std::string head = whole.substr(0, end + 2);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.0 200") << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos) << head;
  // HTTP/1.0 has no chunked encoding, so the length has to be announced up front.
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_TRUE(whole.substr(end + 4) == content) << whole.size() - end - 4 << " bytes of " << content.size();

  // A capture far larger than what the connection's buffers hold, read by a client that takes
  // its time: the file is cut short after the first bytes arrived, and so is the reply.
  content.clear();
  content = GlobalHeader();
  // Builds at least 64 MiB, so that the socket buffers of both sides cannot take the whole reply
  // and the server has to wait for the reader.
  for (int i = 0; content.size() < (64u << 20); ++i) content += Record(i, std::string(1400, static_cast<char>('a' + i % 26)));
  std::ofstream(File(kA), std::ios::binary | std::ios::trunc) << content;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer, set before connecting, makes the sender stall early, with most of the
  // file still unread.
  const int small = 32 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  // Returns false when 10 s pass without data, when the peer closes and on an error, so both loops
  // below come to an end in each case.
  auto receive = [&] {
    char buf[16384];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  // Stops as soon as the headers are complete. The last read may already have brought the first
  // body bytes, which stay in got.
  while (got.find("\r\n\r\n") == std::string::npos && receive()) {
  }
  // Nothing is being received at this moment, so the file shrinks while the reply is stuck on full
  // buffers.
  fs::resize_file(File(kA), 0);
  while (receive()) {
  }
  ::close(fd);
  const auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  // The four bytes taken off are the blank line between headers and body.
  const std::size_t body = got.size() - body_at - 4;
  EXPECT_LT(body, content.size()) << "the whole file was read before the reply went out";
  // What did arrive must be a true beginning of the file: the reply may stop early but must not be
  // padded or garbled.
  EXPECT_TRUE(got.compare(body_at + 4, body, content, 0, body) == 0);
}

TEST_F(PktsplitService, DispatcherLinkOverTlsWithPingsAndCertificateCheck) {
  tests::support::FakeWsPeer::Options po;
  po.tls = true;
  // Pings have to reach the test as messages, since the loop below looks for one.
  po.accept.connection.deliver_control = true;
  tests::support::FakeWsPeer peer("/ws/dispatch/compute/pcap", po);
  peer.Start();
  Settings s;
  s.dispatcher = "127.0.0.1:" + std::to_string(peer.port());
  s.use_tls = true;
  s.verify = false;  // the test certificate is nobody's
  s.ping_interval = 100ms;
  StartService({}, s);
  ASSERT_TRUE(peer.WaitConnections(1, 10s));
  auto fabric = Fabric();
  ASSERT_TRUE(fabric);
  ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw() + GlobalHeader()));
  ASSERT_FALSE(fabric->WriteSync(ws::MessageType::kBinary, kA.Raw()));
  bool ping = false;
  std::vector<std::string> data;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Pings and rows arrive in no fixed order, so the loop runs until three data messages and a ping
  // are in, or 10 s have passed.
  while (std::chrono::steady_clock::now() < until && (data.size() < 3 || !ping)) {
    auto m = peer.NextMessage(1s);
    // No message within a second is not a failure; the deadline of the loop decides.
    if (!m) continue;
    if (m->type == ws::MessageType::kPing) {
      // The ping has to carry no payload; one with content would leave this false.
      ping = m->payload.empty();
    } else {
      data.push_back(Describe(m->payload));
    }
  }
  EXPECT_TRUE(ping);
  EXPECT_EQ(data, (std::vector<std::string>{kA.String() + R"( {"no":"1","time":"ICMP"})", kA.String() + R"( {"no":"2"})",
                                            "end " + kA.String()}));
  // Frees the first service before StartService() builds the second one from the same settings.
  svc_->Stop();
  server_.reset();
  svc_.reset();

  // With the check on, the unknown certificate is refused: nothing connects.
  tests::support::FakeWsPeer strict("/ws/dispatch/compute/pcap", po);
  strict.Start();
  s.dispatcher = "127.0.0.1:" + std::to_string(strict.port());
  s.verify = true;
  StartService({}, s);
  // With a retry delay of 100 ms, the 1.5 s leave time for repeated attempts, none of which may
  // get through.
  EXPECT_FALSE(strict.WaitConnections(1, 1500ms));
  EXPECT_FALSE(svc_->dispatcher_connected());
}

}  // namespace
}  // namespace pkg::pktsplit
