// Pieces of the `ui` server: where it listens, which request ids it keeps, what its log shows,
// and that its port is its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/riveduda/ui_server.h"

namespace pkg::riveduda {
namespace {

// Checks the helpers that decide where the web interface listens, which request ids it accepts and
// how a request target is logged, then the listening server itself. The first three tests are
// tables of inputs and results for free functions without state. The last one binds real loopback
// sockets: one UiServer takes a port, and a plain socket and a second UiServer must both fail to
// get it.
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
    // Order counts as well as content: UiServer::Listen fails if the first host cannot be bound
    // but just warns about a later one.
    EXPECT_EQ(UiListenHosts(c.listen_address), c.hosts) << c.listen_address;
    // localhost follows the setting although it yields the same two hosts as the fallback, so this
    // cannot be worked out from the host list.
    EXPECT_EQ(UiFollowsListenAddress(c.listen_address), c.follows) << c.listen_address;
  }
}

TEST(RivedudaUi, RequestIdsKeptOnlyWhenShortAndPrintable) {
  EXPECT_TRUE(UsableRequestId("abc-123"));
  // 64 characters is the longest id accepted; 65 below is refused.
  EXPECT_TRUE(UsableRequestId(std::string(64, 'x')));
  EXPECT_TRUE(UsableRequestId("a b~!"));
  EXPECT_FALSE(UsableRequestId(""));
  EXPECT_FALSE(UsableRequestId(std::string(65, 'x')));
  EXPECT_FALSE(UsableRequestId("tab\there"));
  EXPECT_FALSE(UsableRequestId("bell\x07"));
  // The last two bytes lie outside 0x20 to 0x7e, so text beyond ASCII is refused whether char is
  // signed or not.
  EXPECT_FALSE(UsableRequestId("caf\xc3\xa9"));
}

TEST(RivedudaUi, TheRequestLogNeverShowsTheKey) {
  // Names are decoded before comparison but logged as written: %6Bey reads as key, so its value is
  // hidden. A bare key gains the mark too, while keys and akey merely contain the word and stay
  // whole.
  const struct {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/", "/"},
      {"/?key=abc", "/?key=(key)"},
      {"/index.html?key=abc&x=1", "/index.html?key=(key)&x=1"},
      {"/?x=1&key=abc", "/?x=1&key=(key)"},
      {"/?key", "/?key=(key)"},
      {"/?%6Bey=abc", "/?%6Bey=(key)"},
      {"/?keys=abc&akey=b", "/?keys=abc&akey=b"},
      {"/api/list?load", "/api/list?load"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedTarget(c.target), c.logged) << c.target;
}

// No other socket binds the interface's port while it listens, on Windows neither (where
// SO_REUSEADDR would let it), and a second interface on the port is told the port is taken.
TEST(RivedudaUi, ThePortIsTheInterfacesAlone) {
  std::ostringstream out, err;
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "RIVEDUDA_LISTEN_ADDRESS") return std::string("127.0.0.1");
    if (name == "RIVEDUDA_UI_SERVER_PORT") return std::string("0");
    return std::nullopt;
  };
  Riveduda r("/nonexistent/config.yaml", "labs.yaml", "", env, out, err);
  UiServer first(r, out);
  ASSERT_EQ(first.Listen(), "");
  // Port 0 lets the system choose, and Listen stores the number before it returns. Start is not
  // called, since listening alone already holds the port.
  const uint16_t port = first.port();
  ASSERT_NE(port, 0);

  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor other(io);
  other.open(asio::ip::tcp::v4());
  other.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  other.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "another socket took the port";

  // Replaces the 0 from the environment; without this the second server would be given a free port
  // and succeed.
  r.UIServerPort(port);
  UiServer second(r, out);
  std::string error = second.Listen();
  // Lowered because the case of the system's message can differ between platforms.
  std::transform(error.begin(), error.end(), error.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(error.find("bind: address already in use"), std::string::npos) << error;
  first.Shutdown(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace pkg::riveduda
