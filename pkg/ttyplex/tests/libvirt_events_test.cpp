// The libvirt side on the pseudo-terminal fake: connecting, domain events, lost connections,
// forced reconnection and the event loop's end.
#include <gtest/gtest.h>

#include <future>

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

// A guest has two ids. The node id is its libvirt domain name on the fake; the key is what
// registerConsole pairs with it and what collect and input use to address the console.
const kit::Uuid kVm = *kit::Uuid::Parse("2b3c4d5e-6f70-4182-9a3b-4c5d6e7f8091");
const kit::Uuid kVmKey = *kit::Uuid::Parse("a1b2c3d4-e5f6-4718-8293-a4b5c6d7e8f9");
const kit::Uuid kVm2 = *kit::Uuid::Parse("5e6f7081-92a3-44b5-8c6d-7e8f90a1b2c3");
const kit::Uuid kVm2Key = *kit::Uuid::Parse("c3d4e5f6-0718-4293-a4b5-c6d7e8f90a1b");
const kit::Uuid kCt = *kit::Uuid::Parse("8f90a1b2-c3d4-45e6-9f70-8192a3b4c5d6");
const kit::Uuid kCtKey = *kit::Uuid::Parse("e5f60718-2930-4a4b-b5c6-d7e8f90a1b2c");

// Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the text twice
// still adds 1.
int count(const kit::log::Capture& cap, std::string_view text) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.text.find(text) != std::string::npos;
  return n;
}

// The copy is taken under rec.mu because other threads may swap the stream. Holding it also keeps
// the old stream alive, so a later one cannot get the same address and pass for it in a
// comparison.
std::shared_ptr<StreamIO> serverOf(const SocketMux& rec) {
  std::lock_guard lk(rec.mu);
  return rec.server;
}

// A service with one running guest on each connection, both consoles connected.
struct TwoGuests {
  TwoGuests() {
    // The connections come first and the domains start last, so a start event finds its console
    // already registered.
    s.connectBoth();
    vm = s.t->registerConsole(MuxDriver::kKVM, 0, kVm, kVmKey);
    ct = s.t->registerConsole(MuxDriver::kLXC, 0, kCt, kCtKey);
    s.runDomain(kQemu, kVm);
    s.runDomain(kLxc, kCt);
    // A constructor cannot use ASSERT, which returns from the function, so a timeout here is
    // recorded and the test body still runs.
    EXPECT_TRUE(waitUntil([&] { return s.connected(*vm) && s.connected(*ct); }));
  }
  // Output from the guest reaches the queue.
  bool flows(const kit::Uuid& node, const kit::Uuid& key, const std::string& text) {
    // The text goes in by node id and comes out by key, so a match also proves the pairing.
    // Earlier output still unread would come out first and spoil the comparison, so a test must
    // collect what it writes.
    guestWrite(s.fake->GuestFd(node.String()), text);
    return s.collect(key, text.size()) == text;
  }
  // Declared before the console pointers and so destroyed after them.
  Service s;
  std::shared_ptr<SocketMux> vm, ct;
};

TEST(LibvirtConnect, RetriesEverySecondUntilTheDaemonAnswersThenConnectsItsConsoles) {
  Service s;
  auto rec = s.t->registerConsole(MuxDriver::kKVM, 0, kVm, kVmKey);
  s.fake->DefineDomain(kQemu, kVm.String());
  s.fake->StartDomain(kVm.String());  // running before ttyplex connects: no event reaches it
  // Three refusals and then success: three failure lines are expected below, while Opens counts
  // only the open that succeeded and stays at 1.
  s.fake->SetOpenFailures(kQemu, 3);
  kit::log::Capture cap;
  kit::log::SetVerbosity(1);
  EXPECT_TRUE(s.t->initLibvirtConn(kQemu));
  // The level is global and would outlive this test, so it goes back to 0.
  kit::log::SetVerbosity(0);
  EXPECT_EQ(count(cap, "Connecting to libvirt: Failed to connect socket to 'qemu:///system'"), 3);
  EXPECT_TRUE(cap.contains("Connecting to libvirt (qemu:///system)..."));
  EXPECT_TRUE(cap.contains("Connection to libvirt (qemu:///system) established!"));
  EXPECT_EQ(s.fake->Opens(kQemu), 1);
  EXPECT_TRUE(s.fake->HasDomainCallback(kQemu));
  EXPECT_NE(s.t->lvConn(kQemu), nullptr);
  // Checked without waiting: the consoles must be connected by the time initLibvirtConn returns.
  EXPECT_TRUE(s.connected(*rec));  // the connection's consoles were connected
}

TEST(LibvirtConnect, StopEndsTheRetriesWithoutAConnection) {
  Service s;
  // With -1 the fake goes on refusing, so only Stop can make initLibvirtConn return.
  s.fake->SetOpenFailures(kLxc, -1);
  kit::log::Capture cap;
  kit::log::SetVerbosity(1);
  // The call blocks while it retries, so it runs on its own thread and leaves this one free to
  // call Stop.
  auto f = std::async(std::launch::async, [&] { return s.t->initLibvirtConn(kLxc); });
  // Two failures show that the call is in its retry loop and not still at the first attempt.
  ASSERT_TRUE(waitUntil([&] { return count(cap, "Connecting to libvirt: ") >= 2; }));
  s.t->Stop();
  // The bounded wait comes before get(), which would block without a limit.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  kit::log::SetVerbosity(0);
  EXPECT_TRUE(cap.contains("cancelled"));
  EXPECT_EQ(s.t->lvConn(kLxc), nullptr);
}

TEST(LibvirtEvents, DomainNotNamedByAUuidIsLoggedOnEachEventAndIgnored) {
  Service s;
  s.connectBoth();
  auto rec = s.t->registerConsole(MuxDriver::kKVM, 0, kVm, kVmKey);
  s.fake->DefineDomain(kQemu, "router-1");
  kit::log::Capture cap;
  s.fake->StartDomain("router-1");
  s.fake->EmitDomainEvent("router-1", kDomainEventStopped);
  // The start gives one event and the emitted stop another, hence two lines.
  ASSERT_TRUE(waitUntil([&] { return count(cap, "UUID parse error") == 2; }));
  // The 8 is the length of "router-1".
  EXPECT_TRUE(cap.contains("UUID parse error invalid UUID length: 8"));
  EXPECT_FALSE(s.connected(*rec));
  for (const auto& l : cap.lines()) {
    // The event loop runs on its own thread, so its start line may still land in this capture.
    // Apart from it, each line must begin with the parse error; rfind with position 0 can match
    // only at the start.
    if (l.text != "Running the libvirt event loop") {
      EXPECT_EQ(l.text.rfind("UUID parse error", 0), 0u) << l.text;
    }
  }
}

TEST(LibvirtEvents, SuspendAndResumeKeepTheConsole) {
  TwoGuests g;
  auto before = serverOf(*g.vm);
  g.s.fake->EmitDomainEvent(kVm.String(), kDomainEventSuspended);
  g.s.fake->EmitDomainEvent(kVm.String(), kDomainEventResumed);
  g.s.fake->EmitDomainEvent(kVm.String(), 0);  // defined
  EXPECT_TRUE(g.flows(kVm, kVmKey, "still here\n"));
  // The same pointer shows that the stream was never replaced, which flowing output alone could
  // not tell.
  EXPECT_EQ(serverOf(*g.vm), before);
  EXPECT_FALSE(g.vm->cleanedUp);
}

TEST(LibvirtEvents, LostConnectionCleansUpOnlyItsOwnConsolesWhileTheOtherKeepsWorking) {
  TwoGuests g;
  // This console stays unconnected until its domain starts further down, when the LXC connection
  // is already lost.
  auto vm2 = g.s.t->registerConsole(MuxDriver::kKVM, 2, kVm2, kVm2Key);
  g.s.fake->DefineDomain(kQemu, kVm2.String());
  // Set before the loss; otherwise the first reopen could succeed and there would be no outage to
  // observe.
  g.s.fake->SetOpenFailures(kLxc, -1);
  kit::log::Capture cap;
  kit::log::SetVerbosity(1);
  g.s.fake->LoseConnection(kLxc, 2);
  ASSERT_TRUE(waitUntil([&] { return g.ct->cleanedUp.load(); }));
  // Two failed attempts prove that the reopening is under way, so the checks that follow run
  // during the outage.
  ASSERT_TRUE(waitUntil([&] { return count(cap, "Connecting to libvirt: ") >= 2; }));
  EXPECT_TRUE(cap.contains("Connection to libvirt closed: reason 2"));
  EXPECT_EQ(g.s.t->lvConn(kLxc), nullptr);

  // The other connection's console and events go on while this one cannot reopen.
  EXPECT_FALSE(g.vm->cleanedUp);
  EXPECT_TRUE(g.flows(kVm, kVmKey, "uninterrupted\n"));
  // Only a start event delivered by the QEMU connection can bring this console up now.
  g.s.fake->StartDomain(kVm2.String());
  ASSERT_TRUE(waitUntil([&] { return g.s.connected(*vm2); }));
  // Port 2 of the registration shows up in the device name, serial2.
  EXPECT_EQ(g.s.fake->LastConsoleOpen(kVm2.String()), "serial2 3");
  EXPECT_TRUE(g.flows(kVm2, kVm2Key, "new guest\n"));

  // Once the daemon answers again, that connection's consoles come back.
  g.s.fake->SetOpenFailures(kLxc, 0);
  ASSERT_TRUE(waitUntil([&] { return g.s.connected(*g.ct); }));
  kit::log::SetVerbosity(0);
  // One reconnection for the console whose connection was lost and none for the other, even after
  // several failed attempts to reopen.
  EXPECT_EQ(test::reconnects(*g.ct), 1);
  EXPECT_EQ(test::reconnects(*g.vm), 0);
  EXPECT_TRUE(g.flows(kCt, kCtKey, "# "));
  EXPECT_EQ(g.s.fake->Closes(kLxc), 1);  // the lost connection's reference was dropped
}

TEST(LibvirtEvents, DaemonRestartClosesBothAndEachReconnectsItsOwnConsoles) {
  TwoGuests g;
  g.s.fake->LoseConnection(kQemu, 1);
  g.s.fake->LoseConnection(kLxc, 1);
  // The first open was made by connectBoth, so 2 means one reopening each. This wait must precede
  // the next one: right after the loss the consoles may still count as connected through their old
  // streams.
  ASSERT_TRUE(waitUntil([&] { return g.s.fake->Opens(kQemu) == 2 && g.s.fake->Opens(kLxc) == 2; }));
  ASSERT_TRUE(waitUntil([&] { return g.s.connected(*g.vm) && g.s.connected(*g.ct); }));
  EXPECT_EQ(test::reconnects(*g.vm), 1);
  EXPECT_EQ(test::reconnects(*g.ct), 1);
  EXPECT_TRUE(g.flows(kVm, kVmKey, "back\n"));
  EXPECT_TRUE(g.flows(kCt, kCtKey, "back\n"));
}

// The reconnect thread may open a console before the client's loop has freed the stream of the
// lost connection. A session held on a live connection refuses a second one without force; a
// session of a lost connection went with the daemon and refuses nothing.
TEST(LibvirtEvents, AConsoleSessionOfALostConnectionHoldsNothing) {
  struct Case {
    const char* name;
    bool lose;
    bool second_opens;
  };
  const Case cases[] = {{"live session refuses", false, false}, {"lost session gone", true, true}};
  for (const Case& k : cases) {
    // The fake is driven directly, without a Service, so no reconnect thread or cleanup can free
    // the held stream. A new fake for each case keeps the first session out of the second case.
    testing::FakeLibvirt fake;
    fake.DefineDomain(kLxc, kCt.String());
    fake.StartDomain(kCt.String());
    auto first = fake.Open(kLxc);
    ASSERT_TRUE(first.ok()) << k.name;
    auto dom = (*first)->LookupByName(kCt.String());
    ASSERT_TRUE(dom.ok()) << k.name;
    auto held = (*dom)->OpenConsole("console0", 0);  // not freed while the second one opens
    ASSERT_TRUE(held.ok()) << k.name;
    if (k.lose) fake.LoseConnection(kLxc, 1);
    auto second = fake.Open(kLxc);
    ASSERT_TRUE(second.ok()) << k.name;
    auto again = (*second)->LookupByName(kCt.String());
    ASSERT_TRUE(again.ok()) << k.name;
    // The held stream is still in scope here. With lose false its session blocks this open; with
    // lose true the same open succeeds.
    auto opened = (*again)->OpenConsole("console0", 0);
    EXPECT_EQ(opened.ok(), k.second_opens) << k.name;
    if (!opened.ok()) {
      EXPECT_EQ(opened.error(), "operation failed: Active console session exists for this domain")
          << k.name;
    }
  }
}

TEST(LibvirtForceClose, OpenConsoleKeepsWorkingAndItsReconnectionIsRefusedAsUnclean) {
  TwoGuests g;
  auto before = serverOf(*g.vm);
  kit::log::Capture cap;
  kit::log::SetVerbosity(1);
  // Returns the number of references left on the old connection together with an optional error.
  auto [refs, err] = g.s.t->libvirtForceClose(kQemu);
  kit::log::SetVerbosity(0);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(refs, 1);  // the open console stream still holds the old connection
  EXPECT_TRUE(cap.contains("Forcing libvirt connection to close"));
  // The reopened connection tries to connect its consoles, but this one was never cleaned up, so
  // it is refused and keeps its old stream.
  EXPECT_TRUE(cap.contains("unclean console for node: " + kVm.String() + " on port: 0 of type: KVM"));
  EXPECT_FALSE(cap.contains("Connection to libvirt closed"));  // the close handler did not run
  // Read without waiting: the new connection is already open when libvirtForceClose returns.
  EXPECT_EQ(g.s.fake->Opens(kQemu), 2);
  EXPECT_EQ(serverOf(*g.vm), before);
  EXPECT_TRUE(g.flows(kVm, kVmKey, "same console\n"));
  // An empty result means that the input was accepted. Output was checked just above, so the old
  // stream is shown to work both ways.
  ASSERT_FALSE(g.s.input(kVmKey, "x").has_value());
  EXPECT_EQ(readGuest(g.s.fake->GuestFd(kVm.String()), 1), "x");
  EXPECT_FALSE(g.ct->cleanedUp);
}

TEST(LibvirtForceClose, UriWithoutAConnectionIsNotActive) {
  // connectBoth is left out on purpose, so there is no connection to close.
  Service s;
  auto [refs, err] = s.t->libvirtForceClose(kQemu);
  EXPECT_EQ(refs, 0);
  EXPECT_EQ(err, Error{"connection not active"});
}

TEST(LibvirtEventLoop, EndsOnStopAndReportsIt) {
  Service s;
  s.connectBoth();
  kit::log::Capture cap;
  kit::log::SetVerbosity(1);
  // Shows that the loop was still running, so that its end below can be put down to Stop.
  EXPECT_FALSE(s.loopEnd->Done());
  s.t->Stop();
  EXPECT_TRUE(s.loopEnd->WaitFor(5s));
  kit::log::SetVerbosity(0);
  // Checked right after the wait, so the line has to be logged before the end is signalled.
  EXPECT_TRUE(cap.contains("Done signaled for libvirt event loop..."));
}

}  // namespace
}  // namespace pkg::ttyplex
