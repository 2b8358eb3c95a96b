// The dispatcher link against a websocket peer standing in for the dispatcher, with consoles on
// the pseudo-terminal fake.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/ttyplex/tests/test_support.h"
#include "pkg/net/http_server.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_ws_peer.h"

namespace pkg::ttyplex {
namespace {

using namespace std::chrono_literals;
using net::ws::MessageType;
using test::guestWrite;
using test::countLines;
using test::kQemu;
using test::readGuest;
using test::Service;
using test::waitUntil;
using tests::support::FakeWsPeer;

// The node id names the guest on the fake; the key is what marks a console's frames on the link.
const kit::Uuid kLinkNode = *kit::Uuid::Parse("0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9");
const kit::Uuid kLinkKey = *kit::Uuid::Parse("5d6e7f80-9102-4a3b-8c4d-5e6f70819203");
const kit::Uuid kLinkNode2 = *kit::Uuid::Parse("7a8b9c0d-1e2f-4031-8425-364758697a8b");
const kit::Uuid kLinkKey2 = *kit::Uuid::Parse("c1d2e3f4-0516-4728-899a-abbccddeeff0");
const std::string kComputeText = "2b7c4e10-93f1-4a0e-b6d2-5c8a9e1f3d47";

// The defaults give a plain ws link. With tls the link dials wss and verifies the peer's
// certificate, unless insecure is set as well.
std::string dispatcherConfig(std::uint16_t port, bool tls = false, bool insecure = false) {
  return fmt::format("dispatcher:\n  host: 127.0.0.1\n  port: {}\n  tls: {}\n  insecure: {}\n", port, tls, insecure);
}

// Builds a frame as the link carries it: the key as 16 raw bytes, not as text, then the data with
// no length or separator. frame(key, "ab") is 18 bytes long, and an empty rest gives the bare key,
// which nextFrom uses as a prefix.
std::string frame(const kit::Uuid& key, std::string_view rest) {
  std::string out(reinterpret_cast<const char*>(key.bytes().data()), 16);
  out.append(rest);
  return out;
}

// Takes rec.mu because the link updates the counter while a test polls it.
std::uint64_t recvWS(const SocketMux& rec) {
  std::lock_guard lk(rec.mu);
  return rec.stats.BytesRecvWS;
}

// The environment's compute id for one test.
class ComputeIdEnv {
 public:
  // Must be constructed before the Service, which reads the id while it is being built. Null
  // removes the variable, so a value from the surrounding environment cannot leak into the test.
  explicit ComputeIdEnv(const char* value) {
    if (value) {
      ::setenv("COMPUTE_ID", value, 1);
    } else {
      ::unsetenv("COMPUTE_ID");
    }
  }
  ~ComputeIdEnv() { ::unsetenv("COMPUTE_ID"); }
};

// The next message of the peer that is not the console's own echo of something else.
std::optional<tests::support::ReceivedMessage> nextFrom(FakeWsPeer& peer, const kit::Uuid& key,
                                                        std::chrono::milliseconds limit = 5s) {
  // One deadline covers the whole search; the short waits inside the loop only let it be checked
  // again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = peer.NextMessage(100ms);
    // A message with another key, or too short to hold one, is consumed and lost. A test that
    // wants frames from two consoles has to ask for them in the order they arrive.
    if (m && m->payload.size() >= 16 && m->payload.compare(0, 16, frame(key, "")) == 0) return m;
  }
  return std::nullopt;
}

TEST(DispatcherLink, UrlCarriesTheComputeIdOnlyWhenItParses) {
  FakeWsPeer peer{std::string(kConsoleLinkPath)};
  peer.Start();
  struct Case {
    const char* env;
    std::string query;
    int warnings;
  };
  const Case cases[] = {{kComputeText.c_str(), "cid=" + kComputeText, 0}, {nullptr, "", 1}, {"not-a-uuid", "", 1}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    ComputeIdEnv env(c.env);
    // Starts before the Service is built, since that is when the warning is logged.
    kit::log::Capture cap;
    Service s(dispatcherConfig(peer.port()));
    EXPECT_EQ(countLines(cap, "could not find or parse compute ID"), c.warnings) << c.query;
    s.t->startDispatcherLink();
    // The peer outlives the cases and its count keeps growing, so the cases wait for 1, 2 and 3
    // connections in turn.
    ASSERT_TRUE(peer.WaitConnections(++seen, 5s));
    auto target = peer.last_request().target;
    // Without a usable id the question mark is missing too, not just the parameter.
    EXPECT_EQ(target, std::string(kConsoleLinkPath) + (c.query.empty() ? "" : "?" + c.query));
    EXPECT_EQ(s.t->dispatcherURL(kConsoleLinkPath), fmt::format("ws://127.0.0.1:{}{}", peer.port(), target));
    // The warning comes from reading the id once, not from each URL.
    EXPECT_EQ(countLines(cap, "could not find or parse compute ID"), c.warnings);
  }
}

TEST(DispatcherLink, OutputGoesOutAsKeyedFramesAndInputReachesTheGuest) {
  FakeWsPeer peer{std::string(kConsoleLinkPath)};
  peer.Start();
  Service s(dispatcherConfig(peer.port()));
  s.connectBoth();
  auto rec = s.t->registerConsole(MuxDriver::kKVM, 0, kLinkNode, kLinkKey);
  s.runDomain(kQemu, kLinkNode);
  ASSERT_TRUE(waitUntil([&] { return s.connected(*rec); }));
  s.t->startDispatcherLink();
  ASSERT_TRUE(peer.WaitConnections(1, 5s));
  const int guest = s.fake->GuestFd(kLinkNode.String());

  guestWrite(guest, "ready\r\n");
  auto m = nextFrom(peer, kLinkKey);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->payload, frame(kLinkKey, "ready\r\n"));

  // Any websocket type carries input.
  ASSERT_TRUE(peer.Send(MessageType::kText, frame(kLinkKey, "ab")));
  ASSERT_TRUE(peer.Send(MessageType::kBinary, frame(kLinkKey, "cd")));
  // Two messages reach the guest as one run of bytes, in the order they were sent and without
  // their keys.
  EXPECT_EQ(readGuest(guest, 4), "abcd");
  std::lock_guard lk(rec->mu);
  // Both counters leave out the 16 key bytes: "ready\r\n" is 7 bytes, and "ab" plus "cd" make 4.
  EXPECT_EQ(rec->stats.BytesSentWS, 7u);
  EXPECT_EQ(rec->stats.BytesRecvWS, 4u);
}

TEST(DispatcherLink, ShortUnknownEmptyAndUnconnectedInput) {
  FakeWsPeer peer{std::string(kConsoleLinkPath)};
  peer.Start();
  Service s(dispatcherConfig(peer.port()));
  s.connectBoth();
  auto connected = s.t->registerConsole(MuxDriver::kKVM, 0, kLinkNode, kLinkKey);
  s.runDomain(kQemu, kLinkNode);
  ASSERT_TRUE(waitUntil([&] { return s.connected(*connected); }));
  auto idle = s.t->registerConsole(MuxDriver::kKVM, 0, kLinkNode2, kLinkKey2);  // domain not running
  const kit::Uuid stranger = kit::Uuid::NewV4();
  s.t->startDispatcherLink();
  ASSERT_TRUE(peer.WaitConnections(1, 5s));

  // Started after the setup, so that it holds only what the input below causes.
  kit::log::Capture cap;
  // 15 bytes is one short of a key.
  ASSERT_TRUE(peer.Send(MessageType::kBinary, frame(kLinkKey, "").substr(0, 15)));  // no key: dropped
  ASSERT_TRUE(peer.Send(MessageType::kBinary, frame(kLinkKey, "")));  // a key and nothing to write
  ASSERT_TRUE(peer.Send(MessageType::kBinary, frame(kLinkKey2, "lost")));
  // Messages are handled in order: once the last has counted, the first two have been seen.
  ASSERT_TRUE(waitUntil([&] { return recvWS(*idle) == 4u; }));
  // The bare key belongs to this console but adds 0 bytes, and the short frame could not be
  // matched to a console.
  EXPECT_EQ(recvWS(*connected), 0u);
  // The bytes are counted before the failed write is logged.
  ASSERT_TRUE(waitUntil([&] { return !cap.lines().empty(); }));
  // Exactly one line: neither the short frame nor the empty one is logged at this verbosity.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].text, "writing to pipe: mux pipe " + kLinkKey2.String() + " is closed");

  // Sent last because its own log line would break the count of one above.
  ASSERT_TRUE(peer.Send(MessageType::kBinary, frame(stranger, "x")));
  EXPECT_TRUE(waitUntil([&] { return cap.contains("unknown key " + stranger.String()); }));
}

TEST(DispatcherLink, ConsoleThatTakesNoInputHoldsUpNobodyElse) {
  FakeWsPeer peer{std::string(kConsoleLinkPath)};
  peer.Start();
  Service s(dispatcherConfig(peer.port()));
  s.connectBoth();
  auto stuck = s.t->registerConsole(MuxDriver::kKVM, 0, kLinkNode, kLinkKey);
  auto busy = s.t->registerConsole(MuxDriver::kKVM, 0, kLinkNode2, kLinkKey2);
  s.runDomain(kQemu, kLinkNode);
  s.runDomain(kQemu, kLinkNode2);
  ASSERT_TRUE(waitUntil([&] { return s.connected(*stuck) && s.connected(*busy); }));
  // Blocked only once both consoles are connected, so the setup itself is not affected.
  s.fake->BlockSend(kLinkNode.String(), true);  // the guest takes no input
  s.t->startDispatcherLink();
  ASSERT_TRUE(peer.WaitConnections(1, 5s));

  kit::log::Capture cap;
  // More than the console's queue holds: the rest is dropped with a line, never waited for.
  const std::string chunk(64 * 1024, 'k');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(peer.Send(MessageType::kBinary, frame(kLinkKey, chunk)));
  // Received bytes are counted whether or not they fit the queue: the total reaches 8 * 65536 =
  // 524288 although part of the input is dropped.
  ASSERT_TRUE(waitUntil([&] { return recvWS(*stuck) == 8 * chunk.size(); }));
  EXPECT_TRUE(cap.contains("writing to pipe: input queue full"));

  // The other console's input and output still flow through the same link.
  const int guest2 = s.fake->GuestFd(kLinkNode2.String());
  ASSERT_TRUE(peer.Send(MessageType::kBinary, frame(kLinkKey2, "hello")));
  // The short limit is the point of the check: a link that waited for the stuck console would miss
  // it.
  EXPECT_EQ(readGuest(guest2, 5, 2s), "hello");
  guestWrite(guest2, "out");
  auto m = nextFrom(peer, kLinkKey2, 2s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, frame(kLinkKey2, "out"));
}

TEST(DispatcherLink, QueuedOutputGoesFirstAfterAReconnect) {
  // Nothing listens on this port yet, so the link's first dial fails.
  auto port = tests::support::FreeLoopbackPort();
  Service s(dispatcherConfig(port));
  test::ScopedVerbosity v(2);
  kit::log::Capture cap;
  s.t->startDispatcherLink();
  // Output while the dispatcher is away waits in the upstream queue.
  for (int i = 0; i < 3; ++i) {
    // Push is a coroutine and runs on the service's own io context. Waiting for each future before
    // the next push fixes the queue order as q0, q1, q2.
    auto f = boost::asio::co_spawn(s.t->io(), s.t->globalUpstream().Push(MuxData{fmt::format("q{}", i), kLinkKey}),
                                   boost::asio::use_future);
    ASSERT_TRUE(f.get());
  }
  // At least one dial must have failed before the peer appears; otherwise the output would go out
  // on a first connection and show nothing about reconnecting.
  ASSERT_TRUE(waitUntil([&] { return cap.contains("sleeping before trying to re-connect"); }));
  // A peer on the port the link dials.
  net::Router router;
  // Guards got, which the server's handler fills while the test thread polls it. Both are declared
  // before the server, so they outlive the handlers that refer to them.
  std::mutex mu;
  std::vector<std::string> got;
  router.HandleWebSocket(kConsoleLinkPath, [&](net::ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
    auto conn = co_await up.Accept();
    if (!conn) co_return;
    net::ws::Message m;
    // Read yields an error when the connection ends, and that ends the loop.
    while (!co_await conn->Read(m)) {
      // Released at the end of each pass, so the lock is never held while the coroutine is
      // suspended in Read.
      std::lock_guard lk(mu);
      got.emplace_back(m.payload);
    }
  });
  net::Server server(router);
  ASSERT_TRUE(server.Listen(net::ListenSpec::Tcp(fmt::format("127.0.0.1:{}", port))).ok());
  server.Start();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return got.size() >= 3;
  }, 5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::string>{frame(kLinkKey, "q0"), frame(kLinkKey, "q1"), frame(kLinkKey, "q2")}));
  server.Stop();
}

TEST(DispatcherLink, DispatcherGoingAwayIsDialledAgainAndCarriesOn) {
  FakeWsPeer peer{std::string(kConsoleLinkPath)};
  peer.Start();
  Service s(dispatcherConfig(peer.port()));
  test::ScopedVerbosity v(2);
  kit::log::Capture cap;
  s.t->startDispatcherLink();
  ASSERT_TRUE(peer.WaitConnections(1, 5s));
  // The link can end in two ways: here the connection is cut without a close frame, further down
  // the peer closes it with code 1001. Both must lead to a new dial.
  peer.Drop();
  ASSERT_TRUE(peer.WaitConnections(2, 5s));
  EXPECT_TRUE(cap.contains("WS recv error "));
  peer.Close(1001, "going away");
  ASSERT_TRUE(peer.WaitConnections(3, 5s));
  // The third connection carries output.
  auto f = boost::asio::co_spawn(s.t->io(), s.t->globalUpstream().Push(MuxData{"after", kLinkKey}),
                                 boost::asio::use_future);
  ASSERT_TRUE(f.get());
  auto m = nextFrom(peer, kLinkKey);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, frame(kLinkKey, "after"));
}

TEST(DispatcherLink, TlsVerifiesTheDispatcherUnlessInsecure) {
  FakeWsPeer peer(std::string(kConsoleLinkPath), FakeWsPeer::Options{.tls = true});
  peer.Start();
  {
    // The inner block destroys the verifying service before the insecure one starts, so the two
    // never dial the peer at the same time.
    test::ScopedVerbosity v(2);
    kit::log::Capture cap;
    Service s(dispatcherConfig(peer.port(), true, false));
    s.t->startDispatcherLink();
    // Refused, then tried again after each wait (100 ms in tests, 5 s in service). Each refused
    // handshake can take seconds on a loaded machine under the sanitizers: the bound is generous.
    ASSERT_TRUE(waitUntil([&] { return countLines(cap, "sleeping before trying to re-connect") >= 3; }, 30s));
    // The peer counts no connection for a refused handshake, so the wait for 1 further down can be
    // met only by the insecure service.
    EXPECT_EQ(peer.connections(), 0u);
  }
  Service s(dispatcherConfig(peer.port(), true, true));
  s.t->startDispatcherLink();
  EXPECT_TRUE(peer.WaitConnections(1, 5s));
  EXPECT_TRUE(s.t->dispatcherURL(kConsoleLinkPath).starts_with("wss://"));
}

TEST(DispatcherLink, StopEndsTheLinkConnectedOrWaiting) {
  {
    FakeWsPeer peer{std::string(kConsoleLinkPath)};
    peer.Start();
    Service s(dispatcherConfig(peer.port()));
    test::ScopedVerbosity v(2);
    kit::log::Capture cap;
    s.t->startDispatcherLink();
    // Stop has to hit an established link here; the second half of the test covers a link that is
    // waiting to dial.
    ASSERT_TRUE(waitUntil([&] { return cap.contains(" connected"); }));
    s.t->Stop();
    EXPECT_TRUE(s.t->linkEnd()->WaitFor(5s));
    EXPECT_TRUE(cap.contains("Done signaled, exiting"));
  }
  // With a 30 s retry delay, the 2 s limit below can be met only if Stop interrupts the wait.
  Service s(dispatcherConfig(tests::support::FreeLoopbackPort()), nullptr,
            [](TtyplexDeps& d) { d.linkRetry = std::chrono::seconds(30); });
  test::ScopedVerbosity v(2);
  kit::log::Capture cap;
  s.t->startDispatcherLink();
  // Stopping earlier could catch the link in the middle of a dial instead of in its wait, where
  // the expected line is logged.
  ASSERT_TRUE(waitUntil([&] { return cap.contains("sleeping before trying to re-connect"); }));
  s.t->Stop();
  EXPECT_TRUE(s.t->linkEnd()->WaitFor(2s));  // well before the 30 s wait
  EXPECT_TRUE(cap.contains("Done signaled while waiting to re-connect, exiting"));
}

}  // namespace
}  // namespace pkg::ttyplex
