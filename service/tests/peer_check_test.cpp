/*
 * Requests built by hand are passed to the peer check, with no server running, to pin down who may
 * call internal paths. Each is wrapped in a context whose remote text names the peer, "@" being
 * the unix socket; the check returns quietly to allow it and throws a 403 HttpError to refuse it.
 * The secret reaches the check through a callback that may return nothing. The header test and the
 * secret file reader are also tried directly, and the reader gives the same kind of optional
 * value.
 */
#include "service/api/peer_check.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/api/api_error.h"

namespace {

namespace fs = std::filesystem;
using service::api::PeerCheck;

// Only the unix socket and the compute secret pass: a loopback peer is any account of this
// host, and a registered compute host's address is any process there.
TEST(PeerCheck, WhoMayCallInternalPaths) {
  PeerCheck check([] { return std::optional<std::string>("s3cret-value"); });
  struct Case {
    const char* remote;
    const char* authorization;
    bool forwarded;
    bool allowed;
  };
  // The three near misses differ in the last character, by one more and by one less, so only the
  // whole value matches. A forwarding header overrides everything else: the last two rows would
  // pass without it.
  const Case cases[] = {
      {"@", "", false, true},
      {"@", "Bearer wrong", false, true},  // the socket's mode and group decide, not the header
      {"127.0.0.1:40000", "", false, false},
      {"127.8.9.1:40000", "", false, false},
      {"[::1]:40000", "", false, false},
      {"[::ffff:127.0.0.1]:40000", "", false, false},
      {"127.0.0.1:40000", "Bearer s3cret-value", false, true},
      {"[::1]:40000", "Bearer s3cret-value", false, true},
      {"192.0.2.20:5000", "", false, false},
      {"[2001:db8::30]:5000", "", false, false},
      {"192.0.2.99:5000", "Bearer s3cret-value", false, true},
      {"192.0.2.99:5000", "Bearer s3cret-valuX", false, false},
      {"192.0.2.99:5000", "Bearer s3cret-value2", false, false},
      {"192.0.2.99:5000", "Bearer s3cret-valu", false, false},
      {"192.0.2.99:5000", "s3cret-value", false, false},
      {"127.0.0.1:40000", "bearer s3cret-value", false, false},
      {"127.0.0.1:40000", "Bearer s3cret-value", true, false},
      {"@", "", true, false},
  };
  for (const auto& c : cases) {
    pkg::net::Request req{pkg::net::http::verb::get, "/api/internal/consoles", 11};
    // Empty text means that no Authorization header is set at all, which is not the same as an
    // empty one.
    if (*c.authorization) req.set("Authorization", c.authorization);
    if (c.forwarded) req.set("X-Real-IP", "198.51.100.1");
    pkg::net::RequestContext ctx{req, {}, c.remote};
    if (c.allowed) {
      EXPECT_NO_THROW(check.check(ctx)) << c.remote << " " << c.authorization;
    } else {
      try {
        check.check(ctx);
        ADD_FAILURE() << "allowed " << c.remote << " " << c.authorization << " forwarded=" << c.forwarded;
      } catch (const service::api::HttpError& e) {
        EXPECT_EQ(e.status(), 403u);
      }
    }
  }

  // Without a secret set up, no bearer value opens the paths (not even an empty one), and the
  // socket still does.
  PeerCheck no_secret([] { return std::optional<std::string>(); });
  // A loopback and an outside address, since neither may gain from the missing secret.
  for (const char* remote : {"192.0.2.99:1", "127.0.0.1:1"}) {
    pkg::net::Request req{pkg::net::http::verb::get, "/api/internal/consoles", 11};
    // An unset secret treated as an empty string would match this value.
    req.set("Authorization", "Bearer ");
    pkg::net::RequestContext ctx{req, {}, remote};
    EXPECT_THROW(no_secret.check(ctx), service::api::HttpError) << remote;
  }
  pkg::net::Request req{pkg::net::http::verb::get, "/api/internal/consoles", 11};
  pkg::net::RequestContext on_socket{req, {}, "@"};
  EXPECT_NO_THROW(no_secret.check(on_socket));
}

// Header names match in any letter case, as "FORWARDED" shows. A new request for each name keeps
// one match from hiding a miss in the next.
TEST(PeerCheck, AnyForwardingHeaderMakesAPeerNonLocal) {
  const char* const forwarding[] = {"X-Forwarded-For", "Forwarded",       "X-Real-IP",      "X-Forwarded-Host",
                                    "x-forwarded-proto", "FORWARDED",     "Via",            "True-Client-IP",
                                    "X-Client-IP",     "X-Cluster-Client-IP", "Client-IP"};
  for (const char* name : forwarding) {
    pkg::net::Request req{pkg::net::http::verb::get, "/api/internal/consoles", 11};
    req.set(name, "198.51.100.1");
    EXPECT_TRUE(PeerCheck::carries_forwarding_header(req)) << name;
  }
  pkg::net::Request plain{pkg::net::http::verb::get, "/api/internal/consoles", 11};
  // Names that merely resemble the listed ones must not count. All four sit in one request, so a
  // single false result covers them.
  for (const char* name : {"Host", "X-Request-Id", "Forwardedness", "X-Forwarded"}) plain.set(name, "x");
  EXPECT_FALSE(PeerCheck::carries_forwarding_header(plain));
}

TEST(PeerCheck, SecretFileIsBoundedAndStripped) {
  fs::path file = fs::temp_directory_path() / ("secret-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read. Each later write replaces the content.
  std::ofstream(file) << "  abc123\n\n";
  EXPECT_EQ(service::api::read_secret_file(file.string()), "abc123");
  std::ofstream(file) << " \n";
  // A file of nothing but white space counts as no secret, not as an empty one.
  EXPECT_EQ(service::api::read_secret_file(file.string()), std::nullopt);
  std::ofstream(file) << std::string(70 * 1024, 'k');
  // 70 KiB is cut to the first 64 KiB rather than refused.
  EXPECT_EQ(service::api::read_secret_file(file.string())->size(), 64u * 1024);
  fs::remove(file);
  // A missing file gives no value and does not throw.
  EXPECT_EQ(service::api::read_secret_file(file.string()), std::nullopt);
}

}  // namespace
