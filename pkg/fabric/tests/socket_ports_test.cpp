// The unix socket drivers against peers the test plays: "uds" over a stream connection the
// port makes to the test's listening socket, "unixgram" between the port's bound socket and
// the test's own datagram socket.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fabric/api.h"
#include "pkg/fabric/router.h"
#include "pkg/fabric/tests/socket_support.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/fabric/uds_port.h"
#include "pkg/fabric/unixgram_port.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"

namespace pkg::fabric {
namespace {

namespace fs = std::filesystem;
using namespace testing::sockets;
using namespace std::chrono_literals;
using nlohmann::json;

// A uds port connected to the test's listening socket; the test writes the node's bytes.
class UdsPeer {
 public:
  explicit UdsPeer(const std::string& path) : port(Doc("uds", {{"socket_path", path}})) {
    listener_ = BindUnix(SOCK_STREAM, path);
    ::listen(listener_, 1);
    ok = port.setup("") == std::nullopt;
    peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~UdsPeer() {
    port.close();
    if (peer >= 0) ::close(peer);
    ::close(listener_);
  }
  void send(const std::string& bytes) const { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // The frames one readBatch delivers.
  std::vector<std::string> read(Error* err = nullptr) {
    Error e = port.readBatch(batch);
    if (err) *err = e;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < batch.count; ++i) out.emplace_back(reinterpret_cast<char*>(batch.frame(i)), batch.len[i]);
    return out;
  }
  UdsPort port;
  FrameBatch batch{8};
  bool ok = false;
  int peer = -1;

 private:
  int listener_ = -1;
};

TEST_F(SocketPortsTest, UdsStreamIsCutIntoFramesWhereverTheBytesSplit) {
  using Frames = std::vector<std::string>;
  struct Step {
    std::string bytes;
    Frames want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string big(kUdsMaxFrame, 'b');
  const std::vector<Case> cases = {
      {"frame in pieces", {{Prefixed("hello").substr(0, 6), {}}, {"ll", {}}, {"o", {"hello"}}}},
      {"two frames in one read", {{Prefixed("ab") + Prefixed("cde"), {"ab", "cde"}}}},
      {"prefix split over two reads", {{std::string("\0\0", 2), {}}, {std::string("\0\3xyz", 5), {"xyz"}}}},
      {"frame and a half, then the rest", {{Prefixed("one") + Prefixed("two").substr(0, 5), {"one"}}, {"wo", {"two"}}}},
      {"zero-length frame", {{Prefixed(""), {""}}, {Prefixed("z"), {"z"}}}},
      {"longest frame", {{Prefixed(big), {big}}}},
  };
  for (const auto& c : cases) {
    UdsPeer p(dir_ + "/node.sock");
    ASSERT_TRUE(p.ok) << c.name;
    for (const auto& s : c.steps) {
      p.send(s.bytes);
      Frames got;
      // A long frame may take several reads.
      for (int i = 0; i < 8 && got.size() < s.want.size(); ++i) {
        auto more = p.read();
        got.insert(got.end(), more.begin(), more.end());
      }
      EXPECT_EQ(got, s.want) << c.name;
    }
    fs::remove(dir_ + "/node.sock");
  }
}

TEST_F(SocketPortsTest, UdsTooLongPrefixAndPeerCloseEndTheReads) {
  {
    UdsPeer p(dir_ + "/a.sock");
    p.send(std::string("\0\0\xff\xfc", 4));
    Error err;
    EXPECT_TRUE(p.read(&err).empty());
    EXPECT_EQ(err, "uds frame too long (65532)");
    std::uint8_t buf[16];
    EXPECT_EQ(p.port.readPacket(buf).err, "uds frame too long (65532)");
  }
  {
    UdsPeer p(dir_ + "/b.sock");
    p.send(Prefixed("last"));
    ::close(p.peer);
    p.peer = -1;
    Error err;
    EXPECT_EQ(p.read(&err), std::vector<std::string>{"last"});
    EXPECT_EQ(err, std::nullopt);
    p.read(&err);
    EXPECT_EQ(err, "EOF");
  }
}

TEST_F(SocketPortsTest, UdsIdleMidFrameAnswersNothingThenContinuesTheFrame) {
  UdsPeer p(dir_ + "/c.sock");
  p.send(Prefixed("continued").substr(0, 7));
  std::uint8_t buf[64];
  const auto t0 = std::chrono::steady_clock::now();
  ReadResult r = p.port.readPacket(buf);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, std::nullopt);
  p.send("tinued");
  r = p.port.readPacket(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "continued");
  // Writes go out whole behind their prefix.
  ASSERT_EQ(p.port.writePacket({reinterpret_cast<const std::uint8_t*>("back"), 4}).n, 4u);
  char in[16] = {};
  EXPECT_EQ(::read(p.peer, in, sizeof in), 8);
  EXPECT_EQ(std::string(in, 8), Prefixed("back"));
}

// A uds<->udp link of a fabric of the test's own; the node is the test's listening socket.
class UdsLinkTest : public SocketPortsTest {
 protected:
  void TearDown() override {
    if (fabric_) fabric_->Exit();
    if (listener_ >= 0) ::close(listener_);
    SocketPortsTest::TearDown();
  }
  // Listens with `backlog` and files the link (not started); answers false on failure.
  bool Make(const std::string& name, int backlog) {
    path_ = dir_ + "/" + name + ".sock";
    listener_ = BindUnix(SOCK_STREAM, path_);
    if (listener_ < 0 || ::listen(listener_, backlog) != 0) return false;
    fabric_ = testing::MakeFabric(false);
    json doc = {{"name", name},
                {"left", {{"driver", "uds"}, {"config", {{"socket_path", path_}}}}},
                {"right", testing::UdpPortDoc(udp_.port, "127.0.0.1", fabricPort_)}};
    Reply created = CreateLink(*fabric_, doc.dump());
    if (created.status != 201) return false;
    id_ = (*created.body)["id"];
    return true;
  }
  std::string path_, id_;
  int listener_ = -1;
  std::unique_ptr<Fabric> fabric_;
  testing::UdpSocket udp_;
  const int fabricPort_ = testing::FreeUdpPort();
};

// A node that listens but never accepts: its backlog (0) takes the first start's connection
// and no other. The second start fails within the port's deadline, and the API answers while
// it waits; a start that hangs is released by accepting, so the test itself never hangs.
TEST_F(UdsLinkTest, UdsPeerThatNeverAcceptsFailsTheStartAndTheApiAnswers) {
  ASSERT_TRUE(Make("full", 0));
  Fabric* fabric = fabric_.get();
  const int listener = listener_;
  const std::string path = path_, id = id_;
  ASSERT_EQ(StartLink(*fabric, id).status, 200);
  ASSERT_EQ(StopLink(*fabric, id).status, 200);

  auto start = std::async(std::launch::async, [&] { return StartLink(*fabric, id); });
  std::this_thread::sleep_for(100ms);  // the start is waiting on the node by now
  auto list = std::async(std::launch::async, [&] { return ListLinks(*fabric, false); });
  const bool listed = list.wait_for(20s) == std::future_status::ready;
  const bool started = start.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(listed) << "the API did not answer while a start waited on the node";
  EXPECT_TRUE(started) << "the start never ended";
  if (!started || !listed) {
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  }
  Reply r = start.get();
  EXPECT_EQ(list.get().status, 200);
  EXPECT_EQ(r.status, 406);
  EXPECT_NE(r.body->value("text", std::string()).find("Link didn't start: port setup failed: " + path +
                                                       ": Resource temporarily unavailable (no connection accepted"),
            std::string::npos)
      << r.body->dump();
  EXPECT_FALSE(fabric->findLink(id)->running());
  // Once the node accepts again, the link starts.
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  EXPECT_GE(c, 0);
  EXPECT_EQ(StartLink(*fabric, id).status, 200);
  fabric->Exit();
  if (c >= 0) ::close(c);
}

// Datagrams of 60,000 bytes towards a node that reads slowly: the kernel takes each frame in
// pieces, and a worker's wait for room ends within milliseconds. Every frame the node reads
// must still be whole, with the next prefix right behind it.
TEST_F(UdsLinkTest, UdsFramesStayWholeTowardsASlowReader) {
  ASSERT_TRUE(Make("slow", 1));
  ASSERT_EQ(StartLink(*fabric_, id_).status, 200);
  const int node = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(node, 0);

  constexpr std::size_t kFrame = 60000;
  constexpr int kSent = 150;
  auto frameOf = [](int seq) {
    std::string f(kFrame, static_cast<char>('a' + seq % 26));
    f.replace(0, 4, std::string{static_cast<char>(seq >> 24), static_cast<char>(seq >> 16), static_cast<char>(seq >> 8),
                                static_cast<char>(seq)});
    return f;
  };
  std::thread sender([&] {
    for (int i = 0; i < kSent; ++i) {
      (void)udp_.sendTo(fabricPort_, frameOf(i));
      std::this_thread::sleep_for(1ms);
    }
  });
  // The node: small reads with a pause between them, until the stream stays quiet.
  std::string stream;
  char buf[8192];
  pollfd p{node, POLLIN, 0};
  while (::poll(&p, 1, 1500) > 0) {
    const ssize_t n = ::recv(node, buf, sizeof buf, 0);
    if (n <= 0) break;
    stream.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(1ms);
  }
  sender.join();
  std::size_t at = 0;
  int frames = 0, lastSeq = -1;
  std::string bad;
  while (bad.empty() && stream.size() - at >= 4) {
    const auto len = (std::uint32_t{static_cast<std::uint8_t>(stream[at])} << 24) |
                     (std::uint32_t{static_cast<std::uint8_t>(stream[at + 1])} << 16) |
                     (std::uint32_t{static_cast<std::uint8_t>(stream[at + 2])} << 8) |
                     std::uint32_t{static_cast<std::uint8_t>(stream[at + 3])};
    if (len != kFrame || stream.size() - at - 4 < len) {
      bad = "frame " + std::to_string(frames) + ": prefix " + std::to_string(len) + " with " +
            std::to_string(stream.size() - at - 4) + " bytes behind it";
      break;
    }
    const std::string f = stream.substr(at + 4, len);
    const int seq = (static_cast<std::uint8_t>(f[0]) << 24) | (static_cast<std::uint8_t>(f[1]) << 16) |
                    (static_cast<std::uint8_t>(f[2]) << 8) | static_cast<std::uint8_t>(f[3]);
    if (seq <= lastSeq || seq >= kSent || f != frameOf(seq)) bad = "frame " + std::to_string(frames) + " is not one sent";
    lastSeq = seq;
    at += 4 + len;
    ++frames;
  }
  EXPECT_EQ(bad, "");
  EXPECT_EQ(at, stream.size()) << "the stream ends inside a frame";
  EXPECT_GT(frames, 0);
  fabric_->Exit();
  ::close(node);
}

// A uds port whose setup first waits at a gate the test opens, then connects for real: a
// start that stays under way for as long as the test wants.
class Gate {
 public:
  void enter() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    // Bounded, so that a fabric that waits on this start elsewhere cannot hang the test.
    cv_.wait_for(lk, 20s, [this] { return open_; });
  }
  bool entered(std::chrono::milliseconds within) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

class GatedUdsPort : public UdsPort {
 public:
  GatedUdsPort(PortDocument doc, Gate& gate) : UdsPort(std::move(doc)), gate_(gate) {}
  Error setup(const std::string& nameSeed) override {
    gate_.enter();
    return UdsPort::setup(nameSeed);
  }

 private:
  Gate& gate_;
};

// Links from a gated uds port (a node listening at dir_/<name>.sock) to a UDP port.
class UdsStartTest : public SocketPortsTest {
 protected:
  void SetUp() override {
    SocketPortsTest::SetUp();
    fabric_ = testing::MakeFabric(false);
    fabric_->addDriver("uds", [this](const PortDocument& doc, const PortEnv&) {
      return PortResult{std::make_unique<GatedUdsPort>(doc, *gates_.at(doc.config.value("socket_path", ""))), std::nullopt};
    });
  }
  void TearDown() override {
    for (auto& [path, gate] : gates_) gate->open();
    if (fabric_) fabric_->Exit();
    for (auto& [name, fd] : nodes_) ::close(fd);
    SocketPortsTest::TearDown();
  }
  // The node `name`: its listening socket and its gate.
  bool Node(const std::string& name) {
    if (nodes_.count(name)) return true;
    const std::string path = dir_ + "/" + name + ".sock";
    const int fd = BindUnix(SOCK_STREAM, path);
    if (fd < 0 || ::listen(fd, 4) != 0) return false;
    nodes_[name] = fd;
    gates_[path] = std::make_unique<Gate>();
    udp_[name] = std::make_unique<testing::UdpSocket>();
    return true;
  }
  // Files a link whose node is `name` (made beforehand when the call runs on another thread);
  // answers its id ("" on failure).
  std::string Make(const std::string& name) {
    if (!Node(name)) return "";
    json doc = {{"name", name},
                {"left", {{"driver", "uds"}, {"config", {{"socket_path", dir_ + "/" + name + ".sock"}}}}},
                {"right", testing::UdpPortDoc(udp_.at(name)->port, "127.0.0.1", testing::FreeUdpPort())}};
    Reply created = CreateLink(*fabric_, doc.dump());
    EXPECT_EQ(created.status, 201) << created.body->dump();
    return created.status == 201 ? (*created.body)["id"].get<std::string>() : "";
  }
  Gate& gate(const std::string& name) { return *gates_.at(dir_ + "/" + name + ".sock"); }
  // The connection a start made to the node, and whether the port closed it again (the node
  // reads the end of the stream).
  bool NodeSeesClosedConnection(const std::string& name) {
    const int c = ::accept4(nodes_.at(name), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    pollfd p{c, POLLIN, 0};
    char b;
    const bool closed = ::poll(&p, 1, 5000) == 1 && ::recv(c, &b, 1, 0) == 0;
    ::close(c);
    return closed;
  }
  static bool Ready(std::future<Reply>& f) { return f.wait_for(0s) == std::future_status::ready; }

  std::unique_ptr<Fabric> fabric_;
  std::map<std::string, std::unique_ptr<Gate>> gates_;
  std::map<std::string, int> nodes_;
  std::map<std::string, std::unique_ptr<testing::UdpSocket>> udp_;
};

// A stop or a delete that comes while the start sets the ports up waits for the start to end,
// then acts on what it left: the link is not running, the connection the start made to the node
// is closed again, and a deleted link's socket path is free for another link.
TEST_F(UdsStartTest, StopOrDeleteDuringTheStartWaitForItAndLeaveNothingOpen) {
  struct Case {
    const char* name;
    bool remove;
  };
  for (const Case c : {Case{"stopped", false}, Case{"deleted", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = Make(c.name);
    ASSERT_FALSE(id.empty());
    Fabric& f = *fabric_;
    auto start = std::async(std::launch::async, [&] { return StartLink(f, id); });
    ASSERT_TRUE(gate(c.name).entered(10s));
    auto op = std::async(std::launch::async, [&] { return c.remove ? DeleteLink(f, id) : StopLink(f, id); });
    std::this_thread::sleep_for(100ms);  // the stop or delete waits for the start by now
    EXPECT_FALSE(Ready(op)) << "answered while the start still set the ports up";
    gate(c.name).open();
    Reply started = start.get(), done = op.get();
    EXPECT_EQ(started.status, 200) << started.body->dump();
    EXPECT_EQ(done.status, c.remove ? 204 : 200);
    EXPECT_TRUE(NodeSeesClosedConnection(c.name));
    if (c.remove) {
      EXPECT_EQ(fabric_->findLink(id), nullptr);
      const std::string again = Make(c.name);  // the same socket path
      ASSERT_FALSE(again.empty());
      EXPECT_EQ(StartLink(f, again).status, 200);
    } else {
      EXPECT_FALSE((*done.body)["running"].get<bool>());
      EXPECT_FALSE(fabric_->findLink(id)->running());
      EXPECT_EQ(StartLink(f, id).status, 200);
    }
  }
}

// Over HTTP with a single server thread: a delete, stop or update of a link whose start is under
// way waits for that start without holding the thread, so the API answers meanwhile.
TEST_F(UdsStartTest, ChangesWaitingForAStartHoldNoServerThread) {
  boost::asio::thread_pool setups(4);
  pkg::net::Router router;
  RouterOptions ro{true, nullptr, {}, {}};
  ro.setupPool = &setups;
  NewRouter(*fabric_, router, ro);
  pkg::net::ServerOptions so;
  so.threads = 1;
  auto server = std::make_unique<pkg::net::Server>(router, so);
  auto listened = server->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
  ASSERT_TRUE(listened.ok()) << listened.error;
  server->Start();
  auto call = [port = listened.port](const std::string& method, const std::string& path, const std::string& body = "") {
    pkg::net::HttpClient client(pkg::net::ClientOptions{.total_timeout = 30s});
    pkg::net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    auto r = client.Do(req);
    return r.ok() ? static_cast<int>(r.response.status) : -1;
  };
  const std::string id = Make("held");
  ASSERT_FALSE(id.empty());
  auto start = std::async(std::launch::async, [&] { return call("PUT", "/api/links/" + id + "/start"); });
  ASSERT_TRUE(gate("held").entered(10s));
  const std::string doc = json{{"id", id},
                               {"name", "renamed"},
                               {"left", {{"driver", "uds"}, {"config", {{"socket_path", dir_ + "/held.sock"}}}}},
                               {"right", testing::UdpPortDoc(udp_.at("held")->port, "127.0.0.1", testing::FreeUdpPort())}}
                              .dump();
  auto update = std::async(std::launch::async, [&] { return call("PATCH", "/api/links/" + id, doc); });
  auto stop = std::async(std::launch::async, [&] { return call("PUT", "/api/links/" + id + "/stop"); });
  auto remove = std::async(std::launch::async, [&] { return call("DELETE", "/api/links/" + id); });
  std::this_thread::sleep_for(100ms);  // the three wait for the start by now
  auto list = std::async(std::launch::async, [&] { return call("GET", "/api/links"); });
  const bool listed = list.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(listed) << "the API waited for changes waiting for a start";
  EXPECT_FALSE(start.wait_for(0s) == std::future_status::ready);
  gate("held").open();
  EXPECT_EQ(start.get(), 200);
  EXPECT_EQ(list.get(), 200);
  // They ran after the start in some order: the update is refused while the link runs, or done
  // once it is stopped, or finds it deleted; the stop finds it or not; the delete succeeds.
  const int updated = update.get(), stopped = stop.get();
  EXPECT_TRUE(updated == 424 || updated == 200 || updated == 404) << updated;
  EXPECT_TRUE(stopped == 200 || stopped == 404) << stopped;
  EXPECT_EQ(remove.get(), 204);
  EXPECT_EQ(fabric_->findLink(id), nullptr);
  server->Stop();
  setups.join();
}

// Starts that wait on their peers do not hold up a start with nothing to wait for: with more of
// them than setup threads, a start of a link between two udp ports is answered while every one
// of them still waits.
TEST_F(UdsStartTest, StartsWaitingOnPeersHoldUpNoOtherStart) {
  boost::asio::thread_pool setups(8), peerWaits(8);
  pkg::net::Router router;
  RouterOptions ro{true, nullptr, {}, {}};
  ro.setupPool = &setups;
  ro.peerWaitPool = &peerWaits;
  NewRouter(*fabric_, router, ro);
  auto server = std::make_unique<pkg::net::Server>(router, pkg::net::ServerOptions{.threads = 2});
  auto listened = server->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
  ASSERT_TRUE(listened.ok()) << listened.error;
  server->Start();
  auto start = [port = listened.port](const std::string& id) {
    pkg::net::HttpClient client(pkg::net::ClientOptions{.total_timeout = 60s});
    auto r = client.Do({.method = "PUT", .url = "http://127.0.0.1:" + std::to_string(port) + "/api/links/" + id + "/start"});
    return r.ok() ? static_cast<int>(r.response.status) : -1;
  };
  constexpr int kWaiting = 20;
  std::vector<std::string> names;
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    names.push_back("w" + std::to_string(i));
    const std::string id = Make(names.back());
    ASSERT_FALSE(id.empty());
    waiting.push_back(std::async(std::launch::async, start, id));
  }
  // Every setup thread for them is taken by now.
  auto held = [&] {
    int n = 0;
    for (const auto& name : names) n += gate(name).entered(0ms) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 1000 && held() < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held(), 8);
  testing::UdpSocket a, b;
  json doc = {{"name", "quick"},
              {"left", testing::UdpPortDoc(a.port, "127.0.0.1", testing::FreeUdpPort())},
              {"right", testing::UdpPortDoc(b.port, "127.0.0.1", testing::FreeUdpPort())}};
  Reply created = CreateLink(*fabric_, doc.dump());
  ASSERT_EQ(created.status, 201) << created.body->dump();
  auto quick = std::async(std::launch::async, start, (*created.body)["id"].get<std::string>());
  // Bounded, so that a start stuck behind the waiting ones fails rather than hangs; they are
  // released only after it.
  const bool answered = quick.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the start queued behind starts waiting on their peers";
  int ended = 0;
  for (auto& w : waiting) ended += w.wait_for(0s) == std::future_status::ready ? 1 : 0;
  EXPECT_EQ(ended, 0);
  for (const auto& name : names) gate(name).open();
  EXPECT_EQ(quick.get(), 200);
  for (auto& w : waiting) EXPECT_EQ(w.get(), 200);
  server->Stop();
  setups.join();
  peerWaits.join();
}

TEST_F(SocketPortsTest, ValidateMessagesAndKeys) {
  struct Case {
    PortDocument doc;
    Error want;
  };
  const std::string p100(100, 'p'), p101(101, 'p'), p108(108, 'g'), p109(109, 'g');
  const std::vector<Case> cases = {
      {Doc("uds", {{"socket_path", ""}}), "socket path can't be zero length"},
      {Doc("uds", {{"socket_path", p100}}), std::nullopt},
      {Doc("uds", {{"socket_path", p101}}), "socket path maxLength is 100"},
      {Doc("unixgram", {{"remote_path", ""}, {"local_path", "/l"}}), "unixgram path can't be zero length"},
      {Doc("unixgram", {{"remote_path", "/r"}, {"local_path", ""}}), "unixgram path can't be zero length"},
      {Doc("unixgram", {{"remote_path", p108}, {"local_path", p108}}), std::nullopt},
      {Doc("unixgram", {{"remote_path", p109}, {"local_path", "/l"}}), "unixgram path maxLength is 108"},
      {Doc("unixgram", {{"remote_path", "/r"}, {"local_path", p109}}), "unixgram path maxLength is 108"},
  };
  auto fabric = testing::MakeFabric(false);
  for (const auto& c : cases) {
    PortResult r = fabric->getPortHandler(c.doc, "x");
    ASSERT_TRUE(r.port);
    EXPECT_EQ(r.port->validate(), c.want) << c.doc.config.dump();
  }
  // One socket path serves one port.
  json uds = {{"driver", "uds"}, {"config", {{"socket_path", "/tmp/one.sock"}}}};
  json doc = {{"name", "u"}, {"left", uds}, {"right", uds}};
  Reply r = CreateLink(*fabric, doc.dump());
  EXPECT_EQ(r.status, 406);
  EXPECT_NE((*r.body)["text"].get<std::string>().find("Link data not unique"), std::string::npos);
  fabric->Exit();
}

// The socket file a unixgram port binds goes when its link stops and at the fabric's orderly
// exit; a file that took its name meanwhile is someone else's and stays.
TEST_F(SocketPortsTest, UnixgramSocketFilesGoWithTheirLinks) {
  auto fabric = testing::MakeFabric();
  constexpr int kLinks = 15;
  std::vector<std::string> ids, files;
  for (int i = 0; i < kLinks; ++i) {
    const std::string n = std::to_string(i);
    files.push_back(dir_ + "/c" + n + ".sock");
    json doc = {{"name", "g" + n},
                {"left", {{"driver", "unixgram"}, {"config", {{"remote_path", dir_ + "/s" + n + ".sock"}, {"local_path", files.back()}}}}},
                {"right", testing::EthernetPort("e" + n)}};
    Reply created = CreateLink(*fabric, doc.dump());
    ASSERT_EQ(created.status, 201) << created.body->dump();
    ids.push_back((*created.body)["id"]);
    ASSERT_EQ(StartLink(*fabric, ids.back()).status, 200);
    ASSERT_TRUE(fs::exists(files.back()));
  }
  // A stop removes it, a start binds it again.
  ASSERT_EQ(StopLink(*fabric, ids[0]).status, 200);
  EXPECT_FALSE(fs::exists(files[0]));
  ASSERT_EQ(StartLink(*fabric, ids[0]).status, 200);
  EXPECT_TRUE(fs::exists(files[0]));
  // Another socket took the name of link 1's file.
  fs::remove(files[1]);
  const int other = BindUnix(SOCK_DGRAM, files[1]);
  ASSERT_GE(other, 0);
  fabric->Exit();
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(fs::exists(files[i]), i == 1) << files[i];
  ::close(other);
}

TEST_F(UnixgramPeerTest, WritesWaitSilentlyForTheNodeAndFollowItsRestart) {
  ASSERT_EQ(port_->setup(""), std::nullopt);
  pkg::kit::log::Capture cap;
  WriteResult w = write("early");
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, std::nullopt);
  EXPECT_TRUE(cap.lines().empty());
  node_ = BindUnix(SOCK_DGRAM, remote_);
  EXPECT_EQ(write("first").n, 5u);
  EXPECT_EQ(nodeRecv(), "first");
  // The node restarts: its socket file is removed and bound anew.
  ::close(node_);
  fs::remove(remote_);
  node_ = BindUnix(SOCK_DGRAM, remote_);
  EXPECT_EQ(write("again").n, 5u);
  EXPECT_EQ(nodeRecv(), "again");
  EXPECT_TRUE(cap.lines().empty());
  // The node's datagrams arrive whole beyond the old 12288-byte cut.
  const std::string big(12289, 'q');
  sockaddr_un to = UnixAddr(local_);
  ASSERT_EQ(::sendto(node_, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 12289);
  FrameBatch batch(4);
  ASSERT_EQ(port_->readBatch(batch), std::nullopt);
  ASSERT_EQ(batch.count, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(batch.frame(0)), batch.len[0]), big);
}

// A batch goes out in one call where it can: the frames keep their order through the node's
// short queue (10 datagrams by default) while the write waits for room, the connect and
// reconnect rules hold per frame, and a write nobody drains gives up once the stop descriptor
// is readable.
TEST_F(UnixgramPeerTest, BatchWritesKeepOrderWaitForRoomAndFollowARestart) {
  ASSERT_EQ(port_->setup(""), std::nullopt);
  pkg::kit::log::Capture cap;
  FrameBatch batch(64);
  auto fill = [&batch](std::size_t n, char tag) {
    batch.reset(n);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string f = tag + std::to_string(i);
      std::memcpy(batch.slot(i), f.data(), f.size());
      batch.len[i] = static_cast<std::uint32_t>(f.size());
      want.push_back(f);
    }
    return want;
  };
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);

  fill(3, 'e');
  port_->writeBatch(batch, stop);  // the node is not bound yet: lost without a word
  EXPECT_TRUE(cap.lines().empty());

  node_ = BindUnix(SOCK_DGRAM, remote_);
  std::vector<std::string> want = fill(64, 'a');
  batch.dropped[5] = 1;  // refused by the source
  batch.len[6] = 0;      // nothing to send
  want.erase(want.begin() + 5, want.begin() + 7);
  std::vector<std::string> got;
  std::thread reader([&] {
    for (std::size_t i = 0; i < want.size(); ++i) got.push_back(nodeRecv());
  });
  port_->writeBatch(batch, stop);
  reader.join();
  EXPECT_EQ(got, want);

  // The node restarts: the first frame is refused once, the port reconnects and resends it.
  ::close(node_);
  fs::remove(remote_);
  node_ = BindUnix(SOCK_DGRAM, remote_);
  want = fill(3, 'r');
  port_->writeBatch(batch, stop);
  got.clear();
  for (std::size_t i = 0; i < want.size(); ++i) got.push_back(nodeRecv());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(cap.lines().empty());

  // Nobody reads: what the queue took arrives in order, the rest is lost when the wait ends.
  want = fill(64, 's');
  std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  port_->writeBatch(batch, stop);
  got.clear();
  for (std::string f = nodeRecv(); f != "<nothing>"; f = nodeRecv()) got.push_back(f);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(got.size())));
  ::close(stop);
}

}  // namespace
}  // namespace pkg::fabric
