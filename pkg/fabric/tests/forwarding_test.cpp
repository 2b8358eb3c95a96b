// Forwarding of running links: order, counters, drops, captures, read errors, the condition path.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/fabric/api.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {
namespace {

using nlohmann::json;
using testing::Eventually;
using testing::EthernetPort;
using testing::MemoryPort;
using testing::UdpPortDoc;
using testing::UdpSocket;

class FabricForwardingTest : public ::testing::Test {
 protected:
  std::unique_ptr<Fabric> fabric = testing::MakeFabric();

  std::shared_ptr<FabricLink> startLink(json left, json right) {
    json doc = {{"name", "f"}, {"left", std::move(left)}, {"right", std::move(right)}};
    Reply r = CreateLink(*fabric, doc.dump());
    EXPECT_EQ(r.status, 201) << r.body->dump();
    std::string id = (*r.body)["id"];
    Reply s = StartLink(*fabric, id);
    EXPECT_EQ(s.status, 200) << s.body->dump();
    return fabric->findLink(id);
  }
  void TearDown() override {
    if (fabric) fabric->Exit();
  }
};

TEST_F(FabricForwardingTest, UdpLinkCarriesFramesInOrderBothWays) {
  UdpSocket a, b;
  int ra = testing::FreeUdpPort(), rb = testing::FreeUdpPort();
  auto link = startLink(UdpPortDoc(a.port, "127.0.0.1", ra), UdpPortDoc(b.port, "127.0.0.1", rb));
  const int kFrames = 500;
  for (int i = 0; i < kFrames; ++i) a.sendTo(ra, "frame-" + std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'x'));
  std::int64_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    std::string want = "frame-" + std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'x');
    ASSERT_EQ(b.recv(), want) << i;
    bytes += static_cast<std::int64_t>(want.size());
  }
  b.sendTo(rb, "back");
  EXPECT_EQ(a.recv(), "back");
  EXPECT_EQ(link->stats().readpackets.load(), kFrames);
  EXPECT_EQ(link->stats().readbytes.load(), bytes);
  EXPECT_EQ(link->stats().writepackets.load(), 1);
  EXPECT_EQ(link->stats().writebytes.load(), 4);
  EXPECT_EQ(link->stats().drops.load(), 0);
}

TEST_F(FabricForwardingTest, ForeignDatagramIsDroppedAndCounted) {
  UdpSocket a, b;
  UdpSocket stranger("127.0.0.2");
  ASSERT_NE(stranger.port, 0);
  int ra = testing::FreeUdpPort(), rb = testing::FreeUdpPort();
  auto link = startLink(UdpPortDoc(a.port, "127.0.0.1", ra), UdpPortDoc(b.port, "127.0.0.1", rb));
  pkg::kit::log::Capture logs;
  ASSERT_TRUE(stranger.sendTo(ra, "evil"));
  ASSERT_TRUE(Eventually([&] { return link->stats().drops.load() == 1; }));
  EXPECT_TRUE(logs.contains("packet dropped"));
  // The peer's address decides, not its source port: another socket on 127.0.0.1 is accepted.
  UdpSocket other;
  other.sendTo(ra, "good");
  EXPECT_EQ(b.recv(), "good");
  EXPECT_EQ(link->stats().readpackets.load(), 1);
  EXPECT_EQ(link->stats().readbytes.load(), 4);
}

// Any sender that reaches a udp port can send as fast as it likes: the per-datagram lines are
// written once per second at most, with a count of those held back.
TEST_F(FabricForwardingTest, DropFloodWritesABoundedNumberOfLines) {
  UdpSocket a, b;
  UdpSocket stranger("127.0.0.2");
  ASSERT_NE(stranger.port, 0);
  int ra = testing::FreeUdpPort(), rb = testing::FreeUdpPort();
  auto link = startLink(UdpPortDoc(a.port, "127.0.0.1", ra), UdpPortDoc(b.port, "127.0.0.1", rb));
  pkg::kit::log::SetVerbosity(3);  // the foreign-datagram line too
  pkg::kit::log::Capture logs;
  const auto begin = std::chrono::steady_clock::now();
  const int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) {
    (void)stranger.sendTo(ra, "evil");
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the reader keep up
  }
  // Wait until the drop count settles (the kernel may itself lose some of the flood).
  std::int64_t seen = -1;
  ASSERT_TRUE(Eventually([&] {
    std::int64_t now = link->stats().drops.load();
    bool settled = now == seen && now > 0;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return settled;
  }, std::chrono::seconds(20)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  const std::int64_t drops = link->stats().drops.load();
  EXPECT_GT(drops, kFlood / 10);
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : logs.lines()) n += l.text.find(text) != std::string::npos;
    return n;
  };
  // One line per one-second window, plus the first.
  const auto bound = static_cast<std::size_t>(seconds + 2);
  EXPECT_GE(count("packet dropped"), 1u);
  EXPECT_LE(count("packet dropped"), bound);
  EXPECT_GE(count("DROP, expected 127.0.0.1, got 127.0.0.2:"), 1u);
  EXPECT_LE(count("DROP, expected 127.0.0.1"), bound);
  EXPECT_LT(logs.lines().size(), 4 * bound);

  // Stopping writes what was held back, so every drop is accounted for in the log.
  ASSERT_EQ(StopLink(*fabric, link->id()).status, 200);
  std::int64_t logged = 0;
  for (const auto& l : logs.lines()) {
    if (l.text.rfind("packet dropped", 0) != 0) continue;
    // A written line stands for itself and those it held back; the closing one only for those.
    if (l.text.rfind("packet dropped until the link stopped", 0) != 0) ++logged;
    auto more = l.text.find(" more)");
    if (more != std::string::npos) logged += std::stoll(l.text.substr(l.text.rfind('(', more) + 1));
  }
  EXPECT_EQ(logged, drops);
  pkg::kit::log::SetVerbosity(0);
}

// Records frames and checks that the destination has not seen them yet.
class RecordingConsumer : public CaptureConsumer {
 public:
  explicit RecordingConsumer(int destinationPeer) : peer_(destinationPeer) {}
  bool write(std::span<const std::uint8_t> frame) override {
    pollfd p{peer_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) beforeDestination = false;
    std::lock_guard lk(mu);
    frames.emplace_back(frame.begin(), frame.end());
    return true;
  }
  void close() override { closed = true; }
  std::mutex mu;
  std::vector<std::string> frames;
  std::atomic<bool> beforeDestination{true};
  std::atomic<bool> closed{false};

 private:
  int peer_;
};

TEST_F(FabricForwardingTest, CapturesTakeEachFrameBeforeTheDestination) {
  auto link = startLink(EthernetPort("e1"), EthernetPort("e2"));
  auto* left = static_cast<MemoryPort*>(link->left());
  auto* right = static_cast<MemoryPort*>(link->right());
  auto c1 = std::make_shared<RecordingConsumer>(right->peer());
  auto c2 = std::make_shared<RecordingConsumer>(right->peer());
  link->addConsumer(c1);
  link->addConsumer(c2);
  std::string frame(100, 'q');
  ASSERT_EQ(::send(left->peer(), frame.data(), frame.size(), 0), 100);
  char buf[200];
  pollfd p{right->peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(right->peer(), buf, sizeof buf, 0), 100);
  EXPECT_EQ(link->stats().readpackets.load(), 1);
  EXPECT_EQ(link->stats().readbytes.load(), 100);
  for (auto* c : {c1.get(), c2.get()}) {
    std::lock_guard lk(c->mu);
    ASSERT_EQ(c->frames.size(), 1u);
    EXPECT_EQ(c->frames[0], frame);
    EXPECT_TRUE(c->beforeDestination.load());
  }
  auto modified = link->modified();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    std::lock_guard lk(fabric->mu());
    link->stop();
  }
  EXPECT_TRUE(c1->closed && c2->closed);
  EXPECT_EQ(link->consumerCount(), 0u);
  EXPECT_FALSE(left->isSetUp());
  EXPECT_FALSE(right->isSetUp());
  EXPECT_NE(link->modified(), modified);
}

TEST_F(FabricForwardingTest, ReadErrorEndsOneDirectionUntilRestart) {
  auto link = startLink(EthernetPort("e1"), EthernetPort("e2"));
  auto* left = static_cast<MemoryPort*>(link->left());
  auto* right = static_cast<MemoryPort*>(link->right());
  pkg::kit::log::Capture logs;
  // The node behind the left port goes away for good.
  ::shutdown(left->peer(), SHUT_WR);
  ASSERT_TRUE(Eventually([&] { return logs.contains("forwarding left to right ended on read error: end of file"); }));
  bool atError = false;
  for (auto& l : logs.lines()) atError |= l.severity == pkg::kit::log::Severity::kError && l.text.find("ended on read error") != std::string::npos;
  EXPECT_TRUE(atError);
  EXPECT_TRUE(link->running());
  // The other direction still carries frames.
  ASSERT_EQ(::send(right->peer(), "rl", 2, 0), 2);
  char buf[16];
  pollfd p{left->peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(left->peer(), buf, sizeof buf, 0), 2);
  // Stop and start restore both directions.
  EXPECT_EQ(StopLink(*fabric, link->id()).status, 200);
  EXPECT_EQ(StartLink(*fabric, link->id()).status, 200);
  ASSERT_EQ(::send(left->peer(), "lr", 2, 0), 2);
  pollfd q{right->peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 2000), 1);
  EXPECT_EQ(::recv(right->peer(), buf, sizeof buf, 0), 2);
}

TEST_F(FabricForwardingTest, LongFrameArrivesCutAndPortsWithoutPollAreRead) {
  auto link = startLink(EthernetPort("e1"), EthernetPort("e2"));
  auto* left = static_cast<MemoryPort*>(link->left());
  auto* right = static_cast<MemoryPort*>(link->right());
  int size = 1 << 20;
  ::setsockopt(left->peer(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string big(70000, 'b');
  ASSERT_EQ(::send(left->peer(), big.data(), big.size(), 0), 70000);
  std::vector<char> buf(80000);
  pollfd p{right->peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(right->peer(), buf.data(), buf.size(), 0), static_cast<ssize_t>(kMaxFrame));

  // A driver without a pollable descriptor is read with its own bounded wait.
  ASSERT_EQ(StopLink(*fabric, link->id()).status, 200);
  left->usePoll = right->usePoll = false;
  ASSERT_EQ(StartLink(*fabric, link->id()).status, 200);
  ASSERT_EQ(::send(left->peer(), "slow", 4, 0), 4);
  pollfd q{right->peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 2000), 1);
  EXPECT_EQ(::recv(right->peer(), buf.data(), buf.size(), 0), 4);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(StopLink(*fabric, link->id()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// A condition pair stand-in: two datagram socket pairs crossing like the two ends of a veth
// pair (what is sent on one end comes out of the other).
class PairCondition : public LinkCondition {
 public:
  PairCondition() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv);
    fds_[0] = sv[0];
    fds_[1] = sv[1];
  }
  ~PairCondition() override { remove(); }
  int rawFd(int end) const override { return fds_[end]; }
  nlohmann::ordered_json toJson() const override { return {{"latency", 0}}; }
  void remove() override {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    removed = true;
  }
  std::atomic<bool> removed{false};

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(FabricForwardingTest, ConditionPathMarksFramesAndSkipsHostTraffic) {
  json doc = {{"name", "c"}, {"left", EthernetPort("e1")}, {"right", EthernetPort("e2")}};
  Reply r = CreateLink(*fabric, doc.dump());
  auto link = fabric->findLink((*r.body)["id"]);
  auto tc = std::make_shared<PairCondition>();
  link->setCondition(tc);
  ASSERT_EQ(StartLink(*fabric, link->id()).status, 200);
  auto* left = static_cast<MemoryPort*>(link->left());
  auto* right = static_cast<MemoryPort*>(link->right());

  // Host traffic on the pair (no marker) comes out of end 0 and must not reach the right port.
  std::string host(60, 'h');
  ASSERT_EQ(::send(tc->rawFd(1), host.data(), host.size(), 0), 60);
  ASSERT_EQ(::send(left->peer(), "through the pair", 16, 0), 16);
  char buf[100];
  pollfd p{right->peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(right->peer(), buf, sizeof buf, 0))), "through the pair");
  ASSERT_EQ(::send(right->peer(), "back", 4, 0), 4);
  pollfd q{left->peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 2000), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(left->peer(), buf, sizeof buf, 0))), "back");
  EXPECT_EQ(link->stats().readpackets.load(), 1);
  EXPECT_EQ(link->stats().readbytes.load(), 16);  // the marker is not counted
  EXPECT_EQ(link->stats().writepackets.load(), 1);
  pollfd none{right->peer(), POLLIN, 0};
  EXPECT_EQ(::poll(&none, 1, 100), 0);

  ASSERT_EQ(StopLink(*fabric, link->id()).status, 200);
  EXPECT_TRUE(tc->removed);
  EXPECT_FALSE(link->condition());
}

}  // namespace
}  // namespace pkg::fabric
