#pragma once
// Runs the real controllerd on a free loopback port with a temporary state directory, and walks
// rights-case rows against it over real HTTP.
//
//   auto svc = tests::support::ServiceFixture::Start({.binary = CONTROLLERD_BIN});
//   ASSERT_TRUE(svc) << svc.error;
//   auto r = svc->Call("GET", "/api/v0/authok", svc->Token(Principal::kNoToken));
//
// Principals: the users and tokens module makes owner, group members (read-only and
// read-write), another user and an administrator through `controllerd admin create` and the
// REST API; until it exists only the principals that need no account are available
// (no token, a token the service never issued, a loopback daemon), and rows of the others are
// reported as not run.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/net/http_client.h"
#include "service/api/route_table.h"
#include "tests/support/daemon_process.h"

namespace tests::support {

struct ServiceOptions {
  std::string binary;
  std::vector<std::string> extra_args;
  bool internal_socket = true;  // {tmp}/internal.sock
};

class ServiceFixture {
 public:
  struct StartResult {
    std::unique_ptr<ServiceFixture> fixture;
    std::string error;
    explicit operator bool() const { return fixture != nullptr; }
    ServiceFixture* operator->() const { return fixture.get(); }
  };
  static StartResult Start(ServiceOptions opts);

  std::uint16_t port() const { return process_->port(0); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string state_dir() const { return (process_->tmp_dir() / "state").string(); }
  std::string internal_socket() const { return (process_->tmp_dir() / "internal.sock").string(); }
  DaemonProcess& process() { return *process_; }

  // The bearer token of a principal; nullopt while the principal cannot be made yet, "" for
  // kNoToken and kLoopbackPeer.
  std::optional<std::string> Token(service::api::Principal p) const;

  pkg::net::ClientResult Call(const std::string& method, const std::string& target, const std::string& token = {},
                              const std::string& body = {}, pkg::net::HeaderList headers = {}) const;

  // A digest of every row of every table of the database file, read through a read-only
  // connection: equal digests mean nothing was committed in between.
  std::string DatabaseDigest() const;

  struct RowOutcome {
    service::api::RightsRow row;
    bool run = false;     // false: the principal cannot be made yet
    long status = 0;      // what came back
    bool unchanged = true;  // for refused rows: the database digest did not move
    std::string detail;
  };
  // Sends each row's request (route key "METHOD /path"; {x_id} filled from `ids`, else a fresh
  // UUID; required query values made from the route table's specs; `bodies` by route key) and
  // records the outcome.
  std::vector<RowOutcome> RunRightsRows(const std::vector<service::api::RightsRow>& rows,
                                        const std::map<std::string, std::string>& ids = {},
                                        const std::map<std::string, std::string>& bodies = {});

 private:
  std::unique_ptr<DaemonProcess> process_;
  std::map<service::api::Principal, std::string> tokens_;
};

}  // namespace tests::support
