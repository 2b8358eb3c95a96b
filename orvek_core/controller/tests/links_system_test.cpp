// A link between two nodes on two hosts carried by two real fabric daemons, each in a network
// namespace of its own joined to the other by a veth pair. The hosts' link handler posts fabric
// link documents whose "udp" ports are the ports the controller reserved; UDP sockets in the two
// namespaces stand in for the nodes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "orvek_core/controller/tests/fixture.h"
#include "pkg/net/http_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/skip.h"

namespace orvek_core::controller {
namespace {

// Runs the command through the shell, which the redirections in cleanup() need. True when the
// command's exit status is 0; a chain of commands reports the status of its last one.
bool links_sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The calling thread is in the named namespace while the object lives.
class InNetns {
 public:
  // A network namespace belongs to a thread, so the object has to be destroyed on the thread that
  // created it. Sockets opened and processes started meanwhile stay in the namespace after the
  // object is gone.
  explicit InNetns(const std::string& name) {
    // thread-self and not self: the latter shows the main thread's namespace, which may differ
    // from the caller's.
    origin_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // The switch is not tried unless the original namespace is open, since there would be no way
    // back.
    entered_ = origin_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    // The thread itself keeps the namespace in use; the descriptor was needed for the switch
    // alone.
    if (fd >= 0) ::close(fd);
  }
  ~InNetns() {
    if (entered_) ::setns(origin_, CLONE_NEWNET);
    if (origin_ >= 0) ::close(origin_);
  }
  // A copy would switch back and close origin_ a second time.
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return entered_; }

 private:
  int origin_ = -1;
  bool entered_ = false;
};

// A node's end: a UDP socket on the namespace's loopback.
class NodeSocket {
 public:
  // The socket belongs to the namespace that the thread is in at this moment, so construct it
  // under an InNetns. Afterwards it can be used from outside.
  explicit NodeSocket(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addr(port);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NodeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void send_to(int port, const std::string& data) const {
    sockaddr_in a = addr(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram, or empty after the wait.
  std::string receive(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    // poll() gives 0 on a timeout and -1 on an error; both end as an empty string, as does an
    // empty datagram.
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buf[2048];
    // One recv() takes one datagram; what exceeds the 2048 bytes is dropped by the kernel.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  static sockaddr_in addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
  }
  int fd_ = -1;
  int port_;
  bool ok_ = false;
};

// The fabric side of one host: its namespace, its address on the veth and its daemon's API.
struct FabricHost {
  std::string netns;
  std::string address;  // on the veth
  int node_port;        // the node socket's port; the fabric listens for it on kFabricNodePort
  std::unique_ptr<tests::support::DaemonProcess> daemon;
  pkg::net::HttpClient http{pkg::net::ClientOptions{.total_timeout = std::chrono::seconds(5)}};

  // Both daemons can use the same port numbers because each namespace has a loopback of its own.
  static constexpr int kApiPort = 18080;
  static constexpr int kFabricNodePort = 30001;

  // One request to the daemon, made from inside its namespace.
  pkg::net::ClientResult call(const std::string& method, const std::string& path,
                              const std::string& body = "") {
    InNetns in(netns);
    pkg::net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(kApiPort) + path;
    req.body = body;
    req.send_body = !body.empty();
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    return http.Do(req);
  }
  // The ids of the links the daemon knows. A failed request, a status other than 200 or a body
  // that is not an array also gives an empty array.
  Dict link_ids() {
    auto r = call("GET", "/api/links");
    Dict ids = Dict::array();
    if (!r.ok() || r.response.status != 200) return ids;
    // With exceptions turned off, a parse error gives a discarded value, which the is_array() test
    // below turns into an empty result.
    Dict list = Dict::parse(r.response.body, nullptr, false);
    if (!list.is_array()) return ids;
    for (const auto& l : list)
      if (l.is_object() && l.contains("id")) ids.push_back(l["id"]);
    return ids;
  }
};

// One end of a fabric link: it listens on lport and sends to host:rport.
Dict udp_port_doc(std::int64_t lport, const std::string& host, std::int64_t rport) {
  return Dict{{"driver", "udp"}, {"config", Dict{{"lport", lport}, {"host", host}, {"rport", rport}}}};
}

// Posts, starts, stops and deletes the fabric link of each controller link on one host. End A's
// node sits on the first host, end B's on the second; each fabric joins its node's socket to the
// far fabric at the ports the controller stored on the interfaces.
class FabricLinkHandler final : public orvek_drivers::AbstractLinkHandler {
 public:
  FabricLinkHandler(FabricHost& host, bool end_a) : host_(host), end_a_(end_a) {}
  Awaitable<void> define(const models::Link& link, std::optional<std::string> remote) override {
    const auto pa = link.interface_a()->deployment()->dst_udp_port();
    const auto pb = link.interface_b()->deployment()->dst_udp_port();
    // The link crosses hosts, so the document needs a port from both interfaces and the far host's
    // address; a missing one is reported as a host error before the daemon is asked.
    if (!pa || !pb || !remote) throw common::LLDError("link " + link.id() + " has no ports");
    // The side facing the node is the same shape on both hosts: the fabric listens on 30001 and
    // sends to the node's socket, on 31001 for the first host and 31002 for the second.
    const Dict node = udp_port_doc(host_.node_port, "127.0.0.1", FabricHost::kFabricNodePort);
    const Dict wire = end_a_ ? udp_port_doc(*pb, *remote, *pa) : udp_port_doc(*pa, *remote, *pb);
    // On both hosts "left" faces node A: the first host has its node there and the second has the
    // wire. The name is the first eight characters of the link's id.
    const Dict doc{{"name", link.id().substr(0, 8)},
                   {"left", end_a_ ? node : wire},
                   {"right", end_a_ ? wire : node}};
    auto r = host_.call("POST", "/api/links", doc.dump());
    // The integer division accepts the whole 2xx range, for example 201 / 100 = 2. A request that
    // got no answer fails on r.ok(), and then r.error carries the reason.
    if (!r.ok() || r.response.status / 100 != 2)
      throw common::LLDError("define refused: " + r.response.body + r.error);
    // The daemon chooses its own id. It is kept under the controller's link id, since the later
    // calls address the link by the daemon's.
    ids_[link.id()] = Dict::parse(r.response.body)["id"].get<std::string>();
    co_return;
  }
  Awaitable<void> start(const models::Link& link) override {
    co_await put(link, "/start");
  }
  Awaitable<void> stop(const models::Link& link) override { co_await put(link, "/stop"); }
  Awaitable<void> undefine(const models::Link& link) override {
    auto it = ids_.find(link.id());
    // A link that is not defined here counts as already gone. put() differs: starting or stopping
    // an unknown link is an error.
    if (it == ids_.end()) co_return;
    auto r = host_.call("DELETE", "/api/links/" + it->second);
    // The entry is dropped before the answer is checked, so a refused DELETE still makes the
    // handler forget the link. The path above has to be built first, as it reads the entry.
    ids_.erase(it);
    if (!r.ok() || r.response.status / 100 != 2) throw common::LLDError("undefine refused");
  }

 private:
  // Shared by start and stop. The error text takes the action without its slash, so "/start"
  // becomes "start refused", the words the test looks for.
  Awaitable<void> put(const models::Link& link, const std::string& what) {
    auto it = ids_.find(link.id());
    if (it == ids_.end()) throw common::LLDError("link " + link.id() + " not defined here");
    auto r = host_.call("PUT", "/api/links/" + it->second + what);
    if (!r.ok() || r.response.status != 200)
      throw common::LLDError(what.substr(1) + " refused: " + r.response.body + r.error);
    co_return;
  }
  // A reference into the fixture's hosts_, so the controller that owns the accessors has to go
  // before the fixture does.
  FabricHost& host_;
  bool end_a_;
  // From the controller's link id to the daemon's.
  std::map<std::string, std::string> ids_;
};

class FabricAccessor final : public FakeLldAccessor {
 public:
  FabricAccessor(asio::any_io_executor ex, std::string id, FabricHost& host, bool end_a)
      : FakeLldAccessor(std::move(ex), std::move(id)), handler_(host, end_a) {}
  // Link operations go to the real daemon through this handler; the rest of the accessor stays the
  // fake's.
  orvek_drivers::AbstractLinkHandler& link_handler() override { return handler_; }

 private:
  FabricLinkHandler handler_;
};

class LinksSystemTest : public ControllerTest {
 protected:
  void SetUp() override {
    // Comes before anything is created. A run without root leaves made_ false, and TearDown() then
    // skips the cleanup.
    ORVEK_REQUIRE_ROOT("needs root for namespaces");
    ControllerTest::SetUp();
    // At most five digits, so "c6va" and the tag make nine characters, within the 15 that Linux
    // allows for an interface name. The process id keeps parallel runs apart.
    const std::string tag = std::to_string(::getpid() % 100000);
    hosts_[0].netns = "c6la" + tag;
    hosts_[1].netns = "c6lb" + tag;
    hosts_[0].address = "10.77.0.1";
    hosts_[1].address = "10.77.0.2";
    hosts_[0].node_port = 31001;
    hosts_[1].node_port = 31002;
    va_ = "c6va" + tag;
    vb_ = "c6vb" + tag;
    // Removes what an earlier run with the same tag may have left behind; otherwise the adds below
    // would fail.
    cleanup();
    // Set before the first namespace is made, because a failed ASSERT leaves SetUp() early and
    // TearDown() must still remove the parts that exist.
    made_ = true;
    ASSERT_TRUE(links_sh("ip netns add " + hosts_[0].netns) && links_sh("ip netns add " + hosts_[1].netns));
    ASSERT_TRUE(links_sh("ip link add " + va_ + " type veth peer name " + vb_));
    for (int i = 0; i < 2; ++i) {
      const std::string ns = hosts_[i].netns, dev = i == 0 ? va_ : vb_;
      // Moved first and configured afterwards: an interface loses its addresses when it changes
      // namespace.
      ASSERT_TRUE(links_sh("ip link set " + dev + " netns " + ns));
      ASSERT_TRUE(links_sh("ip -n " + ns + " addr add " + hosts_[i].address + "/24 dev " + dev));
      ASSERT_TRUE(links_sh("ip -n " + ns + " link set " + dev + " up"));
      // The loopback of a new namespace is down, and both the daemon's API and the node sockets
      // use 127.0.0.1.
      ASSERT_TRUE(links_sh("ip -n " + ns + " link set lo up"));
      // Lasts to the end of the loop body: the daemon inherits the namespace from this thread, and
      // the node socket is created in it too.
      InNetns in(ns);
      ASSERT_TRUE(in.ok());
      auto d = tests::support::DaemonProcess::Start({
          .binary = ORVEK_BIN_DIR "/fabric",
          .args = {"-apiaddress", "127.0.0.1:" + std::to_string(FabricHost::kApiPort), "-remote", dev,
                   "-unixsockgroup", "root", "-nocolor", "-noremotemux", "-nopcapmux"},
          .wait_port = -1,
      });
      ASSERT_TRUE(d) << d.error;
      hosts_[i].daemon = std::move(d.process);
      nodes_[i] = std::make_unique<NodeSocket>(hosts_[i].node_port);
      ASSERT_TRUE(nodes_[i]->ok());
    }
    for (auto& h : hosts_) {
      bool ready = false;
      // Up to 200 tries with 20 ms between them, so about 4 seconds of waiting plus the time of
      // the requests. On failure the daemon's output is shown.
      for (int i = 0; i < 200 && !ready; ++i) {
        auto r = h.call("GET", "/api/ready");
        ready = r.ok() && r.response.status / 100 == 2;
        if (!ready) ::usleep(20000);
      }
      ASSERT_TRUE(ready) << h.daemon->stderr_text() << h.daemon->stdout_text();
    }

    ctl_ = std::make_unique<CoreController>(
        io_.get_executor(), nd_, core_driver_, monitor_, *db_,
        [this](const models::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
          // The hostname decides which fabric host and which end an accessor serves, so the rows
          // below must use these names and node A must be deployed on compute-a.
          const bool first = row.hostname() == "compute-a";
          auto a = std::make_shared<FabricAccessor>(io_.get_executor(), row.id(), hosts_[first ? 0 : 1], first);
          a->server_address_value = row.server_address();
          return a;
        },
        absent_socktty_extraction(), "0a:1b:2c");
    s_.emplace(ctl_->db_session_cls()());
    auto& s = *s_;
    std::shared_ptr<models::ComputeHost> rows[2];
    for (int i = 0; i < 2; ++i) {
      rows[i] = models::make<models::ComputeHost>();
      rows[i]->set_hostname(i == 0 ? "compute-a" : "compute-b");
      rows[i]->set_server_address(hosts_[i].address);
      s.add(rows[i]);
    }
    s.commit();
    ctl_->init_computes();
    // Nothing listens for pktsplit here; a refused DELETE is logged by the stop and passed over.
    ctl_->_pktsplit_url = "http://[::1]:9";
    lab_ = build_lab(s, 2, 1);
    for (int i = 0; i < 2; ++i) {
      auto node = lab_->nodes()[static_cast<std::size_t>(i)];
      deploy(*node, rows[i]);
      auto device = models::make<models::NetworkDevice>();
      device->set_node_deployment(node->deployment());
      device->set_interface(node->interfaces()[0].get());
      device->set_device_name("eth0");
      s.add(device);
      // A BOOTED node counts as running for a link start, as a STARTED one does in the other link
      // tests.
      ctl_->_force_node_transition(*node, NodeState::BOOTED);
    }
    link_ = ctl_->_create_link(s, *lab_, *lab_->nodes()[0]->interfaces()[0], *lab_->nodes()[1]->interfaces()[0]);
    s.commit();
  }
  // The session goes before the controller that supplied it, and the controller before the daemons
  // its handlers call. Sockets and daemons go before the namespaces, because deleting a
  // namespace's name does not end it while something still uses it.
  void TearDown() override {
    s_.reset();
    ctl_.reset();
    for (auto& n : nodes_) n.reset();
    for (auto& h : hosts_)
      if (h.daemon) h.daemon->Stop();
    if (made_) cleanup();
    ControllerTest::TearDown();
  }
  void cleanup() {
    for (auto& h : hosts_) links_sh("ip netns del " + h.netns + " 2>/dev/null");
    // Matters when setup stopped before the veth was moved; deleting one end removes its peer too.
    // After the move the pair goes with the namespaces, and this command fails without effect.
    links_sh("ip link del " + va_ + " 2>/dev/null");
  }
  Awaitable<void> start_link() {
    const LinkComputes computes = ctl_->_get_computes_for_link(*link_);
    // The last argument makes a failed start throw, so the test can read the host's error.
    co_await ctl_->_start_link(*s_, *link_, computes, true);
  }
  Awaitable<void> stop_and_wipe() {
    // The false asks for the hosts without requiring them to be synced.
    const LinkComputes computes = ctl_->_get_computes_for_link(*link_, false);
    // The order is fixed: the wipe undefines a link that has been stopped.
    co_await ctl_->_stop_link(*link_, computes, true);
    co_await ctl_->_wipe_link(*link_, computes);
  }
  // A datagram from node A reaches node B, and one back.
  bool crosses(const std::string& text) {
    // The path is socket, near fabric on 30001, veth, far fabric, far socket. The text names round
    // and direction, so a late datagram of an earlier round is not mistaken for this one.
    nodes_[0]->send_to(FabricHost::kFabricNodePort, text + " a->b");
    if (nodes_[1]->receive(2000) != text + " a->b") return false;
    nodes_[1]->send_to(FabricHost::kFabricNodePort, text + " b->a");
    return nodes_[0]->receive(2000) == text + " b->a";
  }
  std::optional<std::int64_t> port_of(int end) {
    return lab_->nodes()[static_cast<std::size_t>(end)]->interfaces()[0]->deployment()->dst_udp_port();
  }

  FabricHost hosts_[2];
  std::unique_ptr<NodeSocket> nodes_[2];
  std::string va_, vb_;
  bool made_ = false;
  int blocker_ = -1;
  std::optional<Session> s_;
  std::shared_ptr<models::Lab> lab_;
  std::shared_ptr<models::Link> link_;
};

// Takes the link up, down, through a failing start and up again. After each step it compares three
// views: the controller's link state, the links the daemons list, and whether datagrams pass.
TEST_F(LinksSystemTest, StartCarriesFramesStopEndsThemFailedStartIsRolledBack) {
  run([&]() -> Awaitable<void> { co_await start_link(); });
  ASSERT_EQ(ctl_->_get_link_state(link_->id()), LinkState::STARTED);
  ASSERT_TRUE(port_of(0) && port_of(1));
  // One fabric link on each host: the controller's single link is made of two halves.
  EXPECT_EQ(hosts_[0].link_ids().size(), 1U);
  EXPECT_EQ(hosts_[1].link_ids().size(), 1U);
  EXPECT_TRUE(crosses("first"));

  run([&]() -> Awaitable<void> { co_await stop_and_wipe(); });
  EXPECT_EQ(ctl_->_get_link_state(link_->id()), LinkState::DEFINED_ON_CORE);
  nodes_[0]->send_to(FabricHost::kFabricNodePort, "after stop");
  // Waits 300 ms for something that must not come, against the 2 seconds given to a datagram that
  // should.
  EXPECT_EQ(nodes_[1]->receive(300), "");
  EXPECT_TRUE(hosts_[0].link_ids().empty());
  EXPECT_TRUE(hosts_[1].link_ids().empty());

  // B's own port is taken on B: B's start fails, A's started link is stopped and both are
  // undefined again; the define kept the interfaces' ports, nothing else is held.
  {
    // Needed for creating and binding the socket; it stays in the second host's namespace when the
    // block ends, and blocker_ carries the descriptor out.
    InNetns in(hosts_[1].netns);
    ASSERT_TRUE(in.ok());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(*port_of(1)));
    inet_pton(AF_INET, hosts_[1].address.c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    blocker_ = fd;
  }
  LogCapture cap;
  std::string raised;
  run([&]() -> Awaitable<void> {
    try {
      co_await start_link();
    } catch (const common::LLDError& e) {
      raised = e.what();
    }
  });
  ::close(blocker_);
  // Tells a refusal of the start from one of the define, whose text begins with "define refused".
  EXPECT_NE(raised.find("start refused"), std::string::npos) << raised;
  EXPECT_EQ(ctl_->_get_link_state(link_->id()), LinkState::DEFINED_ON_CORE);
  // A transition left pending would block the next start, so the rollback has to end it as well.
  EXPECT_FALSE(ctl_->_is_link_pending(link_->id()));
  EXPECT_TRUE(hosts_[0].link_ids().empty());
  EXPECT_TRUE(hosts_[1].link_ids().empty());
  // One port per interface. Neither the wipe nor the failed start gives them back, and repeated
  // defines add no more.
  EXPECT_EQ(ctl_->_unique_id.udp_port_count(), 2U);
  EXPECT_TRUE(ctl_->_unique_id.has_udp_port(*port_of(0)));
  EXPECT_TRUE(ctl_->_unique_id.has_udp_port(*port_of(1)));

  // With the port free again the link comes up on the same ports.
  run([&]() -> Awaitable<void> { co_await start_link(); });
  EXPECT_EQ(ctl_->_get_link_state(link_->id()), LinkState::STARTED);
  EXPECT_TRUE(crosses("again"));
  run([&]() -> Awaitable<void> { co_await stop_and_wipe(); });
}

}  // namespace
}  // namespace orvek_core::controller
