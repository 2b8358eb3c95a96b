// The device lifecycle and the capture worker, run for real on a fake capture.
#include <gtest/gtest.h>

#include "pkg/kit/log.h"
#include "pkg/snooper/snooper.h"
#include "pkg/snooper/tests/fake_capture.h"
#include "pkg/snooper/tests/frames.h"
#include "pkg/snooper/tests/manual_clock.h"

namespace pkg::snooper {
namespace {

namespace t = pkg::snooper::testing;
using namespace std::chrono_literals;

// The low 16 bits of i fill the last two bytes, so addresses stay distinct for i up to 65535.
// Mac(999) is 52:54:00:00:03:e7, which keeps the 52:54:00 prefix that the default filter lists.
std::string Mac(int i) { return fmt::format("52:54:00:00:{:02x}:{:02x}", (i >> 8) & 0xff, i & 0xff); }
std::string Ip(int i) { return fmt::format("10.1.{}.{}", (i >> 8) & 0xff, i & 0xff); }

// Make must run before a test touches opener_ or snooper_, since both stay null until then. Tests
// queue frames on a named wire, and a worker thread reads them, so results are polled with
// Eventually.
class WorkerTest : public ::testing::Test {
 protected:
  void Make(SnooperConfig cfg = {}) {
    auto opener = std::make_unique<t::FakeOpener>();
    // The raw pointer is taken before ownership moves into the Snooper, so a test can still reach
    // the fake wires. It is good only while that Snooper lives.
    opener_ = opener.get();
    snooper_ = std::make_unique<Snooper>(std::move(cfg), daemon_, std::move(opener), clock_);
  }
  // Gives 0 both for a device that is not running and for one with an empty table, so a 0 alone
  // does not show that the device exists.
  size_t Learnt(const std::string& dev) {
    auto d = snooper_->GetDevice(dev);
    return d ? d->table().size() : 0;
  }

  // Members are destroyed in reverse order, so the context and the clock, declared first, outlive
  // the Snooper built with them.
  std::shared_ptr<Context> daemon_ = Context::Root();
  t::ManualClock clock_;
  t::FakeOpener* opener_ = nullptr;
  std::unique_ptr<Snooper> snooper_;
};

TEST_F(WorkerTest, RateWindowAnalysesTheFirstMaxPpsReads) {
  SnooperConfig cfg;
  cfg.max_pps = 1000;
  Make(cfg);
  auto wire = opener_->Wire("br0");
  // The frames are queued before the start and the clock is not advanced until later, so all 1500
  // reads fall into one rate window.
  for (int i = 0; i < 1500; ++i) wire->Push(t::ArpRequest(Mac(i), Ip(i), "10.0.0.254"));
  ASSERT_EQ(snooper_->StartDevice("br0"), "");
  ASSERT_TRUE(t::Eventually([&] { return wire->Pending() == 0; }));
  // An empty wire shows that the frames were taken, not that the last one was handled. The pause
  // lets the table settle and gives a surplus entry time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Learnt("br0"), 1000u);
  // The learnt ones are the first 1000 frames read.
  auto dev = snooper_->GetDevice("br0");
  // Indexes start at 0, so frame 999 is the thousandth and last one learnt, and frame 1000 is the
  // first one dropped.
  EXPECT_TRUE(dev->table().With(Mac(999), [](HostInfo&) {}));
  EXPECT_FALSE(dev->table().With(Mac(1000), [](HostInfo&) {}));

  // A new window starts once a second has passed; its end logs the overrun at verbosity 2.
  pkg::kit::log::SetVerbosity(2);
  // The capture is in place before the clock moves, or the worker could log the overrun unseen.
  pkg::kit::log::Capture cap;
  clock_.Advance(1001ms);
  ASSERT_TRUE(t::Eventually([&] { return cap.contains("We were above max. PPS in the last interval (1s)"); }));
  pkg::kit::log::SetVerbosity(0);
  // These ten addresses are new to the table, so it grows from 1000 to 1010. The 500 frames
  // dropped earlier are not made up for.
  for (int i = 2000; i < 2010; ++i) wire->Push(t::ArpRequest(Mac(i), Ip(i), "10.0.0.254"));
  ASSERT_TRUE(t::Eventually([&] { return Learnt("br0") == 1010u; }));
}

TEST_F(WorkerTest, MaxPpsZeroDropsEveryFrame) {
  SnooperConfig cfg;
  // Zero is a real limit of no frames, not a way to switch the limit off.
  cfg.max_pps = 0;
  Make(cfg);
  auto wire = opener_->Wire("br0");
  for (int i = 0; i < 20; ++i) wire->Push(t::ArpRequest(Mac(i), Ip(i), "10.0.0.254"));
  ASSERT_EQ(snooper_->StartDevice("br0"), "");
  ASSERT_TRUE(t::Eventually([&] { return wire->Pending() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Learnt("br0"), 0u);
}

TEST_F(WorkerTest, StartSetsTheFilterAndStopClosesTheHandle) {
  Make();
  ASSERT_EQ(snooper_->StartDevice("br0"), "");
  auto wire = opener_->Wire("br0");
  // Offset 6 is the source MAC, so 52:54:00 becomes 0x5254 over two bytes and 0x00 at offset 8.
  // The port 67 term stands outside the OUI condition and matches whatever the sender's MAC.
  EXPECT_EQ(wire->Filters(),
            std::vector<std::string>{"((ether[6:2] == 0x5254 and ether[8:1] == 0x00) or (ether[6:2] == 0xaabb and "
                                     "ether[8:1] == 0xcc)) and (icmp6 or arp) or udp port 67"});
  // Start reports success as an empty string and failure as its text.
  EXPECT_EQ(snooper_->StartDevice("br0"), "already running on device br0");
  wire->Push(t::NeighborAdvertisement("52:54:00:00:00:01", "fe80::1", "fe80::1"));
  ASSERT_TRUE(t::Eventually([&] { return Learnt("br0") == 1u; }));  // the first capture still runs

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(snooper_->StopDevice("br0"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(wire->Closed());
  EXPECT_TRUE(snooper_->DeviceNames().empty());
  EXPECT_FALSE(snooper_->StopDevice("br0"));
  // Start again: a new handle on the same name.
  ASSERT_EQ(snooper_->StartDevice("br0"), "");
  EXPECT_FALSE(opener_->Wire("br0")->Closed());
  EXPECT_EQ(opener_->Wire("br0")->Opens(), 2);
}

TEST_F(WorkerTest, FailedStartsLeaveNoDevice) {
  Make();
  opener_->FailOpen("nope0", "can't set PCAP active: No such device exists");
  EXPECT_EQ(snooper_->StartDevice("nope0"), "can't set PCAP active: No such device exists");
  EXPECT_TRUE(snooper_->DeviceNames().empty());

  // The filter is set after the handle is opened, so this failure must also close the handle, as
  // checked below.
  opener_->Wire("br1")->filter_error = "syntax error";
  EXPECT_EQ(snooper_->StartDevice("br1"), "set PCAP ether src filter: syntax error");
  EXPECT_TRUE(snooper_->DeviceNames().empty());
  EXPECT_TRUE(opener_->Wire("br1")->Closed());
}

TEST_F(WorkerTest, RealCaptureOnAMissingInterfaceFailsAtActivation) {
  Snooper s(SnooperConfig{}, daemon_, NewPcapOpener(), clock_);
  const std::string text = s.StartDevice("nosuchdev0");
  // Tests for a prefix; the rest of the text comes from the capture library and can differ between
  // systems.
  EXPECT_EQ(text.rfind("can't set PCAP active: ", 0), 0u) << text;
  EXPECT_TRUE(s.DeviceNames().empty());
}

TEST_F(WorkerTest, CaptureErrorRemovesTheDeviceAndReleasesItsHandle) {
  Make();
  ASSERT_EQ(snooper_->StartDevice("br0"), "");
  auto wire = opener_->Wire("br0");
  pkg::kit::log::Capture cap;
  {
    // The worker reads this field on its own thread, so the write takes the wire's mutex.
    std::lock_guard lock(wire->mu);
    wire->read_error = "The interface went down";
  }
  ASSERT_TRUE(t::Eventually([&] { return snooper_->DeviceNames().empty(); }));
  ASSERT_TRUE(t::Eventually([&] { return wire->Closed(); }));
  EXPECT_TRUE(cap.contains("PCAP handle error on br0 with The interface went down"));
  EXPECT_FALSE(snooper_->StopDevice("br0"));
}

TEST_F(WorkerTest, OuiChangeRestartsWithTheNewFilterAndKeepsAddresses) {
  Make();
  ASSERT_EQ(snooper_->StartDevice("br0"), "");
  auto wire = opener_->Wire("br0");
  wire->Push(t::ArpRequest("52:54:00:00:00:01", "10.0.0.1", "10.0.0.2"));
  ASSERT_TRUE(t::Eventually([&] { return Learnt("br0") == 1u; }));

  // One malformed entry rejects the whole list, the valid 52:54:00 included.
  auto err = snooper_->SetOuis({"52:54:00", "zz:00:00"});
  ASSERT_TRUE(err);
  EXPECT_EQ(snooper_->ouis().size(), 2u);  // unchanged
  EXPECT_EQ(wire->Filters().size(), 1u);

  ASSERT_FALSE(snooper_->SetOuis({"02-00-00"}));
  EXPECT_EQ(wire->Filters().back(), "((ether[6:2] == 0x0200 and ether[8:1] == 0x00)) and (icmp6 or arp) or udp port 67");
  EXPECT_FALSE(wire->Closed());
  EXPECT_EQ(Learnt("br0"), 1u);
  wire->Push(t::ArpRequest("52:54:00:00:00:02", "10.0.0.2", "10.0.0.1"));  // no longer listed
  wire->Push(t::ArpRequest("02:00:00:00:00:03", "10.0.0.3", "10.0.0.1"));
  // The unlisted frame was queued first. The count of 2 and the lookup below together show that
  // the listed one was learnt instead.
  ASSERT_TRUE(t::Eventually([&] { return Learnt("br0") == 2u; }));
  auto dev = snooper_->GetDevice("br0");
  EXPECT_TRUE(dev->table().With("02:00:00:00:00:03", [](HostInfo&) {}));

  // An empty list drops the OUI terms and learns from every MAC.
  ASSERT_FALSE(snooper_->SetOuis({}));
  EXPECT_EQ(wire->Filters().back(), "icmp6 or arp or udp port 67");
  wire->Push(t::ArpRequest("0e:00:00:00:00:04", "10.0.0.4", "10.0.0.1"));
  ASSERT_TRUE(t::Eventually([&] { return Learnt("br0") == 3u; }));
  EXPECT_EQ(snooper_->config().filter_oui->size(), 2u);  // the configuration is untouched
}

TEST_F(WorkerTest, StopAllAndShutdownWaitAndClose) {
  Make();
  for (const char* d : {"br0", "br1", "br2"}) ASSERT_EQ(snooper_->StartDevice(d), "");
  snooper_->StopAll();
  EXPECT_TRUE(snooper_->DeviceNames().empty());
  // Checked without polling: StopAll has to return with the handles already closed.
  for (const char* d : {"br0", "br1", "br2"}) EXPECT_TRUE(opener_->Wire(d)->Closed()) << d;

  for (const char* d : {"br3", "br4"}) ASSERT_EQ(snooper_->StartDevice(d), "");
  daemon_->Cancel();  // a stop signal ends every capture worker
  const auto t0 = std::chrono::steady_clock::now();
  snooper_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  for (const char* d : {"br3", "br4"}) EXPECT_TRUE(opener_->Wire(d)->Closed()) << d;
}

}  // namespace
}  // namespace pkg::snooper
