// Pieces of the `ui` server that need no socket: where it listens, which request ids it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/riveduda/ui_server.h"

namespace pkg::riveduda {
namespace {

TEST(RivedudaUi, ListensOnLoopbackWhateverListenAddressSays) {
  using Hosts = std::vector<std::string>;
  const struct {
    const char* listen_address;
    Hosts hosts;
    bool follows;
  } cases[] = {
      {"[::1]", {"::1"}, true},
      {"::1", {"::1"}, true},
      {"127.0.0.1", {"127.0.0.1"}, true},
      {"127.0.0.2", {"127.0.0.2"}, true},
      {"localhost", {"127.0.0.1", "::1"}, true},
      {"", {"127.0.0.1", "::1"}, false},
      {"0.0.0.0", {"127.0.0.1", "::1"}, false},
      {"[::]", {"127.0.0.1", "::1"}, false},
      {"192.0.2.10", {"127.0.0.1", "::1"}, false},
      {"desk.example", {"127.0.0.1", "::1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UiListenHosts(c.listen_address), c.hosts) << c.listen_address;
    EXPECT_EQ(UiFollowsListenAddress(c.listen_address), c.follows) << c.listen_address;
  }
}

TEST(RivedudaUi, RequestIdsKeptOnlyWhenShortAndPrintable) {
  EXPECT_TRUE(UsableRequestId("abc-123"));
  EXPECT_TRUE(UsableRequestId(std::string(64, 'x')));
  EXPECT_TRUE(UsableRequestId("a b~!"));
  EXPECT_FALSE(UsableRequestId(""));
  EXPECT_FALSE(UsableRequestId(std::string(65, 'x')));
  EXPECT_FALSE(UsableRequestId("tab\there"));
  EXPECT_FALSE(UsableRequestId("bell\x07"));
  EXPECT_FALSE(UsableRequestId("caf\xc3\xa9"));
}

}  // namespace
}  // namespace pkg::riveduda
