#pragma once
// Runs the real controllerd on a free loopback port with a temporary state directory, and walks
// rights-case rows against it over real HTTP.
//
//   auto svc = tests::support::ServiceFixture::Start({.binary = CONTROLLERD_BIN});
//   ASSERT_TRUE(svc) << svc.error;
//   auto r = svc->Call("GET", "/api/v0/authok", svc->Token(Principal::kNoToken));
//
// Principals (with `.principals = true`): before the service starts, the fixture makes the
// administrator with `controllerd admin create`, and writes the owner's account and a lab owned by
// it into the database file. Over REST the administrator then creates the groups "readers" and
// "writers", sharing the lab read-only with "readers" and read-write with "writers", the group
// members, another user, a user whose
// tokens live one second (the expired token) and a spare account for destructive rows; each
// logs in through `auth_extended`. Passwords are hashed with the smallest limits to keep the
// run fast. Ids() names what rows fill in: lab_id, user_id (the read-only member), username,
// group_name and group_id ("readers"; also readers_id and writers_id), spare_id, link_id and ckey (a link of the lab and its capture key), node_id and
// interface_id (a node "router-1" of the lab, never started, at one end of that link, and its
// interface; the nodes are of the shipped "vrouter" definition, copied into the state directory),
// and other_lab_id, other_node_id, other_link_id (a second lab of the owner and its elements);
// annotation_id and smart_annotation_id (of the lab; the smart annotation for the tag "rights" of
// "router-2"), other_annotation_id and other_smart_annotation_id (of the second lab).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/net/http_client.h"
#include "service/api/route_table.h"
#include "tests/support/daemon_process.h"

namespace orvek_core::db {
class Session;
}

namespace tests::support {

struct ServiceOptions {
  std::string binary;
  std::vector<std::string> extra_args;
  bool internal_socket = true;  // {tmp}/internal.sock
  bool principals = false;      // make the accounts of the rights-case principals
  // Server addresses of compute hosts registered in the database before the service starts.
  std::vector<std::string> compute_hosts;
  // Rows written into the database file before the service starts (after the principals'),
  // committed by the fixture; receives Ids() as made so far and may add ids.
  std::function<void(orvek_core::db::Session&, std::map<std::string, std::string>&)> seed;
  // A definitions folder (node_definitions/, image_definitions/) copied into the state before
  // the service starts; none when empty.
  std::string definitions;
};

// A digest of every row of every table of a database file, read through a read-only connection:
// equal digests mean nothing was committed in between.
std::string DatabaseDigest(const std::string& db_file);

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
  // Where the service's capture service is (ORVEK_PKTSPLIT_URL, 127.0.0.1): nothing listens
  // there unless the test starts something.
  std::uint16_t pktsplit_port() const { return process_->port(1); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string state_dir() const { return (own_dir_ / "state").string(); }
  std::string internal_socket() const { return (process_->tmp_dir() / "internal.sock").string(); }
  DaemonProcess& process() { return *process_; }

  // The bearer token of a principal; nullopt when the principal was not made, "" for kNoToken,
  // kLoopbackPeer and kSocketPeer, the compute secret (kComputeSecret, written into the state's
  // secrets at start) for kComputeSecretPeer.
  std::optional<std::string> Token(service::api::Principal p) const;
  // The password of a principal's account ("" when it has none).
  std::string Password(service::api::Principal p) const;
  // Ids and names the rights rows fill in (see above), and every principal's user id by
  // "user:<principal text>".
  const std::map<std::string, std::string>& Ids() const { return ids_; }
  // The administrator's password file and name.
  std::string admin_password_file() const { return (own_dir_ / "admin.pw").string(); }

  pkg::net::ClientResult Call(const std::string& method, const std::string& target, const std::string& token = {},
                              const std::string& body = {}, pkg::net::HeaderList headers = {}) const;
  // The same over the internal unix socket, as a daemon beside the controller asks.
  pkg::net::ClientResult SocketCall(const std::string& method, const std::string& target,
                                    const std::string& token = {}, const std::string& body = {},
                                    pkg::net::HeaderList headers = {}) const;
  static constexpr const char* kComputeSecret = "compute-secret-of-the-fixture";

  // DatabaseDigest of the service's database file.
  std::string DatabaseDigest() const;

  struct RowOutcome {
    service::api::RightsRow row;
    bool run = false;     // false: the principal cannot be made yet
    long status = 0;      // what came back
    bool unchanged = true;  // for refused rows: the database digest did not move
    std::string detail;
  };
  // Sends each row's request (over loopback TCP, but on the internal unix socket for
  // kSocketPeer and for user principals on internal paths;
  // route key "METHOD /path"; {x_id} filled from `ids`, else a fresh
  // UUID; required query values from `ids` by their name, else made from the route table's
  // specs; `bodies` by route key) and
  // records the outcome.
  std::vector<RowOutcome> RunRightsRows(const std::vector<service::api::RightsRow>& rows,
                                        const std::map<std::string, std::string>& ids = {},
                                        const std::map<std::string, std::string>& bodies = {});

 private:
  std::string MakePrincipals();

  std::filesystem::path own_dir_;
  std::unique_ptr<DaemonProcess> process_;
  std::map<service::api::Principal, std::string> tokens_;
  std::map<std::string, std::string> ids_;

 public:
  ~ServiceFixture();
};

}  // namespace tests::support
