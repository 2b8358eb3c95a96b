// An empty listen address serves IPv4 clients even where the system default is IPv6-only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/riveduda/listener.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace pkg::riveduda {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(RivedudaListenerSystem, EmptyAddressTakesIPv4WithBindV6OnlySet) {
  if (::geteuid() != 0) ORVEK_SKIP_OR_FAIL("needs root for a network namespace");
  tests::support::TestNetns ns("rvd-v6only-" + std::to_string(::getpid()));
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Exec("sysctl -q -w net.ipv6.bindv6only=1"));
  ASSERT_EQ(ns.ExecOut("sysctl -n net.ipv6.bindv6only").substr(0, 1), "1");
  ListenerPool pool(1);
  auto pc = pool.Open("", 0, "l/n/serial0", {});
  ASSERT_EQ(pc->error(), "");
  for (const char* addr : {"127.0.0.1", "::1"}) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(addr), pc->port()), ec);
    EXPECT_FALSE(ec) << addr << ": " << ec.message();
  }
  // An IPv6 address given explicitly follows the system default: IPv4 is refused.
  auto v6 = pool.Open("[::]", 0, "l/n/serial1", {});
  ASSERT_EQ(v6->error(), "");
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), v6->port()), ec);
  EXPECT_TRUE(ec);
  pc->Close();
  v6->Close();
}

}  // namespace
}  // namespace pkg::riveduda
