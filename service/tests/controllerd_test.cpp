// The controllerd program on loopback: state directory, listeners, the internal paths by peer,
// the rights rows that need no account, signals; and the real dispatcher calling it.
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "pkg/dispatcher/tests/ws_clients.h"
#include "pkg/net/io_thread.h"
#include "tests/support/daemon_process.h"
#include "tests/support/service_fixture.h"
#include "tests/support/skip.h"
#include "tests/support/tls_cert.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvek_core::Dict;
using service::api::Principal;
using tests::support::ServiceFixture;

constexpr const char* kKey = "3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(Controllerd, StateLayoutListenersAndOrderlyStop) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN});
  ASSERT_TRUE(svc) << svc.error;
  const fs::path state = svc->state_dir();
  for (const char* sub : {"definitions", "images", "dropfolder", "secrets"}) EXPECT_TRUE(fs::is_directory(state / sub)) << sub;
  EXPECT_TRUE(fs::exists(state / "controller.db"));
  EXPECT_EQ(fs::status(state / "secrets").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(svc->internal_socket()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);

  auto r = svc->Call("GET", "/api/v0/authok");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 401);
  EXPECT_EQ(Dict::parse(r.response.body), Dict({{"description", "No authorization token provided"}, {"code", 401}}));
  EXPECT_EQ(svc->Call("GET", "/api/v0/nothing/here").response.status, 404);
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", "a-token-nobody-issued").response.status, 401);

  const std::string socket = svc->internal_socket();
  EXPECT_EQ(svc->process().Stop(SIGTERM, 10s), 0) << svc->process().stderr_text();
  EXPECT_FALSE(fs::exists(socket));
  const std::string err = svc->process().stderr_text();
  EXPECT_NE(err.find("Orvek Controller Service"), std::string::npos) << err;
  EXPECT_NE(err.find("controller service stopped"), std::string::npos) << err;
  // The request log names the user, never the token or the Authorization header.
  EXPECT_EQ(err.find("a-token-nobody-issued"), std::string::npos);
  EXPECT_NE(err.find("GET /api/v0/authok 401 user=-"), std::string::npos) << err;
}

TEST(Controllerd, LargeBodiesAreRefusedBeforeTheyAreRead) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN});
  ASSERT_TRUE(svc) << svc.error;
  const std::string lab = "/api/v0/labs/0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string node = lab + "/nodes/00010203-0405-4607-8809-0a0b0c0d0e0f";
  // The routes that take 16 MiB: 15 MiB announced without a token is refused at once, no
  // "100 Continue", and the body is never sent.
  for (const std::string& route : {"POST " + lab + "/nodes", "PATCH " + node, "PUT " + node + "/config",
                                   std::string("POST /api/v0/import"), std::string("POST /api/v0/import/legacy?title=t")}) {
    const auto space = route.find(' ');
    const std::string reply = tests::support::RawExchange(
        svc->port(), route.substr(0, space) + " " + route.substr(space + 1) +
                         " HTTP/1.1\r\nHost: a\r\nContent-Length: 15728640\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401") << route << ": " << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << route << ": " << reply;
    EXPECT_NE(reply.find(R"({"description":"No authorization token provided","code":401})"), std::string::npos)
        << route << ": " << reply;
  }
  // Over the server's own maximum the reply is the error document too, on an API route and
  // elsewhere.
  for (const char* target : {"/api/v0/import", "/elsewhere"}) {
    const std::string reply = tests::support::RawExchange(
        svc->port(), std::string("POST ") + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 16777217\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413") << target << ": " << reply;
    EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << target << ": " << reply;
    EXPECT_NE(reply.find(R"({"description":"Request body larger than 16777216 bytes","code":413})"), std::string::npos)
        << target << ": " << reply;
  }
}

TEST(Controllerd, RaisesItsOpenFileLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 512u) << "the hard limit leaves nothing to raise";
  // Started with a soft limit below the hard one, as a shell commonly starts it.
  rlimit low = own;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(svc) << svc.error;
  std::ifstream limits("/proc/" + std::to_string(svc->process().pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(own.rlim_max)) << line;
  EXPECT_EQ(hard, std::to_string(own.rlim_max)) << line;
}

TEST(Controllerd, ServesTlsWithTheGivenCertificate) {
  auto cert = tests::support::MakeSelfSignedCert();
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN,
                                    .extra_args = {"-tls-cert", cert->cert_file.string(), "-tls-key", cert->key_file.string()}});
  ASSERT_TRUE(svc) << svc.error;
  pkg::net::HttpClient tls({.total_timeout = 10s, .ca_file = cert->cert_file.string()});
  auto r = tls.Do({.url = "https://127.0.0.1:" + std::to_string(svc->port()) + "/api/v0/authok"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 401);
  auto plain = svc->Call("GET", "/api/v0/authok");
  EXPECT_TRUE(!plain.ok() || plain.response.status != 401) << "plain HTTP served on the TLS listener";

  // Half a pair, or files that are not a certificate, stop the program with status 1.
  auto half = tests::support::DaemonProcess::Start({.binary = CONTROLLERD_BIN,
                                                    .args = {"-state", "{tmp}/state", "-listen", "127.0.0.1:{port0}",
                                                             "-dropfolder", "{tmp}/drop", "-socktty",
                                                             "{tmp}/no-socktty", "-tls-cert", cert->cert_file.string()},
                                                    .ports = 1,
                                                    .wait_port = -1});
  ASSERT_TRUE(half) << half.error;
  EXPECT_EQ(half->Wait(10s), 1);
  EXPECT_NE(half->stderr_text().find("-tls-cert and -tls-key go together"), std::string::npos) << half->stderr_text();
}

// The drop folder where the SSH service puts uploads, outside the state directory: made for that
// service's group (setgid, closed to others), its missing parents traversable, while the state
// directory stays closed. What the service's user writes there is what the listing shows.
TEST(Controllerd, DropFolderIsMadeForTheSshServicesGroup) {
  ORVEK_REQUIRE_ROOT("giving the folder to another group needs root");
  std::string base = (fs::temp_directory_path() / "orvek-drop-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  ::chmod(base.c_str(), 0755);
  const fs::path drop = fs::path(base) / "up" / "drop";
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN,
                                    .extra_args = {"-dropfolder", drop.string(), "-dropfolder-group", "nogroup"},
                                    .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  struct stat st {};
  ASSERT_EQ(::stat(drop.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  const struct group* nogroup = ::getgrnam("nogroup");
  ASSERT_NE(nogroup, nullptr);
  EXPECT_EQ(st.st_gid, nogroup->gr_gid);
  ASSERT_EQ(::stat(drop.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(svc->state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_FALSE(fs::exists(fs::path(svc->state_dir()) / "dropfolder"));

  // An upload as the SSH service's user and group, then the controller's list of it.
  const std::string upload = "setpriv --reuid=nobody --regid=nogroup --clear-groups qemu-img create -q -f raw " +
                             (drop / "up.raw").string() + " 1M";
  ASSERT_EQ(std::system(upload.c_str()), 0) << upload;
  auto r = svc->Call("GET", "/api/v0/list_image_definition_drop_folder", *svc->Token(Principal::kAdministrator));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(Dict::parse(r.response.body), Dict::array({"up.raw"}));
  fs::remove_all(base);
}

// Every row with accounts runs in accounts_test.cpp; here the rows of a service without the
// principals' accounts, whose answer needs no request body.
TEST(Controllerd, RightsRowsThatNeedNoAccount) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN});
  ASSERT_TRUE(svc) << svc.error;
  std::map<std::string, std::string> bodies = {{"POST /api/internal/console_progress", "Login: done"}};
  std::vector<service::api::RightsRow> rows;
  for (const auto& row : service::api::rights_rows()) {
    for (const auto& r : service::api::routes()) {
      // A user route refuses before it reads the body; the others need one. A capture key
      // names a link of the principals' lab, which is not made here.
      const bool refuses_first = r.auth == service::api::Auth::kUser || r.auth == service::api::Auth::kInternalUser ||
                                 r.auth == service::api::Auth::kInternalSocket;
      const bool names_capture = !r.query.empty() && r.query.front().name == "ckey";
      if (r.key() == row.route && (refuses_first || (r.body != service::api::BodyKind::kJson && !names_capture)))
        rows.push_back(row);
    }
  }
  int run = 0;
  // A diagnostics part is named, not an element: the rows read the "labs" part.
  for (const auto& o : svc->RunRightsRows(rows, {{"diag_key", "labs"}}, bodies)) {
    if (!o.run) continue;  // the principals with accounts were not made
    ++run;
    EXPECT_EQ(o.status, static_cast<long>(o.row.status)) << o.row.route << " as " << to_text(o.row.principal) << ": "
                                                          << o.detail;
    EXPECT_TRUE(o.unchanged) << o.row.route << " as " << to_text(o.row.principal);
  }
  EXPECT_GT(run, 0);
}

// The daemons beside the controller ask on the unix socket; there every check of the request
// itself runs.
TEST(Controllerd, InternalPathsOnTheUnixSocket) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN});
  ASSERT_TRUE(svc) << svc.error;
  const std::string progress = std::string("/api/internal/console_progress?uuid=") + kKey;
  struct Case {
    std::string method, target, body;
    pkg::net::HeaderList headers;
    long status;
  };
  const Case cases[] = {
      {"GET", "/api/internal/consoles", "", {}, 200},
      {"GET", "/api/internal/consoles?cid=not-a-uuid", "", {}, 400},
      {"POST", progress, "Login:", {{"Content-Type", "text/plain"}}, 204},
      {"POST", "/api/internal/console_progress?uuid=123", "Login:", {}, 400},
      {"POST", "/api/internal/console_progress", "Login:", {}, 400},
      {"POST", progress, std::string(5000, 'x'), {}, 413},
      // One line, its line end allowed; a bare run of line ends is an empty line.
      {"POST", progress, "router Login: \r\n", {}, 204},
      {"POST", progress, std::string(4000, '\n'), {}, 204},
      {"POST", progress, "Login:\nPassword:", {}, 400},
      {"POST", progress, "Login:\r\nPassword:\r\n", {}, 400},
      {"POST", progress, "10%\r20%\rrouter Login:", {}, 204},
      {"GET", "/api/internal/consoles", "", {{"X-Forwarded-For", "198.51.100.9"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = svc->SocketCall(c.method, c.target, "", c.body, c.headers);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, c.status) << c.method << " " << c.target << ": " << r.response.body;
  }
  auto dir = svc->SocketCall("GET", "/api/internal/consoles");
  EXPECT_EQ(dir.response.body, R"({"serial_consoles":{},"vnc_consoles":{}})");
}

// Another account of this host reaches loopback: over TCP no console key, diagnostics or
// progress answers without the compute secret, and a refusal is logged.
TEST(Controllerd, LoopbackIsNoCredentialForInternalPaths) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN});
  ASSERT_TRUE(svc) << svc.error;
  const std::string progress = std::string("/api/internal/console_progress?uuid=") + kKey;
  const std::string secret = ServiceFixture::kComputeSecret;
  struct Case {
    std::string method, target, body;
    std::string bearer;
    long status;
  };
  const Case cases[] = {
      {"GET", "/api/internal/consoles", "", "", 403},
      {"GET", "/api/internal/consoles?cid=" + std::string(kKey), "", "", 403},
      {"GET", "/api/internal/diagnostics", "", "", 403},
      {"GET", "/api/internal/diagnostics/labs", "", "", 403},
      {"POST", progress, "Login:", "", 403},
      {"DELETE", "/api/internal/pcap?ckey=" + std::string(kKey), "", "", 403},
      {"GET", "/api/internal/consoles", "", "not-the-secret", 403},
      {"GET", "/api/internal/consoles", "", secret, 200},
      {"GET", "/api/internal/diagnostics", "", secret, 200},
      {"POST", progress, "Login:", secret, 204},
  };
  for (const auto& c : cases) {
    auto r = svc->Call(c.method, c.target, c.bearer, c.body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, c.status) << c.method << " " << c.target << " bearer '" << c.bearer << "'";
    if (c.status == 403) EXPECT_EQ(r.response.body.find("serial_consoles"), std::string::npos);
  }
  EXPECT_NE(svc->process().stderr_text().find(
                "GET /api/internal/consoles refused for peer 127.0.0.1:"),
            std::string::npos)
      << svc->process().stderr_text();
}

// A network namespace joined to the host by a veth pair; removed on every way out.
class Netns {
 public:
  Netns() {
    name_ = "orvsvc" + std::to_string(::getpid() % 100000);
    ok_ = sh("ip netns add " + name_) && sh("ip link add " + host_if() + " type veth peer name " + ns_if()) &&
          sh("ip link set " + ns_if() + " netns " + name_) && sh("ip addr add 10.231.7.1/29 dev " + host_if()) &&
          sh("ip link set " + host_if() + " up") &&
          sh("ip netns exec " + name_ + " ip addr add 10.231.7.2/29 dev " + ns_if()) &&
          sh("ip netns exec " + name_ + " ip addr add 10.231.7.3/29 dev " + ns_if()) &&
          sh("ip netns exec " + name_ + " ip link set " + ns_if() + " up") &&
          sh("ip netns exec " + name_ + " ip link set lo up");
  }
  ~Netns() {
    sh("ip link del " + host_if() + " 2>/dev/null");
    sh("ip netns del " + name_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  // The HTTP status curl sees from inside the namespace, sent from 10.231.7.2 unless `from`.
  std::string curl(const std::string& args, const std::string& from = "10.231.7.2") {
    std::string cmd = "ip netns exec " + name_ + " curl -s -m 10 -o /dev/null -w '%{http_code}' --interface " +
                      from + " " + args;
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }

 private:
  std::string host_if() const { return name_ + "h"; }
  std::string ns_if() const { return name_ + "n"; }
  static bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  std::string name_;
  bool ok_ = false;
};

TEST(Controllerd, InternalPathsRefusedFromTheNetworkWithoutTheSecret) {
  ORVEK_REQUIRE_ROOT("needs root for a network namespace");
  Netns ns;
  ASSERT_TRUE(ns.ok());
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .extra_args = {"-listen", "127.0.0.1:{port0},10.231.7.1:{port0}"}});
  ASSERT_TRUE(svc) << svc.error;
  EXPECT_NE(svc->process().stderr_text().find("without TLS"), std::string::npos);
  const std::string base = "http://10.231.7.1:" + std::to_string(svc->port());
  EXPECT_EQ(ns.curl(base + "/api/internal/consoles"), "403");
  EXPECT_EQ(ns.curl("-H 'Authorization: Bearer wrong' " + base + "/api/internal/consoles"), "403");
  // The public-key check hands out login tokens: not to the network either.
  EXPECT_EQ(ns.curl("-d '{\"password\":\"ssh-ed25519 AAAAkey\",\"username\":\"admin\"}' " + base +
                    "/api/internal/sshauth"),
            "403");
  // Capture questions: whether a token may read a capture, and stopping anyone's capture.
  const std::string ckey = "?ckey=3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  EXPECT_EQ(ns.curl(base + "/api/internal/authcheck/pcap" + ckey), "403");
  EXPECT_EQ(ns.curl("-H 'Authorization: Bearer some-user-token' " + base + "/api/internal/authcheck/pcap" + ckey), "403");
  EXPECT_EQ(ns.curl("-X DELETE " + base + "/api/internal/pcap" + ckey), "403");
  {
    std::ofstream(fs::path(svc->state_dir()) / "secrets" / "compute_secret") << "compute-secret-for-test\n";
  }
  EXPECT_EQ(ns.curl("-H 'Authorization: Bearer compute-secret-for-test' " + base + "/api/internal/consoles"), "200");
  EXPECT_EQ(ns.curl("-H 'Authorization: Bearer compute-secret-for-test' -H 'X-Forwarded-For: 10.0.0.1' " + base +
                    "/api/internal/consoles"),
            "403");
  // With the secret the peer passes: the unknown key answers 404, and the capture check still
  // wants a user's token (the secret is none).
  EXPECT_EQ(ns.curl("-X DELETE -H 'Authorization: Bearer compute-secret-for-test' " + base + "/api/internal/pcap" + ckey),
            "404");
  EXPECT_EQ(ns.curl("-X DELETE -H 'Authorization: Bearer compute-secret-for-test' -H 'X-Forwarded-For: 10.0.0.1' " +
                    base + "/api/internal/pcap" + ckey),
            "403");
  EXPECT_EQ(ns.curl("-H 'Authorization: Bearer compute-secret-for-test' " + base + "/api/internal/authcheck/pcap" + ckey),
            "401");
  // REST paths are not internal: a caller from the network meets authentication, not the peer check.
  EXPECT_EQ(ns.curl(base + "/api/v0/authok"), "401");
}

// A registered compute host's address is no credential: whatever runs there presents the
// compute secret like any other peer.
TEST(Controllerd, RegisteredComputeHostsPresentTheSecretToo) {
  ORVEK_REQUIRE_ROOT("needs root for a network namespace");
  Netns ns;
  ASSERT_TRUE(ns.ok());
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN,
                                    .extra_args = {"-listen", "127.0.0.1:{port0},10.231.7.1:{port0}"},
                                    .compute_hosts = {"10.231.7.3"}});
  ASSERT_TRUE(svc) << svc.error;
  const std::string base = "http://10.231.7.1:" + std::to_string(svc->port());
  const std::string stop = "-X DELETE " + base + "/api/internal/pcap?ckey=" + std::string(kKey);
  struct Case {
    std::string from, args, status;
  };
  const std::string secret = "-H 'Authorization: Bearer " + std::string(ServiceFixture::kComputeSecret) + "' ";
  const Case cases[] = {
      {"10.231.7.3", base + "/api/internal/consoles", "403"},
      {"10.231.7.3", stop, "403"},
      {"10.231.7.3", base + "/api/internal/diagnostics", "403"},
      {"10.231.7.3", secret + base + "/api/internal/consoles", "200"},
      {"10.231.7.3", secret + stop, "404"},  // peer passes; no link carries the key
      {"10.231.7.3", secret + "-H 'X-Forwarded-For: 10.0.0.1' " + base + "/api/internal/consoles", "403"},
      {"10.231.7.2", base + "/api/internal/consoles", "403"},
      {"10.231.7.2", secret + base + "/api/internal/consoles", "200"},
  };
  for (const auto& c : cases) EXPECT_EQ(ns.curl(c.args, c.from), c.status) << c.from << " " << c.args;
}

TEST(Controllerd, DispatcherFetchesConsolesAndPostsProgress) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN});
  ASSERT_TRUE(svc) << svc.error;
  auto d = tests::support::DaemonProcess::Start(
      {.binary = DISPATCHER_BIN,
       .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock", "-controller",
                "127.0.0.1:" + std::to_string(svc->port()), "-controller-socket", svc->internal_socket(), "-v", "3"},
       .ports = 1});
  ASSERT_TRUE(d) << d.error;
  const std::string dbase = "http://127.0.0.1:" + std::to_string(d->port(0));
  pkg::net::HttpClient client({.total_timeout = 10s});

  // A screen request makes the dispatcher read the console directory; the key is not in it.
  auto screen = client.Do({.url = dbase + "/ws/dispatch/frontend/vnc?node_key=" + std::string(kKey)});
  ASSERT_TRUE(screen.ok()) << screen.error;
  EXPECT_TRUE(WaitFor([&] { return svc->process().stderr_text().find("GET /api/internal/consoles 200") != std::string::npos; }, 5s))
      << svc->process().stderr_text();

  // A watched console line travels dispatcher -> controller.
  auto reg = client.Do({.method = "POST", .url = dbase + "/api/progress?uuid=" + std::string(kKey), .body = "Login:\n"});
  ASSERT_TRUE(reg.ok()) << reg.error;
  ASSERT_EQ(reg.response.status, 200) << reg.response.body;
  pkg::net::IoThread io;
  auto producer = pkg::dispatcher::testing::Client::Dial(io, "ws://127.0.0.1:" + std::to_string(d->port(0)) + "/ws/dispatch/compute/console");
  ASSERT_TRUE(producer->conn);
  std::string hex, key_bytes;
  for (char ch : std::string_view(kKey)) {
    if (ch != '-') hex += ch;
  }
  for (std::size_t i = 0; i < hex.size(); i += 2)
    key_bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(key_bytes.size(), 16u);
  producer->Send(pkg::net::ws::MessageType::kBinary, key_bytes + "booting\r\nrouter Login: \r\n");
  EXPECT_TRUE(WaitFor([&] { return svc->process().stderr_text().find("POST /api/internal/console_progress 204") != std::string::npos; }, 10s))
      << "controller:\n" << svc->process().stderr_text() << "\ndispatcher:\n" << d->stderr_text();
}

}  // namespace
