// Forwarding on the shared workers: fairness between links, threads and wake-ups that do not
// grow with the number of links, and the sources no worker can wait on.
#include <dirent.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/fabric/api.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/fabric/worker_pool.h"

namespace pkg::fabric {
namespace {

using nlohmann::json;
using testing::Eventually;
using testing::UdpPortDoc;
using testing::UdpSocket;

std::size_t ThreadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A UDP link between two test sockets: frames sent by src to `in` come out at dst.
struct UdpLinkEnds {
  UdpSocket src, dst;
  int in = testing::FreeUdpPort(), out = testing::FreeUdpPort();
  std::string id;
};

std::string StartUdpLink(Fabric& fabric, UdpLinkEnds& e) {
  json doc = {{"name", "pool"},
              {"left", UdpPortDoc(e.src.port, "127.0.0.1", e.in)},
              {"right", UdpPortDoc(e.dst.port, "127.0.0.1", e.out)}};
  Reply r = CreateLink(fabric, doc.dump());
  EXPECT_EQ(r.status, 201) << r.body->dump();
  e.id = (*r.body)["id"];
  Reply s = StartLink(fabric, e.id);
  EXPECT_EQ(s.status, 200) << s.body->dump();
  return e.id;
}

// A daemon confined to a few CPUs starts as many workers as it may use, not one per online CPU.
// The mask is set on a thread of the test's own, which the pool reads as the process would.
TEST(FabricWorkerPoolTest, DefaultSizeFollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(WorkerPool().size(), cpus.size());
  for (std::size_t allowed : {std::size_t{1}, std::size_t{2}}) {
    if (allowed > cpus.size()) continue;
    unsigned seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
      ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
      seen = WorkerPool().size();
    }).join();
    EXPECT_EQ(seen, allowed);
  }
  EXPECT_EQ(WorkerPool(3).size(), 3u);
}

// One worker carries both links, so the flood competes with the paced link for every turn.
TEST(FabricWorkerPoolTest, FloodedLinkDoesNotCostThePacedLinkAFrame) {
  auto fabric = testing::MakeFabric(false, 1);
  UdpLinkEnds flood, paced;
  StartUdpLink(*fabric, flood);
  StartUdpLink(*fabric, paced);
  ASSERT_EQ(fabric->workers().load(), std::vector<std::size_t>{4});

  std::atomic<bool> stop{false};
  auto flooder = [&] {
    // Batched sends from two threads, about as fast as the worker relays: the flood's source
    // is hardly ever empty.
    char frame[64] = {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(flood.in));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iovec iov{frame, sizeof frame};
    std::vector<mmsghdr> msgs(64);
    for (auto& m : msgs) {
      m.msg_hdr = msghdr{};
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = sizeof to;
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      (void)::sendmmsg(flood.src.fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
    }
  };
  std::thread flooders[2] = {std::thread(flooder), std::thread(flooder)};
  // The flood is under way before the paced frames start.
  ASSERT_TRUE(Eventually([&] { return fabric->findLink(flood.id)->stats().readpackets.load() > 1000; }));
  const int kPaced = 1000;
  std::thread pacer([&] {
    for (int i = 0; i < kPaced; ++i) {
      (void)paced.src.sendTo(paced.in, "paced-" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  int got = 0;
  for (; got < kPaced; ++got) {
    std::string f = paced.dst.recv(3000);
    if (f != "paced-" + std::to_string(got)) {
      ADD_FAILURE() << "frame " << got << " was '" << f << "'";
      break;
    }
  }
  const std::int64_t floodFrames = fabric->findLink(flood.id)->stats().readpackets.load();
  stop = true;
  pacer.join();
  for (auto& t : flooders) t.join();
  EXPECT_EQ(got, kPaced);
  auto p = fabric->findLink(paced.id);
  EXPECT_EQ(p->stats().readpackets.load(), kPaced);
  EXPECT_EQ(p->stats().drops.load(), 0);
  // The worker was kept busy by the flood the whole time.
  EXPECT_GT(floodFrames, 10 * kPaced);
  fabric->Exit();
}

TEST(FabricWorkerPoolTest, ManyLinksShareTheWorkersAndIdleLinksWakeNoOne) {
  auto fabric = testing::MakeFabric(false, 2);
  const std::size_t before = ThreadCount();
  constexpr int kLinks = 40;
  std::vector<std::unique_ptr<UdpLinkEnds>> links;
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(std::make_unique<UdpLinkEnds>());
    StartUdpLink(*fabric, *links.back());
    // A link's two directions go to two workers.
    if (i == 0) {
      EXPECT_EQ(fabric->workers().load(), (std::vector<std::size_t>{1, 1}));
    }
  }
  EXPECT_LE(ThreadCount(), before + 2);
  EXPECT_EQ(fabric->workers().load(), (std::vector<std::size_t>{kLinks, kLinks}));

  // Idle links cost no wake-up.
  const std::uint64_t idle = fabric->workers().wakeups();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fabric->workers().wakeups(), idle);

  // Frames of every link arrive in their order, each link's at its own destination.
  constexpr int kFrames = 30;
  for (int f = 0; f < kFrames; ++f) {
    for (int i = 0; i < kLinks; ++i) links[static_cast<std::size_t>(i)]->src.sendTo(links[static_cast<std::size_t>(i)]->in, fmt::format("{}:{}", i, f));
  }
  for (int i = 0; i < kLinks; ++i) {
    for (int f = 0; f < kFrames; ++f) ASSERT_EQ(links[static_cast<std::size_t>(i)]->dst.recv(), fmt::format("{}:{}", i, f));
  }

  // Stopping half leaves the other half carrying, on the same workers.
  for (int i = 0; i < kLinks; i += 2) ASSERT_EQ(StopLink(*fabric, links[static_cast<std::size_t>(i)]->id).status, 200);
  const auto load = fabric->workers().load();
  EXPECT_EQ(load[0] + load[1], static_cast<std::size_t>(kLinks));
  for (int i = 1; i < kLinks; i += 2) {
    auto& l = *links[static_cast<std::size_t>(i)];
    l.src.sendTo(l.in, "after");
    EXPECT_EQ(l.dst.recv(), "after") << i;
  }
  auto& stopped = *links[0];
  stopped.src.sendTo(stopped.in, "lost");
  EXPECT_EQ(stopped.dst.recv(200), "");
  fabric->Exit();
  EXPECT_EQ(fabric->workers().load(), (std::vector<std::size_t>{0, 0}));
}

// Datagrams sent by the test and counted by a flow's step.
struct CountingSource {
  int fds[2] = {-1, -1};
  std::atomic<int> frames{0};
  CountingSource() { ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds); }
  ~CountingSource() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void send() const { (void)::send(fds[1], "x", 1, 0); }
  // Reads what waits, up to one batch.
  Error drain(FrameBatch& batch) {
    for (std::size_t i = 0; i < batch.slots(); ++i) {
      if (::recv(fds[0], batch.slot(i), batch.capacity(), MSG_DONTWAIT) < 0) break;
      frames.fetch_add(1);
    }
    return std::nullopt;
  }
};

// A destination without room holds its worker for at most the write bound per turn; the other
// sources of that worker are served in between.
TEST(FabricWorkerPoolTest, WriteWaitingForRoomIsBoundedPerTurn) {
  WorkerPool pool(1);
  CountingSource stuck, paced;
  stuck.send();  // stays readable: the step never reads it
  std::atomic<int> stuckTurns{0};
  std::vector<Flow> flows(2);
  flows[0].fd = stuck.fds[0];
  flows[0].step = [&](FrameBatch&, WriteWait& wait) -> Error {
    // What a driver does while the destination has no room: wait until told to give up.
    pollfd p{wait.arm(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
    stuckTurns.fetch_add(1);
    return std::nullopt;
  };
  flows[1].fd = paced.fds[0];
  flows[1].step = [&](FrameBatch& b, WriteWait&) { return paced.drain(b); };
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FlowGroup group(stopFd, std::move(flows));
  ASSERT_FALSE(pool.attach(group));
  EXPECT_EQ(group.ownThreads(), 0u);
  const int kPaced = 100;
  for (int i = 0; i < kPaced; ++i) {
    paced.send();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(Eventually([&] { return paced.frames.load() == kPaced; }));
  // An unbounded wait would give one turn in the 100+ ms above (its poll holds 2 s); how many
  // more a loaded machine manages is not the point.
  EXPECT_GE(stuckTurns.load(), 2);
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t one = 1;
  ASSERT_EQ(::write(stopFd, &one, sizeof one), 8);
  pool.detach(group);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  ::close(stopFd);
}

// A source without a pollable descriptor, and one the worker's set refuses, are read on threads
// of their own; a source that fails ends alone and is reported once.
TEST(FabricWorkerPoolTest, SourcesNoWorkerWaitsOnGetTheirOwnThread) {
  WorkerPool pool(2);
  CountingSource shared, selfTimed, failing;
  std::vector<Flow> flows(4);
  flows[0].fd = shared.fds[0];
  flows[0].step = [&](FrameBatch& b, WriteWait&) { return shared.drain(b); };
  flows[1].fd = shared.fds[0];  // already in the worker's set: refused there
  flows[1].step = flows[0].step;
  flows[2].fd = -1;  // bounds its own wait, like readPacket
  flows[2].step = [&](FrameBatch& b, WriteWait&) -> Error {
    pollfd p{selfTimed.fds[0], POLLIN, 0};
    (void)::poll(&p, 1, 50);
    return selfTimed.drain(b);
  };
  std::atomic<int> endings{0};
  flows[3].fd = failing.fds[0];
  flows[3].step = [](FrameBatch&, WriteWait&) -> Error { return std::string("gone"); };
  flows[3].ended = [&](const std::string& err) {
    EXPECT_EQ(err, "gone");
    endings.fetch_add(1);
  };
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const std::size_t before = ThreadCount();
  FlowGroup group(stopFd, std::move(flows));
  ASSERT_FALSE(pool.attach(group));
  EXPECT_EQ(group.ownThreads(), 2u);
  EXPECT_EQ(ThreadCount(), before + 2 + pool.size());
  failing.send();
  for (int i = 0; i < 50; ++i) {
    shared.send();
    selfTimed.send();
  }
  failing.send();
  // The failing flow sits on a worker of its own choosing, so its end may come after the others'
  // frames: wait for all three, and count the endings once nothing can run any more.
  EXPECT_TRUE(Eventually([&] {
    return shared.frames.load() == 50 && selfTimed.frames.load() == 50 && endings.load() > 0;
  }));
  std::uint64_t one = 1;
  ASSERT_EQ(::write(stopFd, &one, sizeof one), 8);
  pool.detach(group);
  EXPECT_EQ(endings.load(), 1);
  EXPECT_EQ(group.ownThreads(), 0u);
  EXPECT_EQ(ThreadCount(), before + pool.size());
  ::close(stopFd);
}

}  // namespace
}  // namespace pkg::fabric
