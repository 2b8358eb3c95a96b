// Two fabrics in two network namespaces joined by a veth pair, each with its remote mux on the
// same port: links cross between them, and the packet loop's drops leave the other links alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fabric/api.h"
#include "pkg/fabric/mux_port.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/kit/log.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace pkg::fabric {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tests::support;

constexpr int kMuxPort = 18080;
constexpr char kMuxLink[] = "5f0c6e2a-7d41-4c55-9a0e-3b8f2d1c4e6a";

BindInfo MuxBindInfo(const std::string& remote) {
  BindInfo bi = testing::LoopbackBindInfo();
  bi.Port = kMuxPort;
  bi.RemoteBindAddress = remote;
  bi.RemoteBindZone = "";
  return bi;
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("two fabrics need two network namespaces");
    const std::string pid = std::to_string(::getpid());
    a_ = std::make_unique<ts::TestNetns>("fbma" + pid);
    b_ = std::make_unique<ts::TestNetns>("fbmb" + pid, false);
    ASSERT_TRUE(a_->ok() && b_->ok());
    veth_ = std::make_unique<ts::Veth>("mxa", "", "mxb", b_->name());
    ASSERT_TRUE(veth_->ok());
    ASSERT_TRUE(ts::Sh("ip addr add 10.80.0.1/24 dev mxa"));
    ASSERT_TRUE(b_->Exec("ip addr add 10.80.0.2/24 dev mxb && ip addr add 10.80.0.3/24 dev mxb"));
    bFd_ = ::open(("/run/netns/" + b_->name()).c_str(), O_RDONLY | O_CLOEXEC);
    aFd_ = ::open(("/run/netns/" + a_->name()).c_str(), O_RDONLY | O_CLOEXEC);
    muxA_ = std::make_unique<UdpRemoteMux>(MuxBindInfo("10.80.0.1"));
    ASSERT_EQ(muxA_->Start(), std::nullopt);
    Error err;
    fabA_ = Fabric::NewFabric(MuxBindInfo("10.80.0.1"), muxA_.get(), err);
    InB([&] {
      muxB_ = std::make_unique<UdpRemoteMux>(MuxBindInfo("10.80.0.2"));
      ASSERT_EQ(muxB_->Start(), std::nullopt);
      fabB_ = Fabric::NewFabric(MuxBindInfo("10.80.0.2"), muxB_.get(), err);
    });
    ASSERT_TRUE(fabA_ && fabB_);
  }
  void TearDown() override {
    if (fabA_) fabA_->Exit();
    if (fabB_) fabB_->Exit();
    if (muxA_) muxA_->Stop();
    if (muxB_) muxB_->Stop();
    if (aFd_ >= 0) ::close(aFd_);
    if (bFd_ >= 0) ::close(bFd_);
  }
  // Runs fn with the calling thread in namespace b (sockets made there belong to b).
  void InB(const std::function<void()>& fn) {
    ASSERT_EQ(::setns(bFd_, CLONE_NEWNET), 0);
    fn();
    ASSERT_EQ(::setns(aFd_, CLONE_NEWNET), 0);
  }
  // The link's half on one fabric: a UDP port towards the node, a mux port towards the other.
  void startHalf(Fabric& f, const std::string& id, const testing::UdpSocket& node, const std::string& dest) {
    json doc = {{"id", id},
                {"name", "m"},
                {"left", testing::UdpPortDoc(node.port, "127.0.0.1", rport_[&f] = testing::FreeUdpPort())},
                {"right", {{"driver", "mux"}, {"config", {{"destination", dest}}}}}};
    Reply c = CreateLink(f, doc.dump());
    ASSERT_EQ(c.status, 201) << c.body->dump();
    Reply s = StartLink(f, id);
    ASSERT_EQ(s.status, 200) << s.body->dump();
  }
  static void SendRaw(const std::string& from, const std::string& to, const std::string& payload) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons(kMuxPort);
    inet_pton(AF_INET, to.c_str(), &t.sin_addr);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&t), sizeof t);
    ::close(fd);
  }
  static std::string UuidRaw(const std::string& text) { return pkg::kit::Uuid::Parse(text)->Raw(); }

  std::unique_ptr<ts::TestNetns> a_, b_;
  std::unique_ptr<ts::Veth> veth_;
  int aFd_ = -1, bFd_ = -1;
  std::unique_ptr<UdpRemoteMux> muxA_, muxB_;
  std::unique_ptr<Fabric> fabA_, fabB_;
  std::map<Fabric*, int> rport_;
};

TEST_F(MuxTest, FramesCrossWholeBetweenTheFabrics) {
  testing::UdpSocket nodeA;
  std::unique_ptr<testing::UdpSocket> nodeB;
  startHalf(*fabA_, kMuxLink, nodeA, "10.80.0.2");
  InB([&] {
    nodeB = std::make_unique<testing::UdpSocket>();
    startHalf(*fabB_, kMuxLink, *nodeB, "10.80.0.1");
  });
  // 16369 bytes passed the old 16384-byte receive cut; 65491 is the most an IPv4 datagram
  // carries behind the 16-byte UUID.
  for (std::size_t size : {std::size_t{60}, std::size_t{16368}, std::size_t{16369}, std::size_t{65491}}) {
    const std::string frame(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(nodeA.sendTo(rport_[fabA_.get()], frame)) << size;
    EXPECT_TRUE(nodeB->recv(3000) == frame) << size;
  }
  // And back.
  ASSERT_TRUE(nodeB->sendTo(rport_[fabB_.get()], "reply"));
  EXPECT_EQ(nodeA.recv(3000), "reply");
}

TEST_F(MuxTest, PacketLoopDropsStrangersAndShortDatagramsWhileLinksCarryOn) {
  testing::UdpSocket nodeA;
  std::unique_ptr<testing::UdpSocket> nodeB;
  startHalf(*fabA_, kMuxLink, nodeA, "10.80.0.2");
  InB([&] {
    nodeB = std::make_unique<testing::UdpSocket>();
    startHalf(*fabB_, kMuxLink, *nodeB, "10.80.0.1");
  });
  pkg::kit::log::Capture cap;
  // Into fabric B: 15 bytes, an unknown link, and the known link from the wrong address.
  SendRaw("10.80.0.1", "10.80.0.2", std::string(15, 'x'));
  SendRaw("10.80.0.1", "10.80.0.2", UuidRaw("00000000-0000-4000-8000-000000000001") + "frame");
  InB([&] { SendRaw("10.80.0.3", "10.80.0.2", UuidRaw(kMuxLink) + "stranger"); });
  ASSERT_TRUE(nodeA.sendTo(rport_[fabA_.get()], "still here"));
  EXPECT_EQ(nodeB->recv(3000), "still here");
  EXPECT_TRUE(testing::Eventually([&] { return cap.contains("short frame 15/10.80.0.1:"); }));
  EXPECT_TRUE(cap.contains("mux 00000000-0000-4000-8000-000000000001 not found, from 10.80.0.1:"));
  EXPECT_TRUE(cap.contains(std::string("mux ") + kMuxLink + " blocked from unexpected 10.80.0.3:"));
  EXPECT_EQ(nodeB->recv(300), "");  // none of the three reached the node
  // RemoveMux of a link without an entry.
  EXPECT_EQ(muxB_->RemoveMux(*pkg::kit::Uuid::Parse("00000000-0000-4000-8000-000000000002")),
            "mux 00000000-0000-4000-8000-000000000002 not found");
}

TEST_F(MuxTest, SixteenBytesDeliverAnEmptyFrameAndStoppingMidStreamIsSafe) {
  const std::string id = "7a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  PortDocument doc;
  doc.driver = "mux";
  doc.config["destination"] = "10.80.0.1";
  BindInfo bi = MuxBindInfo("10.80.0.2");
  MuxPort port(doc, &bi, muxB_.get(), id);
  std::string seed = id;
  seed[8] = 'r';
  ASSERT_EQ(port.setup(seed), std::nullopt);
  SendRaw("10.80.0.1", "10.80.0.2", UuidRaw(id));
  FrameBatch batch(4);
  ASSERT_TRUE(testing::Eventually([&] {
    EXPECT_EQ(port.readBatch(batch), std::nullopt);
    return batch.count == 1;
  }));
  EXPECT_EQ(batch.len[0], 0u);
  port.close();
  std::uint8_t buf[8];
  EXPECT_EQ(port.readPacket(buf).err, kPortNotSetUp);
  EXPECT_EQ(port.writePacket(buf).err, kPortNotSetUp);

  // A link stopped while frames stream towards it: the loop goes on, and a new start carries.
  testing::UdpSocket nodeA;
  std::unique_ptr<testing::UdpSocket> nodeB;
  startHalf(*fabA_, kMuxLink, nodeA, "10.80.0.2");
  InB([&] {
    nodeB = std::make_unique<testing::UdpSocket>();
    startHalf(*fabB_, kMuxLink, *nodeB, "10.80.0.1");
  });
  for (int i = 0; i < 2000; ++i) nodeA.sendTo(rport_[fabA_.get()], "flood " + std::to_string(i));
  InB([&] { ASSERT_EQ(StopLink(*fabB_, kMuxLink).status, 200); });
  InB([&] { ASSERT_EQ(StartLink(*fabB_, kMuxLink).status, 200); });
  while (!nodeB->recv(200).empty()) {
  }
  ASSERT_TRUE(nodeA.sendTo(rport_[fabA_.get()], "after restart"));
  // On a loaded machine flood frames can still be on their way after a quiet 200 ms; they may
  // come first, but the frame sent after the restart must arrive.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  do {
    got = nodeB->recv(3000);
  } while (got.starts_with("flood ") && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(got, "after restart");
}

// More frames than one batch holds: the port stays readable until the ring is empty, so none
// of them waits for a later datagram.
TEST_F(MuxTest, FramesBeyondOneBatchKeepThePortReadable) {
  const std::string id = "5b2e1f0a-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
  PortDocument doc;
  doc.driver = "mux";
  doc.config["destination"] = "10.80.0.1";
  BindInfo bi = MuxBindInfo("10.80.0.2");
  MuxPort port(doc, &bi, muxB_.get(), id);
  std::string seed = id;
  seed[8] = 'r';
  ASSERT_EQ(port.setup(seed), std::nullopt);
  for (int i = 0; i < 10; ++i) SendRaw("10.80.0.1", "10.80.0.2", UuidRaw(id) + "frame " + std::to_string(i));
  FrameBatch batch(4);
  std::vector<std::string> got;
  // All ten in the ring before the first read, so one wake stands for more than a batch.
  ASSERT_TRUE(testing::Eventually([&] {
    pollfd p{port.pollFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(testing::Eventually([&] {
    pollfd p{port.pollFd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    EXPECT_EQ(port.readBatch(batch), std::nullopt);
    for (std::size_t i = 0; i < batch.count; ++i) {
      got.emplace_back(reinterpret_cast<const char*>(batch.frame(i)), batch.len[i]);
    }
    return got.size() == 10;
  }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "frame " + std::to_string(i));
  port.close();
}

// A link whose reader stalls fills its own ring and loses its own frames only; the packet loop
// never waits for it, so the other links get every frame.
TEST(MuxRingTest, StalledReaderLosesOnlyItsOwnFrames) {
  UdpRemoteMux mux(MuxBindInfo("10.80.0.2"));
  sockaddr_storage peer{};
  auto* a = reinterpret_cast<sockaddr_in*>(&peer);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, "10.80.0.1", &a->sin_addr);
  const auto slow = *pkg::kit::Uuid::Parse("11111111-1111-4111-8111-111111111111");
  const auto fast = *pkg::kit::Uuid::Parse("22222222-2222-4222-8222-222222222222");
  auto slowRing = mux.AddMux(slow, peer);
  auto fastRing = mux.AddMux(fast, peer);
  std::vector<std::uint8_t> out(kMaxFrame);
  std::size_t fastGot = 0;
  const std::size_t kSent = MuxRing::kFrames + 500;
  for (std::size_t i = 0; i < kSent; ++i) {
    for (const auto* id : {&slow, &fast}) {
      std::string d = id->Raw() + std::string(100, static_cast<char>(i));
      mux.processFrame(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), peer);
    }
    while (fastRing->pop(out.data(), out.size()) >= 0) ++fastGot;
  }
  EXPECT_EQ(fastGot, kSent);
  EXPECT_EQ(mux.ringDrops(), 500u);
  std::size_t slowGot = 0;
  while (slowRing->pop(out.data(), out.size()) >= 0) ++slowGot;
  EXPECT_EQ(slowGot, MuxRing::kFrames);
  // The ring also bounds bytes: large frames fill it before the frame count does.
  const auto big = *pkg::kit::Uuid::Parse("33333333-3333-4333-8333-333333333333");
  auto bigRing = mux.AddMux(big, peer);
  const std::string frame = big.Raw() + std::string(kMuxMaxFrame, 'b');
  std::size_t accepted = 0;
  for (int i = 0; i < 100; ++i) {
    const auto before = mux.ringDrops();
    mux.processFrame(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(), peer);
    if (mux.ringDrops() == before) ++accepted;
  }
  EXPECT_LT(accepted, 100u);
  EXPECT_GE(accepted * (kMuxMaxFrame + 4), MuxRing::kBytes - 2 * kMaxFrame);
  for (std::size_t i = 0; i < accepted; ++i) {
    ASSERT_EQ(bigRing->pop(out.data(), out.size()), static_cast<long>(kMuxMaxFrame));
    ASSERT_EQ(out[0], 'b');
  }
  EXPECT_EQ(bigRing->pop(out.data(), out.size()), -1);
  // Round and round the ring: frames of changing sizes come out whole across the wrap.
  for (int i = 0; i < 300; ++i) {
    const std::size_t len = 1 + (static_cast<std::size_t>(i) * 7919) % kMuxMaxFrame;
    const std::string f = big.Raw() + std::string(len, static_cast<char>('a' + i % 26));
    mux.processFrame(reinterpret_cast<const std::uint8_t*>(f.data()), f.size(), peer);
    ASSERT_EQ(bigRing->pop(out.data(), out.size()), static_cast<long>(len)) << i;
    ASSERT_EQ(out[len - 1], static_cast<std::uint8_t>('a' + i % 26)) << i;
  }
}

}  // namespace
}  // namespace pkg::fabric
