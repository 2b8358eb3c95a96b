// Bind addresses and the API address.
#include <gtest/gtest.h>

#include "pkg/fabric/bindinfo.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {
namespace {

// Exercises the parsing of the API listen address and the building of bind settings from interface
// names, a listen address and a group name. The loopback tests use "lo" on both sides, so the
// expected addresses are known. The failure test spoils one argument at a time and reads the error
// in place of the info.
TEST(FabricBindInfoTest, ListenAddress) {
  struct Case {
    std::string in, address;
    int port;
    bool warns;
  };
  const std::vector<Case> cases = {
      {":9000", ":9000", 9000, false},
      {"10.0.0.1:8443", "10.0.0.1:8443", 8443, false},
      {"[::1]:7000", "[::1]:7000", 7000, false},
      {"10.0.0.1", "127.0.0.1:8080", 8080, true},
      {"10.0.0.1:api", "10.0.0.1:8080", 8080, false},
  };
  for (const auto& c : cases) {
    pkg::kit::log::Capture logs;
    auto [address, port] = parseListenAddress(c.in);
    EXPECT_EQ(address, c.address) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
    EXPECT_EQ(logs.contains("using default: 127.0.0.1:8080"), c.warns) << c.in;
  }
}

TEST(FabricBindInfoTest, LoopbackAddresses) {
  auto v4 = NewBindInfo("lo", "lo", ":9000", false, false, "root");
  ASSERT_FALSE(v4.error) << *v4.error;
  EXPECT_EQ(v4.info.LocalBindAddress, "127.0.0.1");
  EXPECT_EQ(v4.info.RemoteBindAddress, "127.0.0.1");
  EXPECT_EQ(v4.info.LocalBindZone, "lo");
  EXPECT_EQ(v4.info.Port, 9000);
  EXPECT_EQ(v4.info.APIaddress, ":9000");
  EXPECT_EQ(v4.info.UnixSockGid, 0u);

  // The first flag switches the local side alone: it yields ::1, while the remote address stays
  // IPv4.
  auto v6 = NewBindInfo("lo", "lo", ":9000", true, false, "root");
  ASSERT_FALSE(v6.error) << *v6.error;
  EXPECT_EQ(v6.info.LocalBindAddress, "::1");
  EXPECT_TRUE(v6.info.LocalUseIPv6);
  EXPECT_EQ(v6.info.RemoteBindAddress, "127.0.0.1");
}

TEST(FabricBindInfoTest, Failures) {
  auto noIf = NewBindInfo("nosuchif0", "lo", ":9000", false, false, "root");
  ASSERT_TRUE(noIf.error);
  // The prefix names the argument that failed; rfind with position 0 matches only at the start of
  // the text.
  EXPECT_EQ(noIf.error->rfind("local interface: ", 0), 0u) << *noIf.error;
  auto noRemote = NewBindInfo("lo", "nosuchif0", ":9000", false, false, "root");
  ASSERT_TRUE(noRemote.error);
  EXPECT_EQ(noRemote.error->rfind("remote interface: ", 0), 0u);
  auto noGroup = NewBindInfo("lo", "lo", ":9000", false, false, "no-such-group-x");
  ASSERT_TRUE(noGroup.error);
  EXPECT_EQ(noGroup.error->rfind("unix socket group: ", 0), 0u);
}

}  // namespace
}  // namespace pkg::fabric
