#include "service/api/peer_check.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvek_core/db/db_handler.h"
#include "orvek_core/models/models.h"
#include "service/api/api_error.h"

namespace {

namespace fs = std::filesystem;
namespace oc = orvek_core;
using service::api::PeerCheck;

TEST(PeerCheck, WhoMayCallInternalPaths) {
  fs::path dir = fs::temp_directory_path() / ("peer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    oc::db::DbHandler db((dir / "controller.db").string());
    auto s = db.db_session_cls()();
    auto host = oc::models::make<oc::models::ComputeHost>();
    host->set_hostname("compute-2");
    host->set_server_address("192.0.2.20");
    s.add(host);
    auto v6 = oc::models::make<oc::models::ComputeHost>();
    v6->set_hostname("compute-3");
    v6->set_server_address("2001:db8::30");
    s.add(v6);
    s.commit();

    PeerCheck check([] { return std::optional<std::string>("s3cret-value"); });
    struct Case {
      const char* remote;
      const char* authorization;
      bool forwarded;
      bool allowed;
    };
    const Case cases[] = {
        {"@", "", false, true},
        {"127.0.0.1:40000", "", false, true},
        {"127.8.9.1:40000", "", false, true},
        {"[::1]:40000", "", false, true},
        {"[::ffff:127.0.0.1]:40000", "", false, true},
        {"192.0.2.20:5000", "", false, true},
        {"[2001:db8::30]:5000", "", false, true},
        {"[::ffff:192.0.2.20]:5000", "", false, true},
        {"192.0.2.99:5000", "", false, false},
        {"192.0.2.99:5000", "Bearer s3cret-value", false, true},
        {"192.0.2.99:5000", "Bearer s3cret-valuX", false, false},
        {"192.0.2.99:5000", "Bearer s3cret-value2", false, false},
        {"192.0.2.99:5000", "s3cret-value", false, false},
        {"127.0.0.1:40000", "", true, false},
        {"@", "", true, false},
        {"192.0.2.20:5000", "", true, false},
    };
    for (const auto& c : cases) {
      pkg::net::Request req{pkg::net::http::verb::get, "/api/internal/consoles", 11};
      if (*c.authorization) req.set("Authorization", c.authorization);
      if (c.forwarded) req.set("X-Real-IP", "198.51.100.1");
      pkg::net::RequestContext ctx{req, {}, c.remote};
      auto session = db.db_session_cls()();
      if (c.allowed) {
        EXPECT_NO_THROW(check.check(ctx, session)) << c.remote << " " << c.authorization;
      } else {
        try {
          check.check(ctx, session);
          ADD_FAILURE() << "allowed " << c.remote << " " << c.authorization << " forwarded=" << c.forwarded;
        } catch (const service::api::HttpError& e) {
          EXPECT_EQ(e.status(), 403u);
        }
      }
    }

    // Without a secret set up, no bearer value opens the paths (not even an empty one).
    PeerCheck no_secret([] { return std::optional<std::string>(); });
    pkg::net::Request req{pkg::net::http::verb::get, "/api/internal/consoles", 11};
    req.set("Authorization", "Bearer ");
    pkg::net::RequestContext ctx{req, {}, "192.0.2.99:1"};
    auto session = db.db_session_cls()();
    EXPECT_THROW(no_secret.check(ctx, session), service::api::HttpError);
  }
  fs::remove_all(dir);
}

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
  for (const char* name : {"Host", "X-Request-Id", "Forwardedness", "X-Forwarded"}) plain.set(name, "x");
  EXPECT_FALSE(PeerCheck::carries_forwarding_header(plain));
}

TEST(PeerCheck, SecretFileIsBoundedAndStripped) {
  fs::path file = fs::temp_directory_path() / ("secret-" + std::to_string(::getpid()));
  std::ofstream(file) << "  abc123\n\n";
  EXPECT_EQ(service::api::read_secret_file(file.string()), "abc123");
  std::ofstream(file) << " \n";
  EXPECT_EQ(service::api::read_secret_file(file.string()), std::nullopt);
  std::ofstream(file) << std::string(70 * 1024, 'k');
  EXPECT_EQ(service::api::read_secret_file(file.string())->size(), 64u * 1024);
  fs::remove(file);
  EXPECT_EQ(service::api::read_secret_file(file.string()), std::nullopt);
}

}  // namespace
