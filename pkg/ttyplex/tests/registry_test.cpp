// The console registry on the pseudo-terminal fake: registration, connection, pumps, clean-up,
// log files and lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pkg/kit/log.h"
#include "pkg/ttyplex/tests/test_support.h"

namespace pkg::ttyplex {
namespace {

using namespace std::chrono_literals;
using test::guestWrite;
using test::kLxc;
using test::kQemu;
using test::readGuest;
using test::Service;
using test::waitUntil;

const kit::Uuid kNode = *kit::Uuid::Parse("3a6f2c1e-5b4d-4e7a-9f8c-1d2e3f4a5b6c");
const kit::Uuid kKey = *kit::Uuid::Parse("9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b");
// kNode2 serves only as the other node in a repeated registration of kKey. kKey2 is used where a
// screen record has to stand beside the console record of kKey.
const kit::Uuid kNode2 = *kit::Uuid::Parse("6c5b4a39-2817-4f6e-8d5c-4b3a29180f7e");
const kit::Uuid kKey2 = *kit::Uuid::Parse("1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b");

// Connects under the registry lock, as the callers do.
Error connect(Ttyplex& t, SocketMux& rec) {
  std::shared_lock lk(t.mu);
  return t.connectDeviceConsole(rec);
}

// Registers the console, then starts its domain: the started event connects it.
std::shared_ptr<SocketMux> startConnected(Service& s, const std::string& uri, MuxDriver kind,
                                          int line, const kit::Uuid& node, const kit::Uuid& key) {
  // The record has to exist before the domain starts, because the started event connects a console
  // that is already registered. The helper returns a value, so it can only use EXPECT: after a
  // timeout the caller still gets the record, unconnected.
  auto rec = s.t->registerConsole(kind, line, node, key);
  s.runDomain(uri, node);
  EXPECT_TRUE(waitUntil([&] { return s.connected(*rec); }));
  return rec;
}

TEST(Registry, RegistrationStoresKindLineAndKeepsAnExistingRecord) {
  Service s;
  struct Case {
    MuxDriver kind;
    int line;
    MuxDriver storedKind;
    int storedLine;
  };
  // Only kKVM keeps the given line. The other rows pass 3 and expect 0, and kJEV is moreover
  // stored as kLXC.
  const Case cases[] = {
      {MuxDriver::kKVM, 3, MuxDriver::kKVM, 3},
      {MuxDriver::kLXC, 3, MuxDriver::kLXC, 0},
      {MuxDriver::kJEV, 3, MuxDriver::kLXC, 0},
      {MuxDriver::kVNC, 3, MuxDriver::kVNC, 0},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh key. A known key returns the record it already has, so with a fixed
    // key every later row would be checked against the first row's values.
    const kit::Uuid key = kit::Uuid::NewV4();
    auto rec = s.t->registerConsole(c.kind, c.line, kNode, key);
    EXPECT_EQ(rec->driver, c.storedKind) << String(c.kind);
    EXPECT_EQ(rec->VMPort, c.storedLine) << String(c.kind);
    EXPECT_EQ(rec->NodeID, kNode);
    EXPECT_EQ(rec->DeviceID, key);
    EXPECT_FALSE(rec->cleanedUp);
  }

  auto first = s.t->registerConsole(MuxDriver::kKVM, 0, kNode, kKey);
  {
    // Stats and ReconnectCount are guarded by the record's own mutex. The values 42 and 2 mark
    // this record: one that was rebuilt or reset would show 0 for both.
    std::lock_guard lk(first->mu);
    first->stats.BytesRecv = 42;
    first->ReconnectCount = 2;
  }
  kit::log::Capture cap;
  kit::log::SetVerbosity(3);
  // Kind, line and node all differ from the first call and only the key is the same, which shows
  // that the key alone decides whether a record exists.
  auto again = s.t->registerConsole(MuxDriver::kLXC, 7, kNode2, kKey);
  kit::log::SetVerbosity(0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->driver, MuxDriver::kKVM);
  EXPECT_EQ(again->stats.BytesRecv, 42u);
  EXPECT_EQ(again->ReconnectCount, 2);
  // The message names the node and kind that were asked for, kNode2 and LXC, while the stored
  // record stays KVM on kNode, as String() confirms below.
  EXPECT_TRUE(cap.contains("Already Registered: " + kNode2.String() + " of type: LXC"));
  EXPECT_EQ(first->String(), "node: " + kNode.String() + ", device: " + kKey.String() +
                                 ", port: 0");
}

TEST(Registry, ListsSeparateConsolesFromScreensAndAreEmptyWhenNothingMatches) {
  Service s;
  EXPECT_TRUE(s.t->consoleGetAllKeys().empty());
  EXPECT_TRUE(s.t->vncGetAllKeys().empty());
  EXPECT_EQ(s.t->consoleGetDetails().dump(), "[]");

  // The screen is registered first and alone, so a console list that failed to filter by kind
  // would show an entry here.
  s.t->registerConsole(MuxDriver::kVNC, 0, kNode, kKey2);
  EXPECT_TRUE(s.t->consoleGetAllKeys().empty());
  EXPECT_EQ(s.t->consoleGetDetails().dump(), "[]");

  s.t->registerConsole(MuxDriver::kKVM, 1, kNode, kKey);
  auto consoles = s.t->consoleGetAllKeys();
  ASSERT_EQ(consoles.size(), 1u);
  // Comparing the dumped text pins the names, the order and the number types of the fields, not
  // just their values. A screen entry, further down, has no driver and no vm_port.
  EXPECT_EQ(consoles[0].toJson().dump(),
            R"({"key":")" + kKey.String() + R"(","node_id":")" + kNode.String() +
                R"(","driver":"KVM","vm_port":1})");
  auto screens = s.t->vncGetAllKeys();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].toJson().dump(),
            R"({"key":")" + kKey2.String() + R"(","node_id":")" + kNode.String() + R"("})");

  const auto details = s.t->consoleGetDetails();
  ASSERT_EQ(details.size(), 1u);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so the comparison fails when a field is moved as
  // well as when one is added or renamed.
  for (auto it = details[0].begin(); it != details[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timeStarted", "statistics", "timesReconnected",
                                            "line", "nodeId", "consoleKey"}));
  // This console was registered but never connected, so it has no start time and no traffic times.
  // Unset times are written as the first second of year 1, not as null or an absent field.
  EXPECT_EQ(details[0]["timeStarted"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(details[0]["statistics"].dump(),
            R"({"lastRecv":"0001-01-01T00:00:00Z","lastSent":"0001-01-01T00:00:00Z",)"
            R"("bytesRecv":0,"bytesSentWS":0,"bytesSent":0,"bytesRecvWS":0})");
}

TEST(Registry, RemovingCleansUpAndAMissingKeyIsOnlyLogged) {
  Service s;
  s.connectBoth();
  auto rec = startConnected(s, kQemu, MuxDriver::kKVM, 0, kNode, kKey);
  kit::log::Capture cap;
  kit::log::SetVerbosity(3);
  s.t->removeDevice(kKey);
  // The first call removes the record and cleans it up; the second finds no key and must do
  // nothing but log.
  s.t->removeDevice(kKey);
  kit::log::SetVerbosity(0);
  EXPECT_EQ(s.t->lookupDevice(kKey), nullptr);
  // The test's shared pointer keeps the record alive after the registry has dropped it, so its
  // state can still be read.
  EXPECT_TRUE(rec->cleanedUp);
  EXPECT_FALSE(s.connected(*rec));
  EXPECT_TRUE(cap.contains("Cleanup Done deleting " + kKey.String()));
  EXPECT_TRUE(cap.contains("removeDevice: key not found, likely already removed"));
  // A removed record is never connected again; a later registration of the key is a new one.
  EXPECT_EQ(connect(*s.t, *rec), Error{"console not registered"});
  EXPECT_FALSE(s.connected(*rec));
  // Because rec is still held, a new record cannot reuse its address, and unequal pointers prove
  // that a new one was made.
  EXPECT_NE(s.t->registerConsole(MuxDriver::kKVM, 0, kNode, kKey), rec);
}

TEST(Connect, OpenFailuresLeaveTheRecordUnconnectedAndRetryable) {
  Service s;
  auto kvm = s.t->registerConsole(MuxDriver::kKVM, 0, kNode, kKey);
  // The steps go through the failures in the order a connection meets them: no libvirt connection,
  // then a domain that is not defined, then one that is defined but not running. Each needs the
  // step before it to be put right first.
  EXPECT_EQ(connect(*s.t, *kvm), Error{"libvirt connection not open"});
  s.connectBoth();
  auto vnc = s.t->registerConsole(MuxDriver::kVNC, 0, kNode, kKey2);
  EXPECT_EQ(connect(*s.t, *vnc), Error{"invalid driver"});
  auto missing = connect(*s.t, *kvm);
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->find("Domain not found"), std::string::npos) << *missing;

  s.fake->DefineDomain(kQemu, kNode.String());
  EXPECT_EQ(connect(*s.t, *kvm), Error{"domain " + kNode.String() + " is not active"});
  EXPECT_FALSE(s.connected(*kvm));
  s.fake->StartDomain(kNode.String());  // the started event connects it
  ASSERT_TRUE(waitUntil([&] { return s.connected(*kvm); }));
  // The three failed attempts on kvm do not count as reconnections, since no clean-up came before
  // them.
  EXPECT_EQ(test::reconnects(*kvm), 0);
}

TEST(Connect, ConsoleCarriesOutputToQueueAndLogAndInputToTheGuest) {
  Service s;
  s.connectBoth();
  // The directory is set before the console connects, because the log file belongs to the
  // connection.
  s.t->config.MuxServer.LogDir = s.dir.path();
  auto rec = startConnected(s, kQemu, MuxDriver::kKVM, 1, kNode, kKey);
  EXPECT_EQ(s.fake->LastConsoleOpen(kNode.String()), "serial1 3");
  const int guest = s.fake->GuestFd(kNode.String());

  guestWrite(guest, "ready\r\n");
  auto d = s.popChunk();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->id, kKey);
  EXPECT_EQ(d->message, "ready\r\n");

  ASSERT_FALSE(s.input(kKey, "echo\r").has_value());
  EXPECT_EQ(readGuest(guest, 5), "echo\r");

  const std::string log = s.dir.file(kKey.String());
  // The expected size is a stamp of 12 characters, a bar, ten digits and a bar, plus the 7 bytes
  // of "ready\r\n": 19. The digits come from the real clock here, so only the bars and the text
  // are compared; index 11 is the closing bar.
  ASSERT_TRUE(waitUntil([&] { return test::readFile(log).size() >= 19; }));
  const std::string text = test::readFile(log);
  ASSERT_EQ(text.size(), 19u) << text;
  EXPECT_EQ(text.substr(0, 1), "|");
  EXPECT_EQ(text.substr(11), "|ready\r\n");

  std::lock_guard lk(rec->mu);
  // The 7 bytes are the guest's "ready\r\n". The 5 bytes of "echo\r" count twice, once as received
  // from upstream and once as sent to the guest.
  EXPECT_EQ(rec->stats.BytesRecv, 7u);
  EXPECT_EQ(rec->stats.BytesSent, 5u);
  EXPECT_EQ(rec->stats.BytesRecvWS, 5u);
  EXPECT_TRUE(rec->stats.LastRecv.has_value());
  EXPECT_TRUE(rec->stats.LastSent.has_value());
  EXPECT_TRUE(rec->WhenStarted.has_value());
}

TEST(Connect, LxcConsoleOpensConsoleZeroOnTheLxcConnection) {
  Service s;
  s.connectBoth();
  auto rec = startConnected(s, kLxc, MuxDriver::kJEV, 4, kNode, kKey);
  EXPECT_EQ(s.fake->LastConsoleOpen(kNode.String()), "console0 0");
  guestWrite(s.fake->GuestFd(kNode.String()), "# ");
  EXPECT_EQ(s.collect(kKey, 2), "# ");
}

TEST(Connect, ConnectedConsoleRefusesASecondConnectionUnchanged) {
  Service s;
  s.connectBoth();
  auto rec = startConnected(s, kQemu, MuxDriver::kKVM, 0, kNode, kKey);
  std::shared_ptr<StreamIO> before;
  {
    std::lock_guard lk(rec->mu);
    // Holding the stream keeps its address taken, so the equality below really means the same
    // stream and not a new one in the same place.
    before = rec->server;
  }
  EXPECT_EQ(connect(*s.t, *rec),
            Error{"unclean console for node: " + kNode.String() + " on port: 0 of type: KVM"});
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->server, before);
  EXPECT_EQ(rec->ReconnectCount, 0);
}

TEST(Connect, EveryAttemptAfterACleanupCountsAReconnectionEvenAFailedOne) {
  Service s;
  s.connectBoth();
  auto rec = startConnected(s, kQemu, MuxDriver::kKVM, 0, kNode, kKey);

  kit::log::Capture cap;
  kit::log::SetVerbosity(3);
  s.fake->StopDomain(kNode.String());  // its event cleans up
  ASSERT_TRUE(waitUntil([&] { return cap.contains("Libvirt domain stopped"); }));
  // Both the event handler and the reader pump must be finished before the log is cleared.
  // Otherwise their late lines could land in the part that checks the second clean-up.
  ASSERT_TRUE(waitUntil([&] { return cap.contains("readFromDevice: exit"); }));
  EXPECT_TRUE(rec->cleanedUp);
  cap.clear();
  // The record is already cleaned up, so this call must return early and leave no start line.
  s.t->cleanup(*rec);
  kit::log::SetVerbosity(0);
  EXPECT_TRUE(cap.contains("cleanup " + kKey.String() + ": cleaned up already. nothing to be done"));
  EXPECT_FALSE(cap.contains("cleanup " + kKey.String() + ": start"));

  // The count follows clean-ups, not successes. The stop cleaned up, so this failed attempt makes
  // it 1; the next has no new clean-up and leaves it at 1; after the explicit clean-up below, the
  // connection by the started event makes it 2.
  EXPECT_TRUE(connect(*s.t, *rec).has_value());  // not active: fails, but counts
  EXPECT_EQ(test::reconnects(*rec), 1);
  EXPECT_TRUE(connect(*s.t, *rec).has_value());  // no clean-up between: does not count
  EXPECT_EQ(test::reconnects(*rec), 1);

  s.t->cleanup(*rec);
  s.fake->StartDomain(kNode.String());
  ASSERT_TRUE(waitUntil([&] { return s.connected(*rec); }));
  EXPECT_EQ(test::reconnects(*rec), 2);
}

TEST(Connect, StreamEndCleansTheRecordUpAndEndsBothPumps) {
  Service s;
  s.connectBoth();
  kit::log::Capture cap;
  kit::log::SetVerbosity(3);
  auto rec = startConnected(s, kQemu, MuxDriver::kKVM, 0, kNode, kKey);
  std::shared_ptr<EndSignal> reader, writer;
  {
    std::lock_guard lk(rec->mu);
    // The end signals are copied while the connection is up, so the test waits on the signals of
    // exactly this connection, whatever clean-up does to the record's fields.
    reader = rec->readerCh;
    writer = rec->writerCh;
  }
  s.fake->FailNextRecv(kNode.String(), "internal error: console went away");
  // Only the receive fails, yet the writer has to end too, although it had nothing to send.
  // Waiting for both also ensures that the pumps are done before the verbosity drops and the log
  // is checked.
  EXPECT_TRUE(reader->WaitFor(5s));
  EXPECT_TRUE(writer->WaitFor(5s));
  kit::log::SetVerbosity(0);
  EXPECT_TRUE(rec->cleanedUp);
  EXPECT_FALSE(s.connected(*rec));
  EXPECT_TRUE(cap.contains("readFromDevice: internal error: console went away"));
  EXPECT_TRUE(cap.contains("bytes written 0, KVM node: " + kNode.String() + " port: 0"));
  // Input for a console whose pumps ended fails at once.
  EXPECT_TRUE(s.input(kKey, "x").has_value());
}

TEST(Connect, DomainStopCleansUpAndStartConnectsAgain) {
  Service s;
  s.connectBoth();
  auto rec = startConnected(s, kQemu, MuxDriver::kKVM, 0, kNode, kKey);
  kit::log::Capture cap;
  kit::log::SetVerbosity(3);
  s.fake->StopDomain(kNode.String());
  ASSERT_TRUE(waitUntil([&] { return rec->cleanedUp.load(); }));
  // A stopped domain reaches the reader as a plain end of stream, not as an error. The restart
  // waits for it, so that the old pump has seen its end before a new connection begins.
  ASSERT_TRUE(waitUntil([&] { return cap.contains("readFromDevice: EOF"); }));
  EXPECT_TRUE(cap.contains("Libvirt domain stopped " + kNode.String()));
  s.fake->StartDomain(kNode.String());
  ASSERT_TRUE(waitUntil([&] { return s.connected(*rec); }));
  kit::log::SetVerbosity(0);
  EXPECT_EQ(test::reconnects(*rec), 1);
  guestWrite(s.fake->GuestFd(kNode.String()), "again\n");
  EXPECT_EQ(s.collect(kKey, 6), "again\n");
  // Exactly one open stream shows that the stream of the first connection was closed and not left
  // behind by the reconnection.
  EXPECT_EQ(s.fake->OpenStreams(kNode.String()), 1);
}

// Stamps against a clock the test moves: the log of one connection.
class LogStamps : public ::testing::Test {
 protected:
  LogStamps() : s("", [this] { return now(); }) {}
  Clock::time_point now() {
    std::lock_guard lk(clockMu_);
    return clock_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(clockMu_);
    clock_ += d;
  }
  std::shared_ptr<SocketMux> start(const std::string& logDir) {
    s.connectBoth();
    s.t->config.MuxServer.LogDir = logDir;
    auto rec = startConnected(s, kQemu, MuxDriver::kKVM, 0, kNode, kKey);
    guest = s.fake->GuestFd(kNode.String());
    return rec;
  }
  // Sends a chunk and waits until the reader pump has logged it.
  void chunk(const std::string& bytes, std::size_t logSizeAfter) {
    guestWrite(guest, bytes);
    ASSERT_EQ(s.collect(kKey, bytes.size()), bytes);
    // The queue may deliver a chunk before it is in the log. Without this wait a following
    // advance() could move the clock first, and the chunk would get a later stamp.
    ASSERT_TRUE(waitUntil([&] { return test::readFile(logPath()).size() >= logSizeAfter; }))
        << test::readFile(logPath());
  }
  std::string logPath() { return s.dir.file(kKey.String()); }

  // The clock and its mutex are declared before the service, so they are built earlier and
  // destroyed later. The service's threads call now() while the test moves the clock, hence the
  // mutex.
  std::mutex clockMu_;
  Clock::time_point clock_ = Clock::time_point(std::chrono::seconds(1800000000));
  Service s;
  int guest = -1;
};

TEST_F(LogStamps, NewFileGetsAStampFirstAndEveryLineAfterwards) {
  start(s.dir.path());
  // The first stamp stays 0 although "abc" comes at 5 ms. The newline inside that chunk gives
  // "def" the stamp 5. "ghi\n" continues that line at 15 ms and adds only its 4 bytes, 31 to 35,
  // because a newline at the end of a chunk gets no stamp yet. That stamp is written with the next
  // byte, at 5 + 10 + 1000 = 1015 ms.
  advance(5ms);
  chunk("abc\ndef", 12 + 7 + 12);
  advance(10ms);
  chunk("ghi\n", 35);
  advance(1000ms);
  chunk("jkl", 50);
  EXPECT_EQ(test::readFile(logPath()),
            "|0000000000|abc\n|0000000005|defghi\n|0000001015|jkl");
}

TEST_F(LogStamps, AppendedFileGetsNoFirstStampAndLongConnectionsGetElevenDigits) {
  test::writeFile(logPath(), "earlier\n");
  start(s.dir.path());
  chunk("boot\n", 13);
  // 116 days are 10,022,400,000 ms, one digit more than the usual ten, so ten is a minimum width
  // and not a limit. The sizes add up as 8 + 5 = 13 for the unstamped text, then a stamp of 13
  // characters and 4 bytes, 30 in all.
  advance(std::chrono::hours(24 * 116));
  chunk("late", 13 + 13 + 4);
  EXPECT_EQ(test::readFile(logPath()), "earlier\nboot\n|10022400000|late");
}

TEST_F(LogStamps, TruncateEmptiesTheFileOnTheNextConnectionOnly) {
  test::writeFile(logPath(), "earlier\n");
  // Registering here gives access to the record before it connects; start() registers the same key
  // again and gets this record back.
  auto rec = s.t->registerConsole(MuxDriver::kKVM, 0, kNode, kKey);
  rec->truncateLog = true;
  start(s.dir.path());
  // The emptied file still counts as an existing one: the expected 4 bytes are the text alone,
  // without a first stamp.
  chunk("new\n", 4);
  EXPECT_EQ(test::readFile(logPath()), "new\n");
  // The connection has used up the request, so a later one appends again.
  EXPECT_FALSE(rec->truncateLog);
}

TEST_F(LogStamps, EmptyLogDirectoryWritesNoFileAndWipeDoesNothing) {
  test::writeFile(logPath(), "kept\n");
  start("");
  // chunk() cannot be used here, as it waits for the log file to grow.
  guestWrite(guest, "output\n");
  ASSERT_EQ(s.collect(kKey, 7), "output\n");
  s.t->wipeDevice(kKey);
  EXPECT_EQ(test::readFile(logPath()), "kept\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir.path()),
                          std::filesystem::directory_iterator()),
            2);  // config.yml and the file the test wrote

  // The directory is looked up when the wipe runs, so setting it after the connection is enough
  // for the same call to delete the file now.
  s.t->config.MuxServer.LogDir = s.dir.path();
  s.t->wipeDevice(kKey);
  EXPECT_FALSE(std::filesystem::exists(logPath()));
}

}  // namespace
}  // namespace pkg::ttyplex

namespace pkg::ttyplex {
namespace {

TEST(Connect, FullUpstreamQueueHoldsThePumpAndPausesTheStreamWithoutLoss) {
  Service s;
  s.connectBoth();
  auto rec = startConnected(s, kQemu, MuxDriver::kKVM, 0, kNode, kKey);
  std::shared_ptr<StreamIO> stream;
  {
    std::lock_guard lk(rec->mu);
    stream = rec->server;
  }
  // Nobody takes from the queue (the dispatcher link is down): 100 chunks fill it, the reader
  // pump waits, the stream buffers up to its bound and then stops asking libvirt for more.
  std::string big;
  for (int i = 0; big.size() < 4 * StreamIO::kPauseAbove; ++i) big += fmt::format("{:09d}\n", i);
  // The guest writes on its own thread because the write blocks once the terminal is full, and it
  // only goes on when collect() below drains the queue. Joining before that would hang.
  std::thread guest([&] { guestWrite(s.fake->GuestFd(kNode.String()), big); });
  ASSERT_TRUE(waitUntil([&] { return stream->paused(); }, 10s));
  // The bound is checked after a chunk has been taken in, so the buffer may pass it by one chunk
  // at most.
  EXPECT_LE(stream->buffered(), StreamIO::kPauseAbove + StreamIO::kChunk);

  // The link comes back: everything arrives, in order.
  const std::string got = s.collect(kKey, big.size(), 30s);
  EXPECT_EQ(got.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings. Each line
  // carries a running number, so a lost, doubled or swapped chunk makes them differ.
  EXPECT_TRUE(got == big);
  guest.join();
}

}  // namespace
}  // namespace pkg::ttyplex
