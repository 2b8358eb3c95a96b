// Link captures: the /api/pcap operations, the capture engine's limits and filter, the bounded
// hand-off, and the capture socket as the multiplexer sees it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/fabric/api.h"
#include "pkg/fabric/capture.h"
#include "pkg/fabric/tests/test_support.h"

namespace pkg::fabric {
namespace {

using nlohmann::json;
using testing::Eventually;
using testing::EthernetPort;
using testing::MemoryPort;
namespace fs = std::filesystem;

// Drives link captures in process: a request goes to Captures, a test client connects to the
// socket named after the capture key, and frames pushed into one end of a link are then looked for
// on that socket, at the other end and in the reported state. Order matters in these tests: the
// client connects first, then the test waits until the link counts the capture as a consumer, and
// only then sends, because earlier frames would be missed. Capture states live in the fabric's
// pcapData map, which the tests read under the fabric's mutex.
constexpr char kKey[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr char kKey2[] = "11111111-2222-4333-8444-555555555555";

// A private socket directory for each test.
struct SocketDir {
  fs::path path;
  SocketDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/fab3-capture-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~SocketDir() {
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Counts the directory's direct entries; the tests use it to show that a refused request left no
  // socket file.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(path)) ++n;
    return n;
  }
};

// The multiplexer's side of one capture socket.
struct MuxEnd {
  // -1 means no socket yet, so the destructor closes nothing if connect was not called.
  int fd = -1;
  ~MuxEnd() {
    if (fd >= 0) ::close(fd);
  }
  bool connect(const std::string& path) {
    // SEQPACKET keeps message boundaries: one recv returns one captured frame, which lets the
    // tests compare sizes and contents without any framing.
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays
    // null-terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // One message, or none after the wait (nullopt also at the end of the connection).
  std::optional<std::string> next(int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    // Larger than the biggest frame sent here, 65535 bytes, so a message is not cut short by the
    // buffer.
    std::string buf(70000, '\0');
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // True when the capture closed its end.
  bool ended(int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    // A return of 0 is the end of the connection. A message still queued gives 1 and therefore
    // false, and its remaining bytes are discarded, so read the expected messages with next()
    // before calling this.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
};

// An Ethernet frame of the given type and length.
std::string Frame(std::size_t len, std::uint16_t etherType, char fill = 'x') {
  // len must be at least 14 to hold the Ethernet header. The destination becomes broadcast, the
  // source address keeps the fill byte, and the type goes in high byte first: 0x0806 is stored as
  // 08 06.
  std::string f(len, fill);
  for (int i = 0; i < 6; ++i) f[i] = '\xff';
  f[12] = static_cast<char>(etherType >> 8);
  f[13] = static_cast<char>(etherType & 0xff);
  return f;
}

// Gives each test its own fabric, socket directory and capture engine. Members are destroyed in
// reverse order, so the engine goes before the directory and the fabric it was built on.
class CaptureTest : public ::testing::Test {
 protected:
  std::unique_ptr<Fabric> fabric = testing::MakeFabric();
  SocketDir dir;
  std::unique_ptr<Captures> captures = std::make_unique<Captures>(*fabric, dir.path.string());

  std::shared_ptr<FabricLink> makeLink(bool start = true) {
    // The counter gives every port its own device name: the first link gets e1 and e2, the second
    // e3 and e4. Elements of a braced list are evaluated left to right, so the two increments are
    // well ordered.
    json doc = {{"name", "c"}, {"left", EthernetPort("e" + std::to_string(++devices_))},
                {"right", EthernetPort("e" + std::to_string(++devices_))}};
    Reply r = CreateLink(*fabric, doc.dump());
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this
    // one returns the link.
    EXPECT_EQ(r.status, 201) << r.body->dump();
    std::string id = (*r.body)["id"];
    if (start) {
      EXPECT_EQ(StartLink(*fabric, id).status, 200);
    }
    return fabric->findLink(id);
  }
  static json Request(std::int64_t maxtime, std::int64_t maxpackets, const std::string& key = kKey,
                      const std::string& filter = "") {
    return {{"bpfilter", filter}, {"maxtime", maxtime}, {"maxpackets", maxpackets}, {"link_capture_key", key}};
  }
  Reply start(const FabricLink& l, const json& req) { return captures->Start(l.id(), req.dump()); }
  std::string sockPath(const std::string& key = kKey) const { return captures->socketPath(key); }

  static void Send(const FabricLink& l, const std::string& frame, bool leftToRight = true) {
    // The cast is unchecked, so the link's ends must be MemoryPorts. The frame is written to the
    // peer of the port on the sending side, which makes that port receive it.
    auto* p = static_cast<MemoryPort*>(leftToRight ? l.left() : l.right());
    ASSERT_EQ(::send(p->peer(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  static std::string Arrived(const FabricLink& l, bool atRight = true) {
    auto* p = static_cast<MemoryPort*>(atRight ? l.right() : l.left());
    pollfd pf{p->peer(), POLLIN, 0};
    // No frame within two seconds gives an empty string, which callers treat as a frame that was
    // not forwarded.
    if (::poll(&pf, 1, 2000) <= 0) return {};
    std::string buf(70000, '\0');
    ssize_t n = ::recv(p->peer(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

  void TearDown() override {
    // Runs while all members are still alive; the fabric exits first, then the engine stops.
    fabric->Exit();
    captures->Stop();
  }

 private:
  int devices_ = 0;
};

// The key becomes part of a file name, so one spelling alone is accepted. The last malformed key
// has no dashes yet is 36 characters long like a real one, which shows that checking the length is
// not enough.
TEST(CaptureKeyForm, OnlyTheCanonicalSpellingNamesAFile) {
  struct Case {
    const char* key;
    bool ok;
  } cases[] = {
      {kKey, true},
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", false},    // upper case
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", false},  // braces
      {"0f1e2d3c4b5a497886 95a4b3c2d1e0f9", false},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1/0f9", false},    // path separator
      {"0f1e2d3c-4b5a-0978-8695-a4b3c2d1e0f9", false},    // version 0
      {"0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9", false},    // version 6
      {"0f1e2d3c4b5a497886954b3c2d1e0f9abcde", false},    // no dashes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCanonicalCaptureKey(c.key), c.ok) << c.key;
}

TEST(CaptureRingTest, KeepsFramesWholeAcrossTheWrapAndRefusesWhenFull) {
  CaptureRing ring(1);  // rounded up to the smallest ring that holds two largest frames
  // pop gets a bare pointer and no capacity, so the buffer must have room for the largest frame.
  std::vector<std::uint8_t> out(kCaptureFrameMax);
  std::size_t pushed = 0, popped = 0;
  // Frames of odd sizes walk the ring round several times.
  for (int round = 0; round < 2000; ++round) {
    // Sizes run from 1 to 3000; round 1 gives 1 + 7919 % 3000 = 1920. Each frame is filled with a
    // single byte value, so comparing its first and last byte reveals a frame mixed up at the
    // wrap.
    std::vector<std::uint8_t> f(1 + (round * 7919) % 3000, static_cast<std::uint8_t>(round));
    ASSERT_TRUE(ring.push(f));
    ++pushed;
    // Draining on every third round lets up to three frames queue up, so pushes and pops meet the
    // wrap at varying fill levels.
    if (round % 3 != 0) continue;
    while (auto n = ring.pop(out.data())) {
      ASSERT_EQ(out[0], out[*n - 1]);
      ++popped;
    }
  }
  while (ring.pop(out.data())) ++popped;
  EXPECT_EQ(pushed, popped);
  std::vector<std::uint8_t> big(kCaptureFrameMax, 1);
  std::size_t fitted = 0;
  while (ring.push(big)) ++fitted;
  EXPECT_GE(fitted, 2u);
  EXPECT_TRUE(ring.pop(out.data()).has_value());
  // After a refused push, removing one largest frame must free enough room for another of the same
  // size.
  EXPECT_TRUE(ring.push(big));
}

// Several cases carry two faults at once, and the reply shows which check comes first: the link's
// existence, whether it runs, the JSON, the key, the limits, then the filter.
TEST_F(CaptureTest, StartRepliesInTheirOrder) {
  auto running = makeLink();
  auto stopped = makeLink(false);
  struct Case {
    const char* what;
    std::string link;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"unknown link", "nope", Request(10, 0).dump(), 404, "Link nope not found"},
      {"stopped link", stopped->id(), Request(10, 0).dump(), 424, "Link " + stopped->id() + " isn't running"},
      {"stopped link before the body", stopped->id(), "{", 424, "Link " + stopped->id() + " isn't running"},
      {"body is not JSON", running->id(), "{", 406, ""},
      {"maxtime of the wrong type", running->id(), R"({"maxtime":"10","link_capture_key":"x"})", 406, ""},
      {"bad key before the limits", running->id(), Request(0, 0, "nope").dump(), 406, ""},
      {"both limits zero", running->id(), Request(0, 0).dump(), 406,
       "0 < maxtime < 86400 [s] OR 0 < maxpackets < 1000000 [1]"},
      {"maxtime at its bound", running->id(), Request(86400, 0).dump(), 406,
       "0 < maxtime < 86400 [s] OR 0 < maxpackets < 1000000 [1]"},
      {"negative maxtime", running->id(), Request(-1, 50).dump(), 406,
       "0 < maxtime < 86400 [s] OR 0 < maxpackets < 1000000 [1]"},
      {"negative maxpackets", running->id(), Request(10, -5).dump(), 406,
       "0 < maxtime < 86400 [s] OR 0 < maxpackets < 1000000 [1]"},
      {"limits before the filter", running->id(), Request(0, 0, kKey, "not a filter (").dump(), 406,
       "0 < maxtime < 86400 [s] OR 0 < maxpackets < 1000000 [1]"},
  };
  for (const auto& c : cases) {
    Reply r = captures->Start(c.link, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    ASSERT_TRUE(r.body) << c.what;
    EXPECT_EQ((*r.body)["code"], c.status) << c.what;
    // An empty expected text means the wording is not fixed; the block below then checks only a
    // part of it.
    if (!c.text.empty()) {
      EXPECT_EQ((*r.body)["text"], c.text) << c.what;
    }
    if (c.status == 406 && c.text.empty()) {
      std::string t = (*r.body)["text"];
      // This branch is chosen by the case's label, so changing that label in the table means
      // changing it here too.
      if (std::string(c.what) == "bad key before the limits") {
        EXPECT_NE(t.find("link_capture_key"), std::string::npos) << t;
      } else {
        EXPECT_EQ(t.rfind("Invalid JSON ", 0), 0u) << t;
      }
    }
  }
  Reply bad = start(*running, Request(10, 0, kKey, "tcp port"));
  EXPECT_EQ(bad.status, 406);
  EXPECT_EQ(std::string((*bad.body)["text"]).rfind("BPF filter did not compile (", 0), 0u) << bad.body->dump();
  // Nothing was left behind by any refusal.
  EXPECT_EQ(dir.entries(), 0u);
  EXPECT_TRUE(captures->State(running->id()).body->is_null());

  // A missing socket directory.
  Captures elsewhere(*fabric, (dir.path / "missing").string());
  Reply noDir = elsewhere.Start(running->id(), Request(10, 0).dump());
  EXPECT_EQ(noDir.status, 406);
  EXPECT_EQ((*noDir.body)["text"], "Unable to open sock: No such file or directory");
  elsewhere.Stop();

  Reply ok = start(*running, Request(10, 0));
  EXPECT_EQ(ok.status, 200);
  // Compares the serialized text, so the member order, text before code, is checked as well.
  EXPECT_EQ(ok.body->dump(), R"({"text":"OK","code":200})");
}

TEST_F(CaptureTest, KeysThatAreNotCanonicalTouchNoFile) {
  auto link = makeLink();
  // A file already sitting where a sloppy key would point must survive the refusal.
  std::string victim = (dir.path / "victim.sock").string();
  { std::ofstream(victim) << "keep"; }
  for (std::string key : {std::string("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"),
                          std::string("{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}"), std::string("../victim"),
                          std::string("0f1e2d3c-4b5a-4978-8695-a4b3/../victim")}) {
    Reply r = start(*link, Request(10, 0, key));
    EXPECT_EQ(r.status, 406) << key;
  }
  EXPECT_TRUE(fs::exists(victim));
  // The one entry is the victim file itself, so none of the refused keys created a socket.
  EXPECT_EQ(dir.entries(), 1u);
}

// One limit within its range is enough, and a zero in the other is replaced by its default: (0,
// 50) is stored as 86400 and 50. A packet limit of 5000000 passes unclamped because maxtime 10 is
// valid.
TEST_F(CaptureTest, LimitEdgeCasesFillTheDefaults) {
  auto link = makeLink();
  struct Case {
    std::int64_t maxtime, maxpackets, wantTime, wantPackets;
  } cases[] = {
      {0, 50, 86400, 50},
      {86399, 0, 86399, 1000000},
      {10, 5000000, 10, 5000000},
      {5, 0, 5, 1000000},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(start(*link, Request(c.maxtime, c.maxpackets)).status, 200);
    Reply s = captures->State(link->id());
    ASSERT_EQ(s.status, 200);
    const json& cfg = (*s.body)["config"];
    EXPECT_EQ(cfg["maxtime"], c.wantTime);
    EXPECT_EQ(cfg["maxpackets"], c.wantPackets);
    EXPECT_EQ(cfg["link_capture_key"], kKey);
    EXPECT_EQ(cfg["bpfilter"], "");
    std::vector<std::string> keys;
    for (auto& [k, v] : s.body->items()) keys.push_back(k);
    // The list is compared in order, so the reply must keep its members in this sequence and not
    // sort them.
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "starttime", "packetscaptured"}));
    EXPECT_EQ((*s.body)["packetscaptured"], 0);
  }
}

TEST_F(CaptureTest, PacketLimitEndsTheCaptureAndKeepsItsState) {
  auto link = makeLink();
  ASSERT_EQ(start(*link, Request(0, 50)).status, 200);
  MuxEnd mux;
  ASSERT_TRUE(mux.connect(sockPath()));
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 1; }));
  for (int i = 0; i < 60; ++i) {
    // Lengths 60 to 119 identify each frame. Waiting for its arrival before sending the next one,
    // in alternating directions, keeps the order predictable.
    Send(*link, Frame(60 + i, 0x0806), i % 2 == 0);
    ASSERT_FALSE(Arrived(*link, i % 2 == 0).empty());
  }
  // Both directions, whole and in the order the forwarders handed them over.
  for (int i = 0; i < 50; ++i) {
    auto m = mux.next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->size(), static_cast<std::size_t>(60 + i));
  }
  EXPECT_TRUE(mux.ended());
  Reply s = captures->State(link->id());
  EXPECT_EQ((*s.body)["packetscaptured"], 50);
  EXPECT_EQ((*s.body)["config"]["maxtime"], 86400);
  // The consumer leaves and the file disappears on the capture's own schedule, so both are polled
  // for.
  EXPECT_TRUE(Eventually([&] { return link->consumerCount() == 0 && !fs::exists(sockPath()); }));
  // The link forwarded and counted every frame, captured or not.
  EXPECT_EQ(link->stats().readpackets.load() + link->stats().writepackets.load(), 60);
}

TEST_F(CaptureTest, FilterForTcpPort22OnArpWritesNothing) {
  auto link = makeLink();
  ASSERT_EQ(start(*link, Request(10, 0, kKey, "tcp port 22")).status, 200);
  MuxEnd mux;
  ASSERT_TRUE(mux.connect(sockPath()));
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 1; }));
  for (int i = 0; i < 5; ++i) {
    Send(*link, Frame(60, 0x0806));
    ASSERT_FALSE(Arrived(*link).empty());
  }
  // The frames have already reached the far end, so 300 ms of silence on the socket means the
  // filter rejected them.
  EXPECT_FALSE(mux.next(300));
  EXPECT_EQ((*captures->State(link->id()).body)["packetscaptured"], 0);
  // The frames were taken from the hand-off, not left to fill it.
  EXPECT_EQ((*captures->State(link->id()).body)["config"]["bpfilter"], "tcp port 22");
}

TEST_F(CaptureTest, NoMultiplexerWithinHalfASecondRemovesTheState) {
  auto link = makeLink();
  ASSERT_EQ(start(*link, Request(10, 0)).status, 200);
  EXPECT_FALSE(captures->State(link->id()).body->is_null());
  EXPECT_TRUE(fs::exists(sockPath()));
  // The state is there right after the start and goes once the wait for a client runs out; three
  // seconds leave slack on a busy machine.
  ASSERT_TRUE(Eventually([&] { return captures->State(link->id()).body->is_null(); }, std::chrono::seconds(3)));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(sockPath()); }));
  EXPECT_EQ(link->consumerCount(), 0u);
}

TEST_F(CaptureTest, StopRepliesAndStateFollowsTheLink) {
  auto link = makeLink();
  auto stopped = makeLink(false);
  EXPECT_EQ(captures->StopCaptures("nope").status, 404);
  EXPECT_EQ(captures->StopCaptures(stopped->id()).status, 424);
  EXPECT_EQ(captures->State(stopped->id()).status, 424);
  EXPECT_TRUE(captures->State(link->id()).body->is_null());

  ASSERT_EQ(start(*link, Request(10, 0)).status, 200);
  MuxEnd mux;
  ASSERT_TRUE(mux.connect(sockPath()));
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 1; }));
  Reply stop = captures->StopCaptures(link->id());
  EXPECT_EQ(stop.status, 204);
  EXPECT_FALSE(stop.body);
  EXPECT_TRUE(mux.ended());
  // An explicit stop removes the state, unlike a capture that ends through its packet limit or a
  // link stop.
  EXPECT_TRUE(captures->State(link->id()).body->is_null());

  // A deleted link takes its states along.
  ASSERT_EQ(start(*link, Request(10, 0, kKey2)).status, 200);
  {
    // The inner block releases the mutex before DeleteLink is called.
    std::lock_guard lk(fabric->mu());
    EXPECT_EQ(fabric->pcapData().count(kKey2), 1u);
  }
  EXPECT_EQ(DeleteLink(*fabric, link->id()).status, 204);
  std::lock_guard lk(fabric->mu());
  EXPECT_EQ(fabric->pcapData().count(kKey2), 0u);
}

TEST_F(CaptureTest, LinkStopEndsTheCaptureWithTheStateKept) {
  auto link = makeLink();
  ASSERT_EQ(start(*link, Request(10, 0)).status, 200);
  MuxEnd mux;
  ASSERT_TRUE(mux.connect(sockPath()));
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 1; }));
  Send(*link, Frame(64, 0x0800));
  ASSERT_TRUE(mux.next());
  EXPECT_EQ(StopLink(*fabric, link->id()).status, 200);
  EXPECT_TRUE(mux.ended());
  // The state is read from the map directly, since State answers 424 for a link that is not
  // running.
  std::lock_guard lk(fabric->mu());
  ASSERT_EQ(fabric->pcapData().count(kKey), 1u);
  EXPECT_EQ(fabric->pcapData()[kKey]->packetsCaptured.load(), 1);
}

TEST_F(CaptureTest, TimeLimitEndsTheCaptureAtTheNextFrame) {
  auto link = makeLink();
  ASSERT_EQ(start(*link, Request(1, 0)).status, 200);
  MuxEnd mux;
  ASSERT_TRUE(mux.connect(sockPath()));
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 1; }));
  Send(*link, Frame(60, 0x0800));
  ASSERT_TRUE(mux.next());
  // Without traffic the capture waits past its limit; the next frame ends it unwritten.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The time limit is 1 s and 1.1 s have passed, yet the socket is still open: the limit is
  // checked when a frame comes in, not by a timer.
  EXPECT_FALSE(mux.ended(100));
  Send(*link, Frame(60, 0x0800));
  EXPECT_TRUE(mux.ended());
  // The frame that ended the capture is not counted, so only the first one shows.
  EXPECT_EQ((*captures->State(link->id()).body)["packetscaptured"], 1);
}

TEST_F(CaptureTest, TwoStartsOnOneKeyReplaceTheStateAndTheFile) {
  auto link = makeLink();
  ASSERT_EQ(start(*link, Request(10, 0)).status, 200);
  MuxEnd first;
  ASSERT_TRUE(first.connect(sockPath()));
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 1; }));
  ASSERT_EQ(start(*link, Request(20, 0)).status, 200);
  MuxEnd second;
  ASSERT_TRUE(second.connect(sockPath()));
  // Both captures are consumers of the link although they share a key; the map holds one state,
  // the second's, as its maxtime of 20 shows.
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 2; }));
  EXPECT_EQ((*captures->State(link->id()).body)["config"]["maxtime"], 20);
  // The first capture goes on with its connection.
  Send(*link, Frame(70, 0x0800));
  EXPECT_EQ(first.next()->size(), 70u);
  EXPECT_EQ(second.next()->size(), 70u);
  std::lock_guard lk(fabric->mu());
  EXPECT_EQ(fabric->pcapData().size(), 1u);
}

TEST_F(CaptureTest, LargestFrameIsOneSocketMessageBeforeTheDestinationGetsIt) {
  auto link = makeLink();
  ASSERT_EQ(start(*link, Request(10, 0)).status, 200);
  MuxEnd mux;
  ASSERT_TRUE(mux.connect(sockPath()));
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 1; }));
  std::string big = Frame(65535, 0x0800, 'z');
  Send(*link, big);
  auto m = mux.next();
  ASSERT_TRUE(m);
  // A full comparison, so a frame split into two messages or cut short would fail here.
  EXPECT_EQ(*m, big);
  EXPECT_EQ(Arrived(*link), big);
}

TEST_F(CaptureTest, StalledCaptureDropsItsOwnFramesAndNeverHoldsTheLink) {
  // A small ring: the capture falls behind after a few frames.
  captures->Stop();
  // The last argument asks for the smallest ring. The new engine is constructed before the
  // assignment destroys the old one, which is why the old one is stopped first.
  captures = std::make_unique<Captures>(*fabric, dir.path.string(), 1);
  auto link = makeLink();
  ASSERT_EQ(start(*link, Request(10, 0)).status, 200);
  MuxEnd mux;  // connects and never reads
  ASSERT_TRUE(mux.connect(sockPath()));
  ASSERT_TRUE(Eventually([&] { return link->consumerCount() == 1; }));
  // 400 frames of 9000 bytes make 3.6 MB, meant to overrun the ring and the socket buffer together
  // while nobody reads.
  const int frames = 400;
  std::string f = Frame(9000, 0x0800);
  for (int i = 0; i < frames; ++i) {
    Send(*link, f);
    // Each frame must still reach the far end in full, which shows that the link does not wait for
    // the capture.
    ASSERT_EQ(Arrived(*link).size(), 9000u) << i;
  }
  EXPECT_EQ(link->stats().readpackets.load(), frames);
  std::int64_t drops;
  {
    std::lock_guard lk(fabric->mu());
    drops = fabric->pcapData()[kKey]->drops.load();
  }
  EXPECT_GT(drops, 0);
  EXPECT_EQ(captures->dropCounts()[kKey], drops);
  // What the ring held reaches the socket once the reader drains; nothing beyond the drops is lost.
  int got = 0;
  while (mux.next(300)) ++got;
  // Every frame is either delivered or counted as dropped: with 150 drops, 250 messages would have
  // to come out.
  EXPECT_EQ(got + drops, frames);
  // Stopping the link does not wait for the stalled capture.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(StopLink(*fabric, link->id()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace pkg::fabric
