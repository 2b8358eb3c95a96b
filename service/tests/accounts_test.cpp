// Logins, tokens, accounts and the rights rows of every user route, over real HTTP against the
// running controllerd; and the first administrator.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "pkg/apiclient/apiclient.h"
#include "tests/support/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvek_core::Dict;
using service::api::Principal;
using service::api::RightsRow;
using tests::support::ServiceFixture;

std::string login_body(const std::string& user, const std::string& password) {
  return Dict{{"username", user}, {"password", password}}.dump();
}

// A node definition of our own for the definition rows.
Dict row_node_definition(const std::string& label) {
  return Dict{{"id", "row-router"},
              {"general", {{"nature", "router"}}},
              {"ui", {{"label", label}, {"label_prefix", "rr"}, {"icon", "router"}}},
              {"device", {{"interfaces", {{"physical", Dict::array({"eth0", "eth1"})}}}}},
              {"sim", {{"driver", "router"}, {"domain_driver", "kvm"}}}};
}

bool is_lab_removal(const std::string& route) { return route == "DELETE /api/v0/labs/{lab_id}"; }

bool is_destructive(const std::string& route) {
  return route == "DELETE /api/v0/users/{user_id}/sessions" || route == "DELETE /api/v0/users/{user_id}" ||
         route == "DELETE /api/v0/groups/{group_id}";
}

// A configured external connector for the connector rows (nothing over REST makes one without a
// compute host reporting its device).
void seed_connector(orvek_core::db::Session& s, std::map<std::string, std::string>& ids) {
  auto connector = orvek_core::models::make<orvek_core::models::ExternalConnector>();
  connector->set_device_name("bridge-row");
  s.add(connector);
  ids["connector_id"] = connector->id();
}

TEST(Accounts, RightsRowsOfEveryRoute) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true, .seed = seed_connector});
  ASSERT_TRUE(svc) << svc.error;
  std::map<std::string, std::string> bodies = {
      {"POST /api/internal/console_progress", "Login: done"},
      {"POST /api/v0/users", Dict{{"username", "made-by-row"}, {"password", "row-pw-1"}}.dump()},
      {"PATCH /api/v0/users/{user_id}", Dict{{"fullname", "Read Only"}}.dump()},
      {"PUT /api/v0/system/auth/config", Dict{{"method", "local"}}.dump()},
      {"POST /api/v0/system/auth/test", Dict{{"auth-config", Dict{{"method", "local"}}}}.dump()},
      {"POST /api/v0/auth_extended", login_body("other", svc->Password(Principal::kOtherUser))},
      {"POST /api/v0/authenticate", login_body("other", svc->Password(Principal::kOtherUser))},
      {"PUT /api/v0/web_session_timeout", "3600"},
      {"PUT /api/v0/telemetry", Dict{{"opt_in", true}}.dump()},
      {"PATCH /api/v0/system/maintenance_mode", Dict{{"maintenance_mode", false}}.dump()},
      {"POST /api/internal/sshauth", Dict{{"password", "ssh-ed25519 AAAAnone"}, {"username", "other"}}.dump()},
      // labs
      {"POST /api/v0/labs", Dict{{"title", "row lab"}}.dump()},
      {"PATCH /api/v0/labs/{lab_id}", Dict{{"title", "rights lab"}}.dump()},
      {"PUT /api/v0/labs/{lab_id}/links/{link_id}/capture/start", "{}"},
      {"POST /api/v0/feedback", Dict{{"feedback", "from a rights row"}}.dump()},
      // Lab elements: the shared lab's node and link.
      {"PATCH /api/v0/labs/{lab_id}/nodes/{node_id}", Dict{{"x", 40}, {"y", -20}}.dump()},
      {"PUT /api/v0/labs/{lab_id}/nodes/{node_id}/config", "hostname router-1"},
      {"PUT /api/v0/labs/{lab_id}/nodes/{node_id}/image_definition", "null"},
      {"PATCH /api/v0/labs/{lab_id}/links/{link_id}", Dict{{"label", "uplink"}}.dump()},
      {"POST /api/v0/labs/{lab_id}/interfaces", Dict{{"node", svc->Ids().at("node_id")}}.dump()},
      {"POST /api/v0/labs/{lab_id}/links",
       Dict{{"src_int", svc->Ids().at("interface_id")}, {"dst_int", svc->Ids().at("interface_id")}}.dump()},
      // node creation, interface data, metadata
      {"POST /api/v0/labs/{lab_id}/nodes", Dict{{"node_definition", "vrouter"}, {"label", "row node"}}.dump()},
      {"PATCH /api/v0/labs/{lab_id}/interfaces/{interface_id}", "{}"},
      {"PATCH /api/v0/labs/{lab_id}/metadata", Dict{{"notes", "set by a rights row"}}.dump()},
      // Topology import: a lab of one router, as YAML; the legacy text is refused past the check.
      {"POST /api/v0/import",
       "lab: {title: imported row}\nnodes:\n  - {id: n0, label: router-1, node_definition: vrouter}\n"},
      {"POST /api/v0/import/legacy", "legacy text"},
      // Definitions: the administrator's rows make "row-router" (a node definition and an image
      // definition of it), read and change them, and remove them again.
      {"POST /api/v0/node_definitions", row_node_definition("Row router").dump()},
      {"PUT /api/v0/node_definitions/{definition}", row_node_definition("Row router, changed").dump()},
      {"PUT /api/v0/node_definitions/{definition}/read_only", "false"},
      {"POST /api/v0/image_definitions",
       Dict{{"id", "row-router"}, {"node_definition_id", "row-router"}, {"label", "row image"}}.dump()},
      {"PUT /api/v0/image_definitions",
       Dict{{"id", "row-router"}, {"node_definition_id", "row-router"}, {"label", "row image, changed"}}.dump()},
      {"PUT /api/v0/image_definitions/{definition}/read_only", "false"},
      {"POST /api/v0/image_definition_drop_folder/{source}/move", Dict{{"name", nullptr}}.dump()},
      // Groups; the sharing body keeps the lab's groups as they are.
      {"POST /api/v0/groups", Dict{{"name", "row group"}}.dump()},
      {"PATCH /api/v0/groups/{group_id}", Dict{{"description", "set by a rights row"}}.dump()},
      {"PUT /api/v0/labs/{lab_id}/groups",
       Dict::array({Dict{{"id", svc->Ids().at("readers_id")}, {"permission", "read_only"}},
                    Dict{{"id", svc->Ids().at("writers_id")}, {"permission", "read_write"}}})
           .dump()},
      // Lab extras: the shared lab's mappings, its link's conditions, its annotations.
      {"PUT /api/v0/labs/{lab_id}/connector_mappings", "[]"},
      {"PATCH /api/v0/labs/{lab_id}/links/{link_id}/condition", Dict{{"latency", 10}}.dump()},
      {"POST /api/v0/labs/{lab_id}/annotations", Dict{{"type", "text"}, {"text_content", "made by a row"}}.dump()},
      {"PATCH /api/v0/labs/{lab_id}/annotations/{annotation_id}", Dict{{"text_content", "changed by a row"}}.dump()},
      {"PATCH /api/v0/labs/{lab_id}/smart_annotations/{smart_annotation_id}",
       Dict{{"label", "changed by a row"}}.dump()},
      // Resource pools, external connectors and system notices.
      {"POST /api/v0/resource_pools", Dict{{"label", "row pool"}}.dump()},
      {"PATCH /api/v0/resource_pools/{resource_pool_id}", Dict{{"ram", 2048}}.dump()},
      {"PUT /api/v0/system/external_connectors", Dict{{"push_configured_state", nullptr}}.dump()},
      {"PATCH /api/v0/system/external_connectors/{connector_id}", Dict{{"label", "row bridge"}}.dump()},
      {"POST /api/v0/system/notices", Dict{{"label", "row notice"}}.dump()},
      {"PATCH /api/v0/system/notices/{notice_id}", Dict{{"content", "edited by a rights row"}}.dump()},
  };
  // Ordinary rows first, then the ones that end a login or an account (on the spare account),
  // then logout, which ends the caller's own token.
  std::vector<RightsRow> first, destructive, removal, last;
  for (const auto& row : service::api::rights_rows()) {
    if (row.route == "DELETE /api/v0/logout") {
      last.push_back(row);
    } else if (is_lab_removal(row.route)) {
      removal.push_back(row);
    } else if (is_destructive(row.route)) {
      destructive.push_back(row);
    } else {
      first.push_back(row);
    }
  }
  // Sessions before the account goes.
  std::stable_sort(destructive.begin(), destructive.end(), [](const RightsRow& a, const RightsRow& b) {
    return a.route.size() > b.route.size();
  });
  auto spare_ids = svc->Ids();
  spare_ids["user_id"] = svc->Ids().at("spare_id");
  {
    auto spare_group = svc->Call("POST", "/api/v0/groups", *svc->Token(Principal::kAdministrator),
                                 Dict{{"name", "spare group"}}.dump());
    ASSERT_EQ(spare_group.response.status, 200) << spare_group.response.body;
    spare_ids["group_id"] = Dict::parse(spare_group.response.body)["id"];
  }
  std::vector<tests::support::ServiceFixture::RowOutcome> outcomes;
  auto ids = svc->Ids();
  ids["line"] = "0";  // the serial line of the console history path
  ids["diag_key"] = "labs";
  ids["lab_name"] = "two_routers";  // a sample of router nodes only, which the service holds
  ids["definition"] = "row-router";
  {
    // The read-only member's own pool (made from a template) and an enabled notice.
    auto admin = *svc->Token(Principal::kAdministrator);
    auto pools = svc->Call("POST", "/api/v0/resource_pools", admin,
                           Dict{{"label", "rights pool"}, {"shared", false},
                                {"users", Dict::array({svc->Ids().at("user_id")})}}
                               .dump());
    ASSERT_EQ(pools.response.status, 200) << pools.response.body;
    ids["resource_pool_id"] = Dict::parse(pools.response.body)["pools"][1]["id"];
    auto notice = svc->Call("POST", "/api/v0/system/notices", admin, Dict{{"label", "rights notice"}}.dump());
    ASSERT_EQ(notice.response.status, 200) << notice.response.body;
    ids["notice_id"] = Dict::parse(notice.response.body)["id"];
  }
  for (auto& o : svc->RunRightsRows(first, ids, bodies)) outcomes.push_back(o);
  for (auto& o : svc->RunRightsRows(destructive, spare_ids, bodies)) outcomes.push_back(o);
  // Each lab removal row on a lab of its own, owned and shared as the rights lab is.
  for (const auto& row : removal) {
    Dict lab{{"title", "removal row"},
             {"owner", svc->Ids().at("user:owner")},
             {"groups", Dict::array({Dict{{"id", svc->Ids().at("readers_id")}, {"permission", "read_only"}},
                                     Dict{{"id", svc->Ids().at("writers_id")}, {"permission", "read_write"}}})}};
    auto made = svc->Call("POST", "/api/v0/labs", *svc->Token(Principal::kAdministrator), lab.dump());
    ASSERT_EQ(made.response.status, 200) << made.response.body;
    auto lab_ids = svc->Ids();
    lab_ids["lab_id"] = Dict::parse(made.response.body)["id"];
    for (auto& o : svc->RunRightsRows({row}, lab_ids, bodies)) outcomes.push_back(o);
  }
  for (auto& o : svc->RunRightsRows(last, svc->Ids(), bodies)) outcomes.push_back(o);
  ASSERT_EQ(outcomes.size(), service::api::rights_rows().size());
  for (const auto& o : outcomes) {
    const std::string what = o.row.route + " as " + std::string(to_text(o.row.principal));
    EXPECT_TRUE(o.run) << what << ": " << o.detail;
    EXPECT_EQ(o.status, static_cast<long>(o.row.status)) << what << ": " << o.detail;
    EXPECT_TRUE(o.unchanged) << what << " changed the database";
  }
  // The spare account went with the administrator's row, and only then.
  EXPECT_EQ(svc->Call("GET", "/api/v0/users/" + spare_ids["user_id"], *svc->Token(Principal::kAdministrator))
                .response.status,
            404);
}

TEST(Accounts, LoginsTokensAndLogout) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  const std::string pw = svc->Password(Principal::kOtherUser);
  std::vector<std::string> tokens;

  auto ext = svc->Call("POST", "/api/v0/auth_extended", "", login_body("other", pw));
  ASSERT_EQ(ext.response.status, 200) << ext.response.body;
  Dict reply = Dict::parse(ext.response.body);
  EXPECT_EQ(reply["username"], "other");
  EXPECT_EQ(reply["admin"], false);
  EXPECT_EQ(reply["id"], svc->Ids().at("user:other user"));
  const std::string a = reply["token"];
  tokens.push_back(a);

  // The hatchway form: the token as a bare JSON string.
  auto plain = svc->Call("POST", "/api/v0/authenticate", "", login_body("other", pw));
  ASSERT_EQ(plain.response.status, 200);
  const std::string b = Dict::parse(plain.response.body).get<std::string>();
  tokens.push_back(b);
  EXPECT_NE(a, b);
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", a).response.body, "\"OK\"");

  // Wrong password and unknown user: the same 401 and the same body.
  auto wrong = svc->Call("POST", "/api/v0/auth_extended", "", login_body("other", "not-the-pw"));
  auto unknown = svc->Call("POST", "/api/v0/auth_extended", "", login_body("nobody-here", "not-the-pw"));
  EXPECT_EQ(wrong.response.status, 401);
  EXPECT_EQ(unknown.response.status, 401);
  EXPECT_EQ(wrong.response.body, unknown.response.body);

  // Logout ends the token it was sent with, and only that one.
  EXPECT_EQ(svc->Call("DELETE", "/api/v0/logout", a).response.status, 204);
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", a).response.status, 401);
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", b).response.status, 200);

  // A password change ends every other login of the user.
  auto c = Dict::parse(svc->Call("POST", "/api/v0/authenticate", "", login_body("other", pw)).response.body)
               .get<std::string>();
  tokens.push_back(c);
  const std::string new_pw = "other-pw-renewed";
  Dict change{{"password", Dict{{"old_password", pw}, {"new_password", new_pw}}}};
  auto changed = svc->Call("PATCH", "/api/v0/users/" + svc->Ids().at("user:other user"), c, change.dump());
  EXPECT_EQ(changed.response.status, 200) << changed.response.body;
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", b).response.status, 401);
  EXPECT_EQ(svc->Call("POST", "/api/v0/authenticate", "", login_body("other", pw)).response.status, 401);
  EXPECT_EQ(svc->Call("POST", "/api/v0/authenticate", "", login_body("other", new_pw)).response.status, 200);

  // The lapsed user's token expired a second after it was issued.
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", *svc->Token(Principal::kExpiredToken)).response.status, 401);

  // Account fields are typed; a field that is none is refused, naming it.
  for (const Dict& body : {Dict{{"admin", "yes"}}, Dict{{"password_hash", "$argon2id$forged"}}}) {
    auto r = svc->Call("PATCH", "/api/v0/users/" + svc->Ids().at("user:other user"),
                       *svc->Token(Principal::kAdministrator), body.dump());
    EXPECT_EQ(r.response.status, 400);
    EXPECT_NE(r.response.body.find(body.begin().key()), std::string::npos) << r.response.body;
  }

  // The token lifetime keeps its minimum of 60 seconds; the setting reads back.
  const std::string admin_token = *svc->Token(Principal::kAdministrator);
  EXPECT_EQ(svc->Call("PUT", "/api/v0/web_session_timeout", admin_token, "59").response.status, 400);
  EXPECT_EQ(svc->Call("PUT", "/api/v0/web_session_timeout", admin_token, "60").response.status, 204);
  EXPECT_EQ(svc->Call("GET", "/api/v0/web_session_timeout", admin_token).response.body, "60");

  // No password and no token in the service's log.
  for (auto& t : {*svc->Token(Principal::kAdministrator), *svc->Token(Principal::kOwner)}) tokens.push_back(t);
  const int status = svc->process().Stop(SIGTERM, 10s);
  EXPECT_EQ(status, 0);
  const std::string log = svc->process().stderr_text();
  std::vector<std::string> secrets = tokens;
  for (Principal p : {Principal::kOwner, Principal::kGroupReadOnly, Principal::kGroupReadWrite, Principal::kOtherUser,
                      Principal::kAdministrator, Principal::kExpiredToken})
    secrets.push_back(svc->Password(p));
  secrets.push_back(new_pw);
  secrets.push_back("not-the-pw");
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
  EXPECT_NE(log.find("password login failed for user \"nobody-here\" from 127.0.0.1"), std::string::npos) << log;
}

TEST(Accounts, ApiClientLogsInAgainWhenItsTokenExpires) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  pkg::apiclient::APIClient client("lapsed", svc->Password(Principal::kExpiredToken), svc->base_url(), false);
  std::string ok;
  ASSERT_FALSE(client.Do("GET", "authok", ok)) << "first request";
  EXPECT_EQ(ok, "OK");
  const std::string first = client.Token();
  EXPECT_FALSE(client.IsAdmin());
  EXPECT_EQ(client.UserID(), svc->Ids().at("user:expired token"));
  std::this_thread::sleep_for(1100ms);
  ASSERT_FALSE(client.Do("GET", "authok", ok)) << "after expiry";
  EXPECT_NE(client.Token(), first);
}

// The SSH service's key questions, on the controller's unix socket only: the check answers yes or
// no and issues nothing, so offering a user's public key (which anybody may hold) costs the user
// nothing; the login issues a token. Over TCP, loopback included, both are refused and logged.
TEST(Accounts, PublicKeyCheckOfTheSshService) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnerKey";
  auto set = svc->Call("PATCH", "/api/v0/users/" + svc->Ids().at("user:owner"), *svc->Token(Principal::kOwner),
                       Dict{{"pubkey", key + " owner@laptop"}}.dump());
  ASSERT_EQ(set.response.status, 200) << set.response.body;
  pkg::net::HttpClient over_socket({.total_timeout = 20s, .unix_socket = svc->internal_socket()});
  auto ask = [&](const std::string& path, const std::string& user, const std::string& offered,
                 pkg::net::HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = over_socket.Do({.method = "POST",
                             .url = "http://controller/api/internal/" + path,
                             .headers = std::move(headers),
                             .body = Dict{{"password", offered}, {"username", user}, {"source", "192.0.2.4"}}.dump()});
    EXPECT_TRUE(r.ok()) << r.error;
    return r;
  };

  // Loopback TCP is any process on the host: refused, and the refusal is logged.
  for (const char* path : {"sshauth", "sshauth/check"}) {
    auto r = svc->Call("POST", std::string("/api/internal/") + path, "",
                       Dict{{"password", key}, {"username", "owner"}}.dump());
    EXPECT_EQ(r.response.status, 403) << path << ": " << r.response.body;
    EXPECT_EQ(ask(path, "owner", key, {{"X-Forwarded-For", "198.51.100.7"}}).response.status, 403) << path;
  }
  EXPECT_NE(svc->process().stderr_text().find("POST /api/internal/sshauth refused for peer 127.0.0.1:"),
            std::string::npos)
      << svc->process().stderr_text();

  // Offered 120 times (more than a user's live tokens): not one token, the user's own still works.
  const std::string before = svc->DatabaseDigest();
  for (int i = 0; i < 120; ++i) {
    auto r = ask("sshauth/check", "owner", key);
    ASSERT_EQ(r.response.status, 200) << r.response.body;
    Dict data = Dict::parse(r.response.body);
    ASSERT_EQ(data["status"], 200) << i;
    ASSERT_FALSE(data.contains("data")) << i;
    EXPECT_EQ(data["user_id"], svc->Ids().at("user:owner"));
  }
  EXPECT_EQ(svc->DatabaseDigest(), before) << "a key check wrote something (a token)";
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", *svc->Token(Principal::kOwner)).response.status, 200);

  // After the service has verified the signature: the login, with a working token.
  auto good = ask("sshauth", "owner", key);
  ASSERT_EQ(good.response.status, 200);
  Dict data = Dict::parse(good.response.body);
  EXPECT_EQ(data["status"], 200);
  EXPECT_EQ(data["username"], "owner");
  EXPECT_EQ(data["user_id"], svc->Ids().at("user:owner"));
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", data["data"].get<std::string>()).response.status, 200);

  // Keys that are not the user's: status 403 from both, and no token.
  struct Case {
    std::string user, offered;
  } refused[] = {{"other", key}, {"owner", svc->Password(Principal::kOwner)}, {"nobody-here", key}};
  for (const auto& c : refused) {
    for (const char* path : {"sshauth/check", "sshauth"}) {
      auto r = ask(path, c.user, c.offered);
      ASSERT_EQ(r.response.status, 200) << path;
      Dict d = Dict::parse(r.response.body);
      EXPECT_EQ(d["status"], 403) << path << " " << c.user;
      EXPECT_EQ(d.value("data", std::string()), "") << path << " " << c.user;
    }
  }
  // The refusal names the SSH client, not the socket.
  EXPECT_NE(svc->process().stderr_text().find(R"(public-key login failed for user "other" from 192.0.2.4)"),
            std::string::npos);
}

TEST(Accounts, FirstAdministrator) {
  // Without a secret file the service makes "admin" with a random password in a root-only file.
  auto svc = tests::support::DaemonProcess::Start(
      {.binary = CONTROLLERD_BIN,
       .args = {"-state", "{tmp}/state", "-listen", "127.0.0.1:{port0}", "-dispatcher", "", "-logtostderr",
                "-pwhash-ops", "1", "-pwhash-mem", "8192", "-dropfolder", "{tmp}/drop", "-socktty",
                "{tmp}/no-socktty"},
       .env = {{"ORVEK_PKTSPLIT_URL", "http://127.0.0.1:{port1}"}},
       .ports = 2});
  ASSERT_TRUE(svc) << svc.error;
  const fs::path file = svc->tmp_dir() / "state" / "secrets" / "admin_password";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string password;
  std::getline(std::ifstream(file), password);
  EXPECT_GE(password.size(), 20u);
  pkg::net::HttpClient http({.total_timeout = 10s});
  auto r = http.Do({.method = "POST",
                    .url = "http://127.0.0.1:" + std::to_string(svc->port()) + "/api/v0/auth_extended",
                    .body = login_body("admin", password),
                    .send_body = true});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(Dict::parse(r.response.body)["admin"], true);

  // The admin command refuses while the service holds the state directory.
  const fs::path pwfile = svc->tmp_dir() / "second.pw";
  std::ofstream(pwfile) << "second-admin-pw\n";
  fs::permissions(pwfile, fs::perms::owner_read | fs::perms::owner_write);
  auto run_admin = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"admin", "create", "-state", (svc->tmp_dir() / "state").string(), "-username",
                                     "second", "-pwhash-ops", "1", "-pwhash-mem", "8192"};
    for (auto& e : extra) args.push_back(e);
    auto p = tests::support::DaemonProcess::Start({.binary = CONTROLLERD_BIN, .args = args, .wait_port = -1});
    EXPECT_TRUE(p) << p.error;
    int rc = p->Wait(20s);
    return std::pair{rc, p->stderr_text()};
  };
  auto [busy_rc, busy_err] = run_admin({"-password-file", pwfile.string()});
  EXPECT_EQ(busy_rc, 1);
  EXPECT_NE(busy_err.find("stop it first"), std::string::npos) << busy_err;
  const std::string log_before_stop = svc->stderr_text();
  EXPECT_EQ(svc->Stop(SIGTERM, 10s), 0);
  const std::string log = svc->stderr_text();
  EXPECT_NE(log.find(file.string()), std::string::npos) << "the path is printed";
  EXPECT_EQ(log.find(password), std::string::npos) << "never the password";

  // Stopped: a password file others may read is refused; a 0600 one works.
  fs::permissions(pwfile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto [open_rc, open_err] = run_admin({"-password-file", pwfile.string()});
  EXPECT_EQ(open_rc, 1);
  EXPECT_NE(open_err.find("must not be readable by group or others"), std::string::npos) << open_err;
  fs::permissions(pwfile, fs::perms::owner_read | fs::perms::owner_write);
  auto [ok_rc, ok_err] = run_admin({"-password-file", pwfile.string()});
  EXPECT_EQ(ok_rc, 0) << ok_err;
  auto [again_rc, again_err] = run_admin({"-password-file", pwfile.string()});
  EXPECT_EQ(again_rc, 1);
  EXPECT_NE(again_err.find("taken"), std::string::npos) << again_err;
  EXPECT_EQ(again_err.find("second-admin-pw"), std::string::npos);
}

}  // namespace

namespace {

// pktsplit's two questions, asked directly: the peer rules come first, then the user's token,
// then the capture right on the lab of the link that carries the key.
TEST(Captures, InternalCapturePathsByPeerTokenAndKey) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  const std::string ckey = svc->Ids().at("ckey");
  const std::string unknown = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string owner = *svc->Token(Principal::kOwner);
  const std::string other = *svc->Token(Principal::kOtherUser);
  const pkg::net::HeaderList forwarded = {{"X-Forwarded-For", "198.51.100.9"}};
  struct Case {
    std::string method, target, token;
    pkg::net::HeaderList headers;
    long status;
  };
  const Case cases[] = {
      {"GET", "/api/internal/authcheck/pcap?ckey=" + ckey, owner, {}, 200},
      {"GET", "/api/internal/authcheck/pcap?ckey=" + ckey, other, {}, 403},
      {"GET", "/api/internal/authcheck/pcap?ckey=" + ckey, "", {}, 401},
      {"GET", "/api/internal/authcheck/pcap?ckey=" + ckey, "not-a-token", {}, 401},
      {"GET", "/api/internal/authcheck/pcap?ckey=" + ckey, owner, forwarded, 403},
      // A key no link carries is refused like a key of someone else's lab: no existence oracle.
      {"GET", "/api/internal/authcheck/pcap?ckey=" + unknown, owner, {}, 403},
      {"GET", "/api/internal/authcheck/pcap?ckey=not-a-key", owner, {}, 400},
      {"GET", "/api/internal/authcheck/pcap", owner, {}, 400},
      // The link is not started: the stop does nothing and that is no error.
      {"DELETE", "/api/internal/pcap?ckey=" + ckey, "", {}, 204},
      {"DELETE", "/api/internal/pcap?ckey=" + ckey, "", forwarded, 403},
      {"DELETE", "/api/internal/pcap?ckey=" + unknown, "", {}, 404},
      {"DELETE", "/api/internal/pcap?ckey=../x", "", {}, 400},
  };
  for (const auto& c : cases) {
    const std::string before = svc->DatabaseDigest();
    auto r = svc->SocketCall(c.method, c.target, c.token, "", c.headers);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, c.status) << c.method << " " << c.target << ": " << r.response.body;
    EXPECT_EQ(svc->DatabaseDigest(), before) << c.method << " " << c.target;
  }
  // Over loopback TCP a user's token does not stand in for the daemons' socket.
  for (const auto& [method, target, token] :
       {std::tuple<std::string, std::string, std::string>{"GET", "/api/internal/authcheck/pcap?ckey=" + ckey, owner},
        {"DELETE", "/api/internal/pcap?ckey=" + ckey, ""},
        {"DELETE", "/api/internal/pcap?ckey=" + ckey, owner}}) {
    auto r = svc->Call(method, target, token);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, 403) << method << " " << target;
  }
}

// The real pktsplit asks the running controller before it serves a stored capture file.
TEST(Captures, PktsplitServesAStoredCaptureOnlyWhenTheControllerAllows) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  const std::string ckey = svc->Ids().at("ckey");
  auto split = tests::support::DaemonProcess::Start(
      {.binary = PKTSPLIT_BIN,
       .args = {"-path", "{tmp}/pktsplit.sock", "-bindapi", "127.0.0.1:{port0}", "-pcapDir", "{tmp}/",
                "-usetls=false", "-controller", "127.0.0.1:" + std::to_string(svc->port()), "-controller-socket",
                svc->internal_socket(), "-dispatcher", "127.0.0.1:1"},
       .ports = 1});
  ASSERT_TRUE(split) << split.error;
  const std::string stored = std::string("stored capture bytes\0\x01\x02", 23);
  {
    std::ofstream out(split->tmp_dir() / (ckey + ".pcap"), std::ios::binary);
    out.write(stored.data(), static_cast<std::streamsize>(stored.size()));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(split->port(0)) + "/api/v0/pcap/" + ckey;
  struct Case {
    Principal who;
    long status;
  };
  const Case cases[] = {
      {Principal::kOwner, 200},          {Principal::kGroupReadWrite, 200}, {Principal::kAdministrator, 200},
      {Principal::kGroupReadOnly, 401},  {Principal::kOtherUser, 401},      {Principal::kExpiredToken, 401},
      {Principal::kNoToken, 401},
  };
  pkg::net::HttpClient client({.total_timeout = 15s});
  for (const auto& c : cases) {
    pkg::net::HeaderList headers;
    if (!svc->Token(c.who)->empty()) headers.emplace_back("Authorization", "Bearer " + *svc->Token(c.who));
    auto r = client.Do({.url = url, .headers = headers});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, c.status) << to_text(c.who) << ": " << r.response.body;
    if (c.status == 200) {
      EXPECT_EQ(r.response.body, stored) << to_text(c.who);
    }
  }
  const std::string log = svc->process().stderr_text();
  EXPECT_NE(log.find("GET /api/internal/authcheck/pcap 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/internal/authcheck/pcap 403"), std::string::npos) << log;
}


// Lab elements named under a lab they do not belong to: the element's own not-found, also for
// the owner of both labs and for an administrator.
TEST(SystemRoutes, ElementsOfAnotherLabAreNotFound) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  auto ids = svc->Ids();
  ids["node_id"] = ids.at("other_node_id");
  ids["link_id"] = ids.at("other_link_id");
  std::vector<RightsRow> rows;
  for (const char* route : {"GET /api/v0/labs/{lab_id}/nodes/{node_id}/keys/console",
                            "GET /api/v0/labs/{lab_id}/nodes/{node_id}/keys/vnc",
                            "GET /api/v0/labs/{lab_id}/links/{link_id}/capture/key",
                            "PUT /api/v0/labs/{lab_id}/links/{link_id}/capture/start",
                            "PUT /api/v0/labs/{lab_id}/links/{link_id}/capture/stop"})
    for (Principal p : {Principal::kOwner, Principal::kAdministrator}) rows.push_back({route, p, 404});
  for (const auto& o : svc->RunRightsRows(rows, ids, {{"PUT /api/v0/labs/{lab_id}/links/{link_id}/capture/start", "{}"}})) {
    const std::string what = o.row.route + " as " + std::string(to_text(o.row.principal));
    EXPECT_EQ(o.status, 404) << what << ": " << o.detail;
    EXPECT_TRUE(o.unchanged) << what;
  }
}

// The key, capture, system and archive routes as the programs and the web page read them.
TEST(SystemRoutes, RepliesAsTheirClientsDecodeThem) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  const std::string admin = *svc->Token(Principal::kAdministrator);
  const std::string owner = *svc->Token(Principal::kOwner);
  const std::string lab = svc->Ids().at("lab_id");
  const std::string link = svc->Ids().at("link_id");

  // The terminal menu's client: the console map of all labs, and the user list.
  pkg::apiclient::APIClient linehall("admin", svc->Password(Principal::kAdministrator), svc->base_url(), false);
  Dict keys;
  ASSERT_FALSE(linehall.Do("GET", "keys/console?show_all=True", keys));
  EXPECT_TRUE(keys.is_object() && keys.empty()) << keys.dump();
  Dict users;
  ASSERT_FALSE(linehall.Do("GET", "users", users));
  EXPECT_GE(users.size(), 6u);

  // Anyone may read the system information, the version a bare text.
  auto info = svc->Call("GET", "/api/v0/system_information");
  ASSERT_EQ(info.response.status, 200);
  EXPECT_TRUE(Dict::parse(info.response.body)["version"].is_string());
  // Keys are JSON strings.
  auto ckey = svc->Call("GET", "/api/v0/labs/" + lab + "/links/" + link + "/capture/key", owner);
  ASSERT_EQ(ckey.response.status, 200);
  EXPECT_EQ(Dict::parse(ckey.response.body).get<std::string>(), svc->Ids().at("ckey"));

  struct Case {
    std::string method, target, token, body;
    long status;
    std::string in_body;  // a part of the reply body
  };
  const std::string start = "/api/v0/labs/" + lab + "/links/" + link + "/capture/start";
  const std::string node_keys = "/api/v0/labs/" + lab + "/nodes/" + svc->Ids().at("node_id") + "/keys/console";
  const Case cases[] = {
      {"PUT", start, owner, R"({"bpfilter": "tcp port"})", 400, "bpfilter"},
      {"PUT", start, owner, R"({"bpfilter": "icmp", "maxpackets": -1})", 400, "maxpackets"},
      {"PUT", start, owner, R"({"bpfilter": "icmp", "verbose": true})", 400, "verbose"},
      // A valid start of a link that is not running: the controller refuses it.
      {"PUT", start, owner, R"({"bpfilter": "icmp or arp", "maxtime": 60})", 409, ""},
      {"GET", node_keys + "?line=8", owner, "", 400, "line"},
      {"GET", node_keys, owner, "", 400, "line"},
      {"GET", node_keys + "?line=0", owner, "", 400, " port 0"},
      {"GET", "/api/v0/keys/vnc?show_all=maybe", owner, "", 400, "show_all"},
      {"GET", node_keys.substr(0, node_keys.size() - 13) + "/consoles/0/log?lines=10001", owner, "", 400, "lines"},
      {"GET", node_keys.substr(0, node_keys.size() - 13) + "/consoles/0/log?lines=0", owner, "", 400, "lines"},
      {"GET", node_keys.substr(0, node_keys.size() - 13) + "/consoles/8/log?lines=5", owner, "", 400, "line"},
      {"GET", node_keys.substr(0, node_keys.size() - 13) + "/consoles/0/log?lines=5", owner, "", 400, " port 0"},
      {"POST", "/api/v0/feedback", owner, R"({"feedback": "x", "secret_key": 1})", 400, "secret_key"},
  };
  for (const auto& c : cases) {
    auto r = svc->Call(c.method, c.target, c.token, c.body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.response.body;
    EXPECT_NE(r.response.body.find(c.in_body), std::string::npos) << c.target << ": " << r.response.body;
  }

  // The archive: the three parts, every user, the shared lab under each user who may access it.
  auto archive = svc->Call("GET", "/api/v0/system_archive", admin);
  ASSERT_EQ(archive.response.status, 200) << archive.response.body;
  // It is written as it is made, in chunks; a client of HTTP/1.0 gets the same bytes whole.
  EXPECT_EQ(archive.response.Header("Transfer-Encoding"), "chunked");
  {
    namespace beast = boost::beast;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), svc->port()});
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/api/v0/system_archive", 10};
    req.set(beast::http::field::host, "127.0.0.1");
    req.set(beast::http::field::authorization, "Bearer " + admin);
    beast::http::write(sock, req);
    beast::flat_buffer buf;
    beast::http::response_parser<beast::http::string_body> whole;
    whole.body_limit(64 * 1024 * 1024);
    beast::http::read(sock, buf, whole);
    EXPECT_FALSE(whole.get().chunked());
    EXPECT_EQ(whole.get().body(), archive.response.body);
  }
  Dict doc = Dict::parse(archive.response.body);
  std::vector<std::string> parts;
  for (const auto& [k, v] : doc.items()) parts.push_back(k);
  EXPECT_EQ(parts, (std::vector<std::string>{"users", "node_definitions", "image_definitions"}));
  auto titles = [&](const std::string& user) {
    std::vector<std::string> out;
    for (const auto& l : doc["users"][user]) out.push_back(l["lab"]["title"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(titles("owner"), (std::vector<std::string>{"rights lab", "second lab"}));
  EXPECT_EQ(titles("reader"), (std::vector<std::string>{"rights lab"}));
  EXPECT_EQ(titles("other"), std::vector<std::string>{});
}

// Statistics, health and diagnostics as the web page reads them, and the diagnostics of the
// internal paths, which the system's own daemons read without a user.
TEST(SystemRoutes, StatisticsHealthAndDiagnostics) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  const std::string admin = *svc->Token(Principal::kAdministrator);
  const std::string reader = *svc->Token(Principal::kGroupReadOnly);
  const std::string digest = svc->DatabaseDigest();
  auto keys_of = [](const Dict& d) {
    std::vector<std::string> out;
    for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
    return out;
  };
  struct Case {
    std::string target, token;
    long status;
    std::vector<std::string> keys;  // of the reply object, in order
    std::string in_body;
  };
  const std::vector<std::string> all = {"computes", "labs", "lab_events", "node_launch_queue", "services", "system"};
  const Case cases[] = {
      {"/api/v0/system_stats", reader, 200, {"computes", "all", "controller"}, ""},
      {"/api/v0/system_health", reader, 200, {"valid", "computes", "admission", "controller"}, ""},
      {"/api/v0/diagnostics", admin, 200, all, ""},
      {"/api/v0/diagnostics/labs", admin, 200, {"labs"}, ""},
      {"/api/v0/diagnostics/system", admin, 200, {"system"}, ""},
      {"/api/v0/diagnostics/services", admin, 200, {"services"}, ""},
      {"/api/v0/diagnostics", reader, 403, {"description", "code"}, "DIAGNOSTICS"},
      // Part names are exact; a name of no part is not found, naming the parts there are.
      {"/api/v0/diagnostics/Labs", admin, 404, {"description", "code"}, "lab_events"},
      {"/api/v0/diagnostics/labs/x", admin, 404, {"description", "code"}, ""},
      // The unix socket, no token: the daemons' road.
      {"/api/internal/diagnostics", "", 200, all, ""},
      {"/api/internal/diagnostics/system", "", 200, {"system"}, ""},
      {"/api/internal/diagnostics/nothing", "", 404, {"description", "code"}, "nothing"},
  };
  for (const auto& c : cases) {
    const bool internal = c.target.starts_with("/api/internal/");
    auto r = internal ? svc->SocketCall("GET", c.target, c.token) : svc->Call("GET", c.target, c.token);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, c.status) << c.target << ": " << r.response.body;
    Dict body = Dict::parse(r.response.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.target << ": " << r.response.body;
    EXPECT_EQ(keys_of(body), c.keys) << c.target << ": " << r.response.body;
    EXPECT_NE(r.response.body.find(c.in_body), std::string::npos) << c.target << ": " << r.response.body;
  }
  // The machine's details go to the system's own daemons only.
  Dict inside = Dict::parse(svc->SocketCall("GET", "/api/internal/diagnostics/system").response.body);
  Dict outside = Dict::parse(svc->Call("GET", "/api/v0/diagnostics/system", admin).response.body);
  EXPECT_TRUE(inside["system"].contains("host")) << inside.dump();
  EXPECT_FALSE(outside["system"].contains("host")) << outside.dump();
  EXPECT_EQ(outside["system"]["counts"]["labs"], inside["system"]["counts"]["labs"]);
  // Every lab of the system, for the administrator, by lab id.
  Dict labs = Dict::parse(svc->Call("GET", "/api/v0/diagnostics/labs", admin).response.body)["labs"];
  EXPECT_TRUE(labs.contains(svc->Ids().at("lab_id")) && labs.contains(svc->Ids().at("other_lab_id"))) << labs.dump();
  // A peer from outside: a forwarded request is refused on the internal path, and so is any
  // account of this host on loopback TCP.
  auto forwarded =
      svc->SocketCall("GET", "/api/internal/diagnostics", "", "", {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(forwarded.response.status, 403) << forwarded.response.body;
  auto loopback = svc->Call("GET", "/api/internal/diagnostics/system");
  EXPECT_EQ(loopback.response.status, 403) << loopback.response.body;
  EXPECT_EQ(loopback.response.body.find("host"), std::string::npos) << loopback.response.body;
  EXPECT_EQ(svc->DatabaseDigest(), digest) << "reports change nothing";
}

// A node placed on a host, with two serial lines and a screen, written into the shared lab
// before the service starts: its key paths as a program of the system reads them, each key a
// JSON string decoded by the API client.
TEST(SystemRoutes, KeyPathsOfADeployedNodeDecodeAsStrings) {
  namespace m = orvek_core::models;
  const std::string line0 = "6f7a4b5e-1c2d-4e3f-8a9b-0c1d2e3f4a50", line1 = "6f7a4b5e-1c2d-4e3f-8a9b-0c1d2e3f4a51";
  const std::string screen = "6f7a4b5e-1c2d-4e3f-8a9b-0c1d2e3f4a52";
  auto seed = [&](orvek_core::db::Session& s, std::map<std::string, std::string>& ids) {
    auto host = m::make<m::ComputeHost>();
    host->set_hostname("compute-keys");
    host->set_server_address("192.0.2.77");
    s.add(host);
    auto node = m::make<m::Node>();
    node->set_lab(s.get<m::Lab>(ids.at("lab_id")).get());
    node->set_label("router-keys");
    node->set_node_definition("vrouter");
    s.add(node);
    auto deployment = m::make<m::NodeDeployment>();
    deployment->set_compute(host);
    deployment->set_vnc_key(screen);
    node->set_deployment(deployment);
    for (const auto& [number, key] : {std::pair{0, line0}, std::pair{1, line1}}) {
      auto dev = m::make<m::SerialDevice>();
      dev->set_device_number(number);
      dev->set_console_key(key);
      dev->set_node_deployment(node->deployment());
    }
    ids["keys_node_id"] = node->id();
  };
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true, .seed = seed});
  ASSERT_TRUE(svc) << svc.error;
  const std::string node_path =
      "labs/" + svc->Ids().at("lab_id") + "/nodes/" + svc->Ids().at("keys_node_id") + "/keys/";
  pkg::apiclient::APIClient owner("owner", svc->Password(Principal::kOwner), svc->base_url(), false);
  struct Case {
    std::string path;
    std::string key;  // empty: refused
  };
  const Case cases[] = {
      {node_path + "console?line=0", line0},
      {node_path + "console?line=1", line1},
      {node_path + "vnc", screen},
      // A line the deployment lacks.
      {node_path + "console?line=2", ""},
  };
  for (const auto& c : cases) {
    std::string key;
    auto err = owner.Do("GET", c.path, key);
    if (c.key.empty()) {
      EXPECT_EQ(err.http_status(), 400) << c.path << " gave " << key << " " << err.text();
      continue;
    }
    ASSERT_FALSE(err) << c.path;
    EXPECT_EQ(key, c.key) << c.path;
  }
  // The read-only member may not open consoles or screens of the lab.
  pkg::apiclient::APIClient reader("reader", svc->Password(Principal::kGroupReadOnly), svc->base_url(), false);
  for (const char* path : {"console?line=0", "vnc"}) {
    std::string refused;
    auto err = reader.Do("GET", node_path + path, refused);
    EXPECT_EQ(err.http_status(), 403) << path << " " << err.text();
    EXPECT_TRUE(refused.empty()) << path;
  }
}

}  // namespace
