/*
 * Starts a controller process on a throwaway state folder and checks its access rules over HTTP.
 * Start writes the database rows, the first administrator and the definitions while no service is
 * running, launches the binary, and then MakePrincipals creates the remaining accounts over REST
 * and collects tokens. Ids gathered on the way go into ids_, under names that can fill route
 * placeholders. RunRightsRows sends one request per table row as the row's principal and uses a
 * database digest to tell whether a request expected to fail changed anything.
 */
#include "tests/support/service_fixture.h"

#include <gtest/gtest.h>
#include <cstdio>

#include <sqlite3.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "orvek_core/common/json.h"
#include "orvek_core/db/db_handler.h"
#include "orvek_core/system_admin/password_hasher.h"

namespace tests::support {

namespace fs = std::filesystem;
namespace m = orvek_core::models;
using service::api::Principal;

namespace {

constexpr const char* kAdminPassword = "admin-pw-9f3a";

// Used both when an account is made and when it logs in, so the two cannot differ. Principals
// without an account get an empty string.
std::string principal_password(Principal p) {
  switch (p) {
    case Principal::kOwner: return "owner-pw-41c2";
    case Principal::kGroupReadOnly: return "reader-pw-77d0";
    case Principal::kGroupReadWrite: return "writer-pw-0b8e";
    case Principal::kOtherUser: return "other-pw-c5a1";
    case Principal::kAdministrator: return kAdminPassword;
    case Principal::kExpiredToken: return "lapsed-pw-2e6f";
    default: return "";
  }
}

// The name "lapsed" has to match the -test-token-lifetime argument in Start, which shortens the
// token life of that user alone.
std::string principal_name(Principal p) {
  switch (p) {
    case Principal::kOwner: return "owner";
    case Principal::kGroupReadOnly: return "reader";
    case Principal::kGroupReadWrite: return "writer";
    case Principal::kOtherUser: return "other";
    case Principal::kAdministrator: return "admin";
    case Principal::kExpiredToken: return "lapsed";
    default: return "";
  }
}

// Leaves the file readable and writable by its owner only, with a newline after the text.
void write_secret(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text << "\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// The owner's account and the owner's lab (shared with the groups over REST once the service runs).
std::map<std::string, std::string> seed_database(const fs::path& state) {
  fs::create_directories(state);
  orvek_core::db::DbHandler db((state / "controller.db").string());
  auto s = db.db_session_cls()();
  // The lowest cost limits libsodium accepts keep hashing quick; the service is started with the
  // same low costs.
  orvek_core::system_admin::PasswordHasher hasher({.opslimit = crypto_pwhash_OPSLIMIT_MIN,
                                                   .memlimit = crypto_pwhash_MEMLIMIT_MIN, .threads = 1});
  auto owner = m::make<m::BuiltinUser>();
  owner->set_username(principal_name(Principal::kOwner));
  owner->set_password_hash(hasher.hash_now(principal_password(Principal::kOwner)));
  s.add(owner);
  auto lab = m::make<m::Lab>();
  lab->set_title("rights lab");
  lab->set_owner(owner);
  s.add(lab);
  // A link of the shared lab with a capture key: what pktsplit's capture questions name.
  auto link = m::make<m::Link>();
  link->set_lab(lab);
  link->set_label("captured link");
  const std::string capture_key = "5e1f0c2a-7b3d-4c8e-9a61-2f4d8b0e6c17";
  link->set_link_capture_key(capture_key);
  // Its two ends: a node with one interface at each (never started).
  std::string node_id, interface_id;
  // The first pass sets the link's end A and keeps the ids that are returned to the tests; the
  // second pass sets end B. An empty node_id is what marks the first pass.
  for (const char* label : {"router-1", "router-2"}) {
    auto node = m::make<m::Node>();
    node->set_lab(lab.get());
    node->set_label(label);
    node->set_node_definition("vrouter");
    s.add(node);
    auto iface = m::make<m::Interface>();
    iface->set_lab(lab.get());
    iface->set_node(node.get());
    iface->set_label("eth0");
    iface->set_slot(0);
    s.add(iface);
    if (node_id.empty()) {
      node_id = node->id();
      interface_id = iface->id();
      link->set_interface_a(iface.get());
    } else {
      link->set_interface_b(iface.get());
    }
  }
  // Added only after both ends are set.
  s.add(link);
  // A second lab of the owner with a node and a link: elements named under the wrong lab's path.
  auto second = m::make<m::Lab>();
  second->set_title("second lab");
  second->set_owner(owner);
  s.add(second);
  auto other_node = m::make<m::Node>();
  other_node->set_lab(second);
  other_node->set_label("second lab node");
  s.add(other_node);
  auto other_link = m::make<m::Link>();
  other_link->set_lab(second);
  other_link->set_label("second lab link");
  other_link->set_link_capture_key("6a2e1d3b-8c4f-4d9a-8b72-3e5f9c1d7e28");
  s.add(other_link);
  // Annotations of both labs, and a smart annotation of each for a tag one of its nodes carries.
  auto annotation = [&](const std::shared_ptr<m::Lab>& of, const char* text) {
    auto a = m::make<m::Annotation>();
    a->set_lab(of);
    a->set_type("text");
    a->set_text_content(std::string(text));
    s.add(a);
    return a;
  };
  auto smart_annotation = [&](const std::shared_ptr<m::Lab>& of, m::Node& node, const char* tag) {
    // The tag goes on the node as well as on the annotation, so that the annotation has a node to
    // match.
    node.set_tags({tag});
    auto a = m::make<m::SmartAnnotation>();
    a->set_lab(of);
    a->set_tag(tag);
    a->set_label(std::string(tag));
    s.add(a);
    return a;
  };
  auto note = annotation(lab, "rights lab note");
  // Takes the node made last in the loop above, router-2, and relies on set_lab having entered it
  // in the lab's nodes.
  auto smart = smart_annotation(lab, *lab->nodes().back(), "rights");
  auto other_note = annotation(second, "second lab note");
  auto other_smart = smart_annotation(second, *other_node, "second");
  s.commit();
  // The keys double as placeholder names: a route segment {lab_id} is filled from "lab_id". Those
  // beginning with "other_" belong to the second lab, so a test can pair them with the first lab's
  // id.
  return {{"annotation_id", note->id()}, {"smart_annotation_id", smart->id()},
          {"other_annotation_id", other_note->id()}, {"other_smart_annotation_id", other_smart->id()},
          {"lab_id", lab->id()},
          {"user:owner", owner->id()}, {"link_id", link->id()}, {"ckey", capture_key},
          {"node_id", node_id}, {"interface_id", interface_id},
          {"other_lab_id", second->id()}, {"other_node_id", other_node->id()}, {"other_link_id", other_link->id()}};
}

// Writes the hosts straight into the database before the service opens it. Names follow the order
// of the list: two addresses become compute-1 and compute-2.
void register_compute_hosts(const fs::path& state, const std::vector<std::string>& addresses) {
  fs::create_directories(state);
  orvek_core::db::DbHandler db((state / "controller.db").string());
  auto s = db.db_session_cls()();
  int n = 0;
  for (const auto& address : addresses) {
    auto host = m::make<m::ComputeHost>();
    host->set_hostname("compute-" + std::to_string(++n));
    host->set_server_address(address);
    s.add(host);
  }
  s.commit();
}

}  // namespace

ServiceFixture::~ServiceFixture() {
  // A service that died under a test leaves only "connection refused" behind; its own last
  // words (a sanitizer report, an uncaught error) are what explains it.
  if (process_ && (::testing::Test::HasFailure() || std::getenv("ORVEK_FIXTURE_STDERR") != nullptr)) {
    // Read while the process object still exists. Only the tail is printed: of 7000 bytes, output
    // starts at offset 1000.
    const std::string err = process_->stderr_text();
    std::fprintf(stderr, "---- controllerd stderr (last 6000 bytes) ----\n%s\n",
                 err.substr(err.size() > 6000 ? err.size() - 6000 : 0).c_str());
  }
  // Released before the folder is deleted, because the process was given paths inside it. The
  // error code overload keeps a failed removal from throwing out of the destructor.
  process_.reset();
  std::error_code ec;
  if (!own_dir_.empty()) fs::remove_all(own_dir_, ec);
}

// The order matters: everything that writes the database directly or through the admin command is
// finished before the service is launched, and everything that needs REST comes after. Failures
// are returned as text in error, with fixture left empty.
ServiceFixture::StartResult ServiceFixture::Start(ServiceOptions opts) {
  StartResult out;
  std::string tmpl = (fs::temp_directory_path() / "orvek-svc-XXXXXX").string();
  // Replaces the X characters in tmpl in place, so tmpl holds the real folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    out.error = "mkdtemp failed";
    return out;
  }
  std::unique_ptr<ServiceFixture> fx(new ServiceFixture());
  // Set at once, so that any early return below destroys fx and with it the folder.
  fx->own_dir_ = tmpl;
  const fs::path state = fx->own_dir_ / "state";
  // One file serves two readers: the admin command takes the password from it and the service gets
  // it as its admin secret file.
  write_secret(fx->admin_password_file(), kAdminPassword);
  if (!opts.compute_hosts.empty()) {
    try {
      register_compute_hosts(state, opts.compute_hosts);
    } catch (const std::exception& e) {
      out.error = std::string("registering compute hosts: ") + e.what();
      return out;
    }
  }
  if (opts.principals) {
    try {
      fx->ids_ = seed_database(state);
      // The lab's nodes are of the shipped router definition; the service loads it at start.
      fs::create_directories(state / "definitions" / "node_definitions");
      // The two seeded nodes name "vrouter" as their definition. The folder is new, so copy_file,
      // which refuses to overwrite, finds no earlier copy.
      fs::copy_file(fs::path(ORVEK_SHIPPED_DEFINITIONS) / "node_definitions" / "vrouter.yaml",
                    state / "definitions" / "node_definitions" / "vrouter.yaml");
    } catch (const std::exception& e) {
      out.error = std::string("seeding the database: ") + e.what();
      return out;
    }
    // The administrator through the admin command, as an operator makes the first one.
    auto admin = DaemonProcess::Start({.binary = opts.binary,
                                       .args = {"admin", "create", "-state", state.string(), "-username", "admin",
                                                "-password-file", fx->admin_password_file(), "-pwhash-ops", "1",
                                                "-pwhash-mem", "8192"},
                                       .wait_port = -1});
    if (!admin) {
      out.error = "admin create: " + admin.error;
      return out;
    }
    // Waits for the command to exit, so its account is in the database before the service starts;
    // a non-zero exit code is reported with the command's own stderr.
    if (int rc = admin->Wait(std::chrono::seconds(20)); rc != 0) {
      out.error = "admin create exited " + std::to_string(rc) + ": " + admin->stderr_text();
      return out;
    }
  }
  if (opts.seed) {
    try {
      fs::create_directories(state);
      orvek_core::db::DbHandler db((state / "controller.db").string());
      auto s = db.db_session_cls()();
      // Runs after the principals' rows are written, so the caller can look up ids such as
      // "lab_id" in ids_. The commit is done here, not by the callback, and an exception skips it.
      opts.seed(s, fx->ids_);
      s.commit();
    } catch (const std::exception& e) {
      out.error = std::string("seeding the caller's rows: ") + e.what();
      return out;
    }
  }
  if (!opts.definitions.empty()) {
    std::error_code ec;
    fs::create_directories(state / "definitions", ec);
    // The shipped router definition may already be there for the shared lab's nodes.
    fs::copy(opts.definitions, state / "definitions",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    // Checked after the copy, which resets ec; a definitions folder that cannot be filled stops
    // the start.
    if (ec) {
      out.error = "copying definitions: " + ec.message();
      return out;
    }
  }
  // The {port0} and {tmp} parts are placeholders left for DaemonProcess to fill in. The one-second
  // life given to "lapsed" is tied to the 1100 ms sleep that ends MakePrincipals: if one grows,
  // the other has to grow too.
  std::vector<std::string> args = {"-state", state.string(), "-listen", "127.0.0.1:{port0}",
                                   "-dispatcher", "", "-logtostderr",
                                   "-admin-secret-file", fx->admin_password_file(),
                                   "-pwhash-ops", "1", "-pwhash-mem", "8192",
                                   "-test-token-lifetime", "lapsed=1s",
                                   "-dropfolder", (state / "dropfolder").string(),
                                   // A path of the test's own where nothing is, never the one a
                                   // run of the platform installs.
                                   "-socktty", (state / "no-socktty").string()};
  if (opts.internal_socket) {
    args.push_back("-internal-socket");
    args.push_back("{tmp}/internal.sock");
  }
  if (opts.principals) {
    // Token sweeps would show as database changes between a refused row's digests.
    args.push_back("-heartbeat");
    args.push_back("1000s");
  }
  // The caller's arguments go last, so a flag repeated by the caller, such as the -dispatcher that
  // StartMockController passes, follows the fixture's own value.
  for (auto& a : opts.extra_args) args.push_back(a);
  // The capture service the controller tells to delete a stopped link's capture: a port of the
  // test's own (nothing listens unless the test does), never the machine's pktsplit.
  auto started = DaemonProcess::Start({.binary = opts.binary,
                                       .args = args,
                                       .env = {{"ORVEK_PKTSPLIT_URL", "http://127.0.0.1:{port1}"}},
                                       .ports = 2});
  if (!started) {
    out.error = started.error;
    return out;
  }
  fx->process_ = std::move(started.process);
  // These three principals do exist but carry no token. The empty entry makes Token return "" for
  // them, not nullopt, so RunRightsRows still sends their requests.
  fx->tokens_[Principal::kNoToken] = "";
  fx->tokens_[Principal::kLoopbackPeer] = "";
  fx->tokens_[Principal::kSocketPeer] = "";
  {
    // The service reads the secret on every check, so it is written once the service has made
    // its secrets directory.
    std::ofstream secret(fx->state_dir() + "/secrets/compute_secret");
    secret << kComputeSecret << "\n";
    // Catches a failed open as well, for instance when the secrets folder is not there.
    if (!secret) {
      out.error = "cannot write the compute secret into " + fx->state_dir();
      return out;
    }
    fx->tokens_[Principal::kComputeSecretPeer] = kComputeSecret;
  }
  if (opts.principals) {
    // The service's stderr is added because the REST reply alone may not explain a failed setup.
    if (std::string err = fx->MakePrincipals(); !err.empty()) {
      out.error = err + "\n" + fx->process_->stderr_text();
      return out;
    }
  }
  // Handed over only when every step has succeeded, so a caller never receives a half-prepared
  // fixture.
  out.fixture = std::move(fx);
  return out;
}

std::string ServiceFixture::Password(Principal p) const { return principal_password(p); }

// Returns an empty string on success and a description of the first failure otherwise. Each step
// feeds the next: the administrator's token creates the groups, the group ids go into the new
// users, and only then can those users log in. The owner already exists from seed_database, which
// also made the lab that the groups share.
std::string ServiceFixture::MakePrincipals() {
  using orvek_core::Dict;
  // Hands back the whole reply, since callers need both the token and the id. On failure it fills
  // error, which the caller returns.
  auto login = [this](Principal p, std::string& error) -> std::optional<Dict> {
    Dict body{{"username", principal_name(p)}, {"password", principal_password(p)}};
    auto r = Call("POST", "/api/v0/auth_extended", "", body.dump());
    if (!r.ok() || r.response.status != 200) {
      error = "login of " + principal_name(p) + ": " + (r.ok() ? r.response.body : r.error);
      return std::nullopt;
    }
    return Dict::parse(r.response.body);
  };
  std::string error;
  auto admin = login(Principal::kAdministrator, error);
  if (!admin) return error;
  // Has to be stored before make_group and create run, as both read the token from this map.
  tokens_[Principal::kAdministrator] = (*admin)["token"];
  ids_["user:" + std::string(to_text(Principal::kAdministrator))] = (*admin)["id"];
  // The groups, each sharing the owner's lab as it is made.
  auto make_group = [&](const char* name, const char* permission) -> std::string {
    // Sharing is part of the creation request, so the lab has to exist already; its id comes from
    // seed_database.
    Dict body{{"name", name}, {"labs", Dict::array({Dict{{"id", ids_["lab_id"]}, {"permission", permission}}})}};
    auto r = Call("POST", "/api/v0/groups", tokens_[Principal::kAdministrator], body.dump());
    if (!r.ok() || r.response.status != 200) {
      error = std::string("create group ") + name + ": " + (r.ok() ? r.response.body : r.error);
      return {};
    }
    return Dict::parse(r.response.body)["id"];
  };
  for (auto [key, name, permission] : {std::tuple{"readers_id", "readers", "read_only"},
                                       std::tuple{"writers_id", "writers", "read_write"}}) {
    ids_[key] = make_group(name, permission);
    // An empty id is the failure sign of make_group and create; the reason is in error by then.
    if (ids_[key].empty()) return error;
  }
  auto create = [&](const std::string& name, const std::string& password, Dict groups) -> std::string {
    Dict body{{"username", name}, {"password", password}, {"groups", std::move(groups)}};
    auto r = Call("POST", "/api/v0/users", tokens_[Principal::kAdministrator], body.dump());
    if (!r.ok() || r.response.status != 200) {
      error = "create " + name + ": " + (r.ok() ? r.response.body : r.error);
      return {};
    }
    return Dict::parse(r.response.body)["id"];
  };
  struct Made {
    Principal p;
    Dict groups;
  };
  // Built after the groups because the ids are read here. The last two users belong to no group
  // and so get no access to the lab through one.
  const Made made[] = {{Principal::kGroupReadOnly, Dict::array({ids_["readers_id"]})},
                       {Principal::kGroupReadWrite, Dict::array({ids_["writers_id"]})},
                       {Principal::kOtherUser, Dict::array()},
                       {Principal::kExpiredToken, Dict::array()}};
  for (const auto& mk : made) {
    if (create(principal_name(mk.p), principal_password(mk.p), mk.groups).empty()) return error;
  }
  // An extra account that stands for no principal and is never logged in here, so a test can act
  // on it without touching a user whose token is in use.
  ids_["spare_id"] = create("spare", "spare-pw-5d1c", Dict::array());
  if (ids_["spare_id"].empty()) return error;
  // The administrator is left out, having logged in at the top. The lapsed user's token is fetched
  // here as well, while the password works normally, and the wait at the end lets it run out.
  for (Principal p : {Principal::kOwner, Principal::kGroupReadOnly, Principal::kGroupReadWrite, Principal::kOtherUser,
                      Principal::kExpiredToken}) {
    auto reply = login(p, error);
    if (!reply) return error;
    tokens_[p] = (*reply)["token"];
    ids_["user:" + std::string(to_text(p))] = (*reply)["id"];
  }
  // General names for route placeholders. They do not all mean the same person: "user_id" is the
  // reader's id, while "username" is the owner's name.
  ids_["user_id"] = ids_["user:" + std::string(to_text(Principal::kGroupReadOnly))];
  ids_["username"] = "owner";
  ids_["group_name"] = "readers";
  ids_["group_id"] = ids_["readers_id"];
  // The lapsed user's token lives one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return {};
}

// Nullopt means the principal was not set up, for example when Start ran without principals; an
// empty string means it was, but sends no token.
std::optional<std::string> ServiceFixture::Token(Principal p) const {
  auto it = tokens_.find(p);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

namespace {
// An empty unix_socket stands for a plain TCP call. Headers are taken by value so the bearer
// header can be appended, which happens only for a non-empty token. A body is sent for POST, PUT
// and PATCH even when it is empty, and for other methods the body argument is not sent. The whole
// exchange is limited to 15 seconds.
pkg::net::ClientResult call_service(const std::string& url, const std::string& unix_socket, const std::string& method,
                                    const std::string& token, const std::string& body, pkg::net::HeaderList headers) {
  pkg::net::HttpClient client({.total_timeout = std::chrono::seconds(15), .unix_socket = unix_socket});
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return client.Do({.method = method, .url = url, .headers = std::move(headers), .body = body,
                    .send_body = method == "POST" || method == "PUT" || method == "PATCH"});
}
}  // namespace

pkg::net::ClientResult ServiceFixture::Call(const std::string& method, const std::string& target,
                                            const std::string& token, const std::string& body,
                                            pkg::net::HeaderList headers) const {
  return call_service(base_url() + target, "", method, token, body, std::move(headers));
}

pkg::net::ClientResult ServiceFixture::SocketCall(const std::string& method, const std::string& target,
                                                  const std::string& token, const std::string& body,
                                                  pkg::net::HeaderList headers) const {
  // The host name only completes the URL; the connection is made through the socket file.
  return call_service("http://controller" + target, internal_socket(), method, token, body, std::move(headers));
}

std::string ServiceFixture::DatabaseDigest() const { return support::DatabaseDigest(state_dir() + "/controller.db"); }

// Hashes the name and contents of every table with SHA-256, so two digests can be compared to see
// whether a request changed the data. Tables go in name order and rows in rowid order, which keeps
// the result stable between calls on unchanged data. The file is opened read-only, so taking a
// digest does not alter it.
std::string DatabaseDigest(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite hands out a handle even when opening fails, and it has to be closed all the same.
    sqlite3_close(db);
    return "unreadable";
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (const auto& t : tables) {
    EVP_DigestUpdate(md, t.data(), t.size());
    std::string sql = "SELECT * FROM \"" + t + "\" ORDER BY rowid";
    // Tables made WITHOUT ROWID have no such column, so preparing fails for them and the plain
    // query is used, whose rows come in the order SQLite scans them.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      sql = "SELECT * FROM \"" + t + "\"";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // Returns null for an SQL NULL and for a zero-length value; the count is then 0 and only
        // the separator is hashed. Asking for the blob first and its size second is the order
        // SQLite recommends.
        const void* blob = sqlite3_column_blob(st, i);
        int n = sqlite3_column_bytes(st, i);
        EVP_DigestUpdate(md, blob ? blob : "", static_cast<std::size_t>(n));
        // Ends each value, so that the neighbours "ab","c" and "a","bc" do not hash alike.
        EVP_DigestUpdate(md, "\x1f", 1);
      }
    }
    sqlite3_finalize(st);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  sqlite3_close(db);
  std::string hex;
  // Two digits per byte, with a leading zero kept: 10 becomes "0a", and the 32 bytes give 64
  // characters.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Gives one outcome for each row, in the order of the rows, and leaves judging them to the caller.
// ids fills placeholders and query values by name; bodies is keyed by the full route text, method
// included. Rows run one after another against the same database, so a request that succeeds can
// affect later rows.
std::vector<ServiceFixture::RowOutcome> ServiceFixture::RunRightsRows(
    const std::vector<service::api::RightsRow>& rows, const std::map<std::string, std::string>& ids,
    const std::map<std::string, std::string>& bodies) {
  std::vector<RowOutcome> out;
  std::uint64_t serial = 0;
  for (const auto& row : rows) {
    RowOutcome o{.row = row};
    auto token = Token(row.principal);
    // A principal that was never set up is reported with run left unset and no request sent.
    if (!token) {
      o.detail = "principal not made";
      out.push_back(o);
      continue;
    }
    // A route is the method, a space and the path: "GET /a/{x}" gives "GET" and "/a/{x}".
    auto space = row.route.find(' ');
    std::string method = row.route.substr(0, space);
    std::string path = row.route.substr(space + 1);
    // Fill {name} segments.
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{')) {
      auto close = path.find('}', open);
      std::string name = path.substr(open + 1, close - open - 1);
      auto it = ids.find(name);
      // An unknown name gets a well-formed UUID that is meant to match nothing. The counter fills
      // the last twelve hex digits and runs on across rows, so the first ends in 000000000001 and
      // none repeats within a call.
      std::string value = it != ids.end() ? it->second
                                          : fmt::format("00000000-0000-4000-8000-{:012x}", ++serial);
      // The search starts over from the front of the path, so a value containing an opening brace
      // would be taken for another placeholder.
      path.replace(open, close - open + 1, value);
    }
    // Required query values, made from the route's own specs.
    std::string query;
    for (const auto& spec : service::api::routes()) {
      if (spec.key() != row.route) continue;
      for (const auto& q : spec.query) {
        if (!q.required) continue;
        std::string value;
        // A known id wins over the made-up value for the type, so a query parameter can point at a
        // seeded object.
        if (auto named = ids.find(q.name); named != ids.end()) {
          query += (query.empty() ? "?" : "&") + q.name + "=" + named->second;
          continue;
        }
        switch (q.type) {
          case service::api::QuerySpec::Type::kUuid: value = fmt::format("00000000-0000-4000-8000-{:012x}", ++serial); break;
          // The smallest allowed number that is not negative: a minimum of 1 gives 1, a minimum of
          // -5 gives 0.
          case service::api::QuerySpec::Type::kInt: value = std::to_string(std::max<std::int64_t>(q.min, 0)); break;
          case service::api::QuerySpec::Type::kBool: value = "false"; break;
          case service::api::QuerySpec::Type::kText: value = "x"; break;
        }
        query += (query.empty() ? "?" : "&") + q.name + "=" + value;
      }
    }
    path += query;
    auto body_it = bodies.find(row.route);
    // Taken as the last step before the request, so the comparison below spans the request and
    // little else. The long -heartbeat set in Start keeps the service's periodic work out of that
    // span.
    const std::string before = DatabaseDigest();
    using service::api::Principal;
    // The socket peer goes over the socket for any path. Internal paths go there for the other
    // principals too, except the loopback and compute secret peers, whose rows are about reaching
    // them over TCP.
    const bool over_socket = row.principal == Principal::kSocketPeer ||
                             (path.rfind("/api/internal/", 0) == 0 && row.principal != Principal::kLoopbackPeer &&
                              row.principal != Principal::kComputeSecretPeer);
    const std::string body = body_it != bodies.end() ? body_it->second : std::string();
    auto r = over_socket ? SocketCall(method, path, *token, body) : Call(method, path, *token, body);
    // Set even when the transport fails: the request was tried, status keeps its initial value and
    // detail holds the error.
    o.run = true;
    if (!r.ok()) {
      o.detail = r.error;
    } else {
      o.status = r.response.status;
      o.detail = r.response.body.substr(0, 200);
    }
    // Decided by the status the row expects, not the one received, so a row expecting 403 that
    // gets 200 is still checked for changes. Rows expecting success keep the initial value of
    // unchanged.
    if (row.status >= 400) o.unchanged = DatabaseDigest() == before;
    out.push_back(o);
  }
  return out;
}

}  // namespace tests::support
