// The "udp" driver on loopback.
#include <ifaddrs.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/fabric/tests/test_support.h"
#include "pkg/fabric/udp_port.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {
namespace {

using testing::UdpSocket;

// The ports are 64-bit so that a value out of range, such as 65536, reaches validate() unchanged
// instead of wrapping to 0.
PortDocument Udp(std::int64_t lport, const std::string& host, std::int64_t rport) {
  PortDocument d{"udp", nlohmann::ordered_json::object()};
  d.config["lport"] = lport;
  d.config["host"] = host;
  d.config["rport"] = rport;
  return d;
}

// Each row pairs a document with the bind info it is judged against, since the same host can pass
// under one and fail under another. An empty error string stands for a document that is accepted.
TEST(FabricUdpPortTest, Validation) {
  BindInfo bi = testing::LoopbackBindInfo();
  BindInfo v6 = bi;
  v6.LocalUseIPv6 = true;
  BindInfo r6 = bi;
  // The counterpart for the remote side, needed by the rows that accept 2001:db8::1 and fe80::1.
  r6.RemoteUseIPv6 = true;
  struct Case {
    PortDocument doc;
    const BindInfo* bi;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Udp(2000, "", 2001), &bi, "host address can't be zero length"},
      {Udp(2000, "example.org", 2001), &bi, "host address must be an IP address"},
      {Udp(2000, "fe80::1%lo", 2001), &bi, "host address must be an IP address"},
      {Udp(2000, "::1", 2001), &bi, "host address IP protocol mismatch"},
      {Udp(2000, "::1", 2001), &v6, ""},
      {Udp(2000, "127.0.0.1", 2001), &v6, "host address IP protocol mismatch"},
      {Udp(2000, "10.1.1.1", 2001), &v6, ""},  // the remote side stays IPv4
      {Udp(2000, "::ffff:10.1.1.1", 2001), &bi, ""},
      {Udp(1024, "127.0.0.1", 65535), &bi, ""},
      {Udp(1023, "127.0.0.1", 2001), &bi, "illegal UDP port number"},
      {Udp(2000, "127.0.0.1", 65536), &bi, "illegal UDP port number"},
      // One peer, never a group: unspecified, broadcast, multicast and reserved addresses.
      {Udp(2000, "0.0.0.0", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "0.1.2.3", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "255.255.255.255", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "224.0.0.1", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "239.255.255.250", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "240.0.0.1", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "::ffff:224.0.0.251", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "::ffff:0.0.0.0", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "::", 2001), &v6, "host address must be a unicast address"},
      {Udp(2000, "::0", 2001), &bi, "host address must be a unicast address"},
      {Udp(2000, "ff02::1", 2001), &v6, "host address must be a unicast address"},
      {Udp(2000, "ff0e::1:3", 2001), &v6, "host address must be a unicast address"},
      {Udp(2000, "223.255.255.254", 2001), &bi, ""},
      {Udp(2000, "1.0.0.0", 2001), &bi, ""},
      {Udp(2000, "2001:db8::1", 2001), &r6, ""},
      {Udp(2000, "fe80::1", 2001), &r6, ""},
  };
  for (const auto& c : cases) {
    UdpPort p(c.doc, c.bi);
    // validate() runs without setup(), so no row opens a socket. The dumped config tells which row
    // failed.
    EXPECT_EQ(p.validate().value_or(""), c.error) << c.doc.config.dump();
  }
}

// A subnet broadcast address looks like an ordinary unicast one, so it can't be a fixed row in the
// table above. The test takes one from the interfaces of the machine it runs on.
TEST(FabricUdpPortTest, BroadcastAddressOfAnInterfaceIsRefused) {
  std::string broadcast;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr, text, sizeof text);
      // The limited broadcast address is passed over because the table already covers it. If
      // several interfaces qualify, the last one is used.
      if (std::string(text) != "255.255.255.255") broadcast = text;
    }
  }
  ::freeifaddrs(list);
  if (broadcast.empty()) GTEST_SKIP() << "no interface with a subnet broadcast address";
  BindInfo bi = testing::LoopbackBindInfo();
  UdpPort p(Udp(2000, broadcast, 2001), &bi);
  EXPECT_EQ(p.validate().value_or(""), "host address must be a unicast address") << broadcast;
}

// The key joins lport, host, bind zone and rport, so ports that differ only in host can be
// registered side by side. registerKey returns true when the key is already in the set, which
// makes EXPECT_FALSE the successful case.
TEST(FabricUdpPortTest, KeyTextAndRegistration) {
  BindInfo bi = testing::LoopbackBindInfo();
  UdpPort a(Udp(2000, "127.0.0.1", 2001), &bi), same(Udp(2000, "127.0.0.1", 2001), &bi),
      otherHost(Udp(2000, "127.0.0.2", 2001), &bi);
  EXPECT_EQ(a.udpPortString(), "2000:127.0.0.1:lo:2001");
  EXPECT_EQ(a.String(), "PORT <udp:CFG <2000:127.0.0.1:lo:2001>>");
  InUse set;
  EXPECT_FALSE(a.registerKey(set));
  EXPECT_TRUE(same.registerKey(set));
  EXPECT_FALSE(otherHost.registerKey(set));
  same.unregisterKey(set);  // removes the key whoever added it
  EXPECT_FALSE(a.registerKey(set));
}

TEST(FabricUdpPortTest, NotSetUpAndCloseTwice) {
  BindInfo bi = testing::LoopbackBindInfo();
  // The free port is given as rport because that is the one setup() binds; lport is only the
  // peer's port.
  UdpPort p(Udp(2000, "127.0.0.1", testing::FreeUdpPort()), &bi);
  std::uint8_t buf[16];
  EXPECT_EQ(p.readPacket(buf).err.value_or(""), kPortNotSetUp);
  EXPECT_EQ(p.writePacket(buf).err.value_or(""), kPortNotSetUp);
  p.close();
  // An Error holds a value only on failure, so false means that setup worked, here even after an
  // earlier close().
  ASSERT_FALSE(p.setup("seed"));
  p.close();
  p.close();
  EXPECT_EQ(p.readPacket(buf).err.value_or(""), kPortNotSetUp);
}

TEST(FabricUdpPortTest, ReadsFromPeerWritesToPeerAndRefusesStrangers) {
  BindInfo bi = testing::LoopbackBindInfo();
  UdpSocket peer;
  int rport = testing::FreeUdpPort();
  // The port numbers are seen from the peer: it sends from lport, here the test socket's own port,
  // and the driver listens on rport.
  UdpPort p(Udp(peer.port, "127.0.0.1", rport), &bi);
  ASSERT_FALSE(p.setup("seed"));
  EXPECT_EQ(p.listenAddress(), "127.0.0.1:" + std::to_string(rport));

  peer.sendTo(rport, "hello");
  std::uint8_t buf[3];
  // Five bytes were sent into a buffer of three, so the read returns 3 and "hel", without an
  // error.
  ReadResult r = p.readPacket(buf);  // cut to the buffer's length
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "hel");

  // This socket differs from the configured peer in both address and port, yet it can still reach
  // the listening port over loopback.
  testing::UdpSocket stranger("127.0.0.3");
  ASSERT_NE(stranger.port, 0);
  ASSERT_TRUE(stranger.sendTo(rport, "xyz!"));
  std::uint8_t big[100];
  ReadResult d = p.readPacket(big);
  // A refused datagram still reports its length, so a caller has to look at err, not at n, before
  // it uses the buffer.
  EXPECT_EQ(d.n, 4u);
  EXPECT_EQ(d.err.value_or(""), kPacketDropped);

  WriteResult w = p.writePacket(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("out"), 3));
  EXPECT_EQ(w.n, 3u);
  // recv() gives up after two seconds with an empty string, so a lost frame fails the comparison
  // instead of hanging the test.
  EXPECT_EQ(peer.recv(), "out");
  p.close();
}

TEST(FabricUdpPortTest, SetupOnATakenPortFails) {
  BindInfo bi = testing::LoopbackBindInfo();
  // This socket stays open until the test ends and keeps its port occupied while setup() tries to
  // bind the same address and port.
  UdpSocket taken;
  UdpPort p(Udp(2000, "127.0.0.1", taken.port), &bi);
  // The capture has to exist before setup() runs, or the log line checked at the end would be
  // missed.
  pkg::kit::log::Capture logs;
  // The driver's error first, then the address and the system's reason.
  EXPECT_EQ(p.setup("seed").value_or(""), fmt::format("{}: listen udp 127.0.0.1:{}: bind: {}", kPortSetupFailed,
                                                      taken.port, std::strerror(EADDRINUSE)));
  EXPECT_TRUE(logs.contains("listen failed: "));
}

TEST(FabricUdpPortTest, RemoteHostBindsTheRemoteAddress) {
  BindInfo bi = testing::LoopbackBindInfo();
  bi.RemoteBindAddress = "127.0.0.9";
  int rport = testing::FreeUdpPort();
  UdpPort remote(Udp(2000, "10.9.9.9", rport), &bi);
  ASSERT_FALSE(remote.setup("s"));
  EXPECT_EQ(remote.listenAddress(), "127.0.0.9:" + std::to_string(rport));
  UdpPort local(Udp(2000, "127.0.0.1", rport), &bi);
  ASSERT_FALSE(local.setup("s"));
  EXPECT_EQ(local.listenAddress(), "127.0.0.1:" + std::to_string(rport));
}

}  // namespace
}  // namespace pkg::fabric
