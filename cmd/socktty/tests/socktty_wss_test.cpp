// Port 443 means wss. The test takes a network namespace of its own so that it can serve TLS on
// 127.0.0.1:443 without touching the machine's port 443.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "cmd/socktty/tests/harness.h"
#include "tests/support/skip.h"
#include "tests/support/tls_cert.h"

namespace socktty::testing {
namespace {

namespace ws = pkg::net::ws;

bool LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

class SockttyWss : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace belongs to this test process alone; it goes away with the process.
    if (::unshare(CLONE_NEWNET) != 0) ORVEK_SKIP_OR_FAIL("needs root for a network namespace");
    ASSERT_TRUE(LoopbackUp());
    cert_ = tests::support::MakeSelfSignedCert({"127.0.0.1"});
  }

  std::unique_ptr<tests::support::TestCert> cert_;
};

TEST_F(SockttyWss, Port443DialsWssAndChecksTheCertificate) {
  FakeDispatcher disp({.tls = tests::support::ServerTlsContext(*cert_), .listen = "127.0.0.1:443"});
  ASSERT_EQ(disp.port(), 443);

  // Trusted through the system's default trust file setting: the session runs over TLS.
  {
    Socktty proc({.args = {"-host", "127.0.0.1", kKey},
                  .env = {{"SSL_CERT_FILE", cert_->cert_file.string()}}});
    ASSERT_TRUE(disp.WaitConnection()) << proc.Stderr();
    EXPECT_EQ(disp.uuid(), kKey);
    proc.ReadUntil("'^]'.\r\n");
    proc.Type("x");
    auto m = disp.NextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "x");
    disp.Send(ws::MessageType::kBinary, "secure");
    proc.ReadUntil("secure");
    proc.Type("\x1d");
    EXPECT_EQ(proc.Wait(), 0);
  }

  // Not trusted: the dial fails on the certificate and socktty says so.
  Socktty proc({.args = {"-host", "127.0.0.1", kKey},
                .env = {{"SSL_CERT_FILE", "/nonexistent"}, {"SSL_CERT_DIR", "/nonexistent"}}});
  EXPECT_EQ(proc.Wait(), 1);
  std::string out = proc.ReadUntil("disconnected.\r\n");
  EXPECT_EQ(out.rfind("dial: ", 0), 0u) << out;
  EXPECT_NE(out.find("certificate"), std::string::npos) << out;
}

// A plain websocket on 443 does not answer a TLS handshake: -port 443 never falls back to ws.
TEST_F(SockttyWss, Port443NeverSpeaksPlainWs) {
  FakeDispatcher disp({.listen = "127.0.0.1:443"});
  Socktty proc({.args = {"-host", "127.0.0.1", "-port", "443", kKey}});
  EXPECT_EQ(proc.Wait(10s), 1);
  EXPECT_EQ(proc.ReadUntil("disconnected.\r\n").rfind("dial: ", 0), 0u);
  EXPECT_FALSE(disp.WaitConnection(100ms));
}

}  // namespace
}  // namespace socktty::testing
