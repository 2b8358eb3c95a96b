// The system archive, the system reads and their rights, the feedback hand-over, and the users'
// capture operations, over a real controller and database.
#include <gtest/gtest.h>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/tests/links_fixture.h"
#include "orvek_core/node_definitions/image_definition_manager.h"
#include "orvek_core/system_admin/central_admin_manager.h"
#include "orvek_core/system_admin/password_hasher.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"
#include "remarkbox/remarkbox.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
namespace m = orvek_core::models;
using oc::Dict;
using oc::common::Awaitable;

// Runs a coroutine to its end from plain test code and hands back its value. An exception thrown
// inside comes out of this call, which is what lets EXPECT_THROW wrap it.
template <class T>
T go(Awaitable<T> op) {
  return sa::testing::run(std::move(op));
}

// Shared ground for the system tests: four users of whom only admin is an administrator, two labs,
// one writable node and image definition, and a Frontdesk built over them. Member order matters:
// um_ is constructed from hasher_, and cam_ is given the addresses of roles_, um_ and telemetry_,
// so those are declared ahead of it and destroyed after it.
class FrontdeskSystem : public oc::controller::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    auto& c = make();
    // The session is optional because it can be opened only once the controller exists;
    // db_session_cls() gives the factory and the second pair of parentheses calls it.
    s_.emplace(c.db_session_cls()());
    auto& s = *s_;
    admin_ = sa::testing::add_user(s, "admin", true);
    bea_ = sa::testing::add_user(s, "bea");
    cai_ = sa::testing::add_user(s, "cai");
    dan_ = sa::testing::add_user(s, "dan");  // no lab
    // Lab one: bea's, shared with cai's group. Lab two: cai's own.
    one_ = build_lab(s, 2, 1);
    one_->set_owner(bea_);
    two_ = build_lab(s, 1, 0);
    two_->set_owner(cai_);
    auto group = m::make<m::Group>();
    group->set_name("team");
    s.add(group);
    auto member = m::make<m::GroupMember>();
    member->set_group(group);
    member->set_user(cai_);
    s.add(member);
    auto share = m::make<m::LabGroupAssociation>();
    share->set_lab(one_);
    share->set_group(group);
    // A share without the write right is enough for the archive to list lab one under cai.
    share->set_write(false);
    s.add(share);
    // Commit before the Frontdesk is used, so that sessions other than this one can see the users,
    // labs and share too.
    s.commit();
    // One writable definition of each kind beside the shipped read-only ones.
    Dict nd = nd_.export_definition_dict("linux_server");
    nd["id"] = "my_server";
    // The archive leaves out read-only definitions, so the copy has to be writable to show up
    // there.
    nd["general"]["read_only"] = false;
    nd.erase("default_image_definition");
    nd_.add_definition(nd);
    // The image names my_server as its node definition, so it is added after that definition.
    nd_.image_definition_manager().add_definition(
        Dict::parse(R"({"id": "my-server-1", "node_definition_id": "my_server", "label": "mine", "read_only": false})"));
    // The managers are attached by address. The Frontdesk looks them up through cam_ when it is
    // called, so a test may swap or clear one after fd_ was built and the next call sees the
    // change.
    cam_.user_role_manager = &roles_;
    cam_.user_management = &um_;
    cam_.telemetry_manager = &telemetry_;
    fd_ = std::make_unique<frontdesk::Frontdesk>(c, nd_, monitor_, cam_, db_.get());
  }
  // The Frontdesk and the session rest on the base fixture's controller and database, so they are
  // released first, in reverse order of creation, before the base tear-down runs.
  void TearDown() override {
    fd_.reset();
    s_.reset();
    ControllerTest::TearDown();
  }
  oc::db::Session& s() { return *s_; }

  std::optional<oc::db::Session> s_;
  std::shared_ptr<m::BuiltinUser> admin_, bea_, cai_, dan_;
  std::shared_ptr<m::Lab> one_, two_;
  sa::UserRoleManager roles_;
  // The lowest cost settings libsodium accepts, so hashing passwords for test users takes little
  // time and memory.
  sa::PasswordHasher hasher_{{.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN}};
  sa::UserManagement um_{hasher_};
  sa::TelemetryManager telemetry_;
  sa::CentralAdminManager cam_;
  std::unique_ptr<frontdesk::Frontdesk> fd_;
};

// Checks the archive against lab documents asked straight from the controller, then checks that
// the text form carries the same content, with and without kept documents, and that a user without
// the export right gets nothing.
TEST_F(FrontdeskSystem, ArchiveListsEveryUsersLabsThenTheWritableDefinitions) {
  Dict archive = go(fd_->system_archive(s(), admin_->id()));
  std::vector<std::string> keys;
  // Keys are collected in the order the Dict holds them. The expected list is not alphabetical, so
  // this pins the order of the parts as well as their names.
  for (const auto& [k, v] : archive.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"users", "node_definitions", "image_definitions"}));
  // Users in the user list's order; labs of each in id order; documents as the acting user sees them.
  std::vector<std::string> users;
  for (const auto& [k, v] : archive["users"].items()) users.push_back(k);
  EXPECT_EQ(users, (std::vector<std::string>{"admin", "bea", "cai", "dan"}));
  // The expected document of a lab, always made for the administrator, even when compared with
  // bea's or cai's list. The flags have to match those the archive uses, or equal labs would
  // compare as different.
  auto doc = [&](const std::shared_ptr<m::Lab>& lab) {
    return ctl_->get_lab_as_dict(s(), lab->id(), false, true, false, admin_->id());
  };
  std::vector<std::shared_ptr<m::Lab>> by_id = {one_, two_};
  // Labs are listed by id, and the order of creation need not be the order of ids, so the expected
  // list is sorted rather than written as one_, two_.
  std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  EXPECT_EQ(archive["users"]["admin"], Dict::array({doc(by_id[0]), doc(by_id[1])}));
  EXPECT_EQ(archive["users"]["bea"], Dict::array({doc(one_)}));
  // Lab one is shared with cai: it stands in both lists.
  Dict cai_expected = Dict::array();
  for (const auto& lab : by_id) cai_expected.push_back(doc(lab));
  EXPECT_EQ(archive["users"]["cai"], cai_expected);
  EXPECT_EQ(archive["users"]["dan"], Dict::array());
  // A direct look at the content: two documents that were equally bare would pass the comparisons
  // above.
  EXPECT_TRUE(archive["users"]["bea"][0].contains("nodes"));
  // Read-only (shipped) definitions are left out.
  ASSERT_EQ(archive["node_definitions"].size(), 1u);
  EXPECT_EQ(archive["node_definitions"][0]["id"], "my_server");
  ASSERT_EQ(archive["image_definitions"].size(), 1u);
  EXPECT_EQ(archive["image_definitions"][0]["id"], "my-server-1");

  // The text form is the same archive.
  std::string text;
  std::size_t pieces = 0;
  // The sink copies each piece into text at once, as a string_view does not own the characters it
  // points to.
  go(fd_->system_archive_text(s(), admin_->id(), [&](std::string_view piece) -> Awaitable<void> {
    text.append(piece);
    ++pieces;
    co_return;
  }));
  // Compared after parsing, so the layout of the text is free and only the content counts.
  EXPECT_EQ(Dict::parse(text), archive);
  EXPECT_GT(pieces, 4u) << "written piece by piece";
  // With no room to keep documents for later users, each is made again: the same text.
  fd_->archive_kept_bytes = 0;
  // Lab one stands in the lists of admin, bea and cai, lab two in those of admin and cai. Those
  // repeats are where a kept document could be used again, and where it now has to be rebuilt.
  std::string remade;
  go(fd_->system_archive_text(s(), admin_->id(), [&](std::string_view piece) -> Awaitable<void> {
    remade.append(piece);
    co_return;
  }));
  // Here the raw text is compared, not the parsed form: keeping documents may save work but must
  // not change a single byte.
  EXPECT_EQ(remade, text);

  // Only SYSTEM_EXPORT holders; refused before anything is written.
  std::string refused_text;
  EXPECT_THROW(go(fd_->system_archive_text(s(), bea_->id(), [&](std::string_view p) -> Awaitable<void> {
                 refused_text.append(p);
                 co_return;
               })),
               sa::InvalidUserRole);
  EXPECT_TRUE(refused_text.empty());
}

TEST_F(FrontdeskSystem, ArchiveWithNoUsersStillHasItsThreeParts) {
  // A role manager that lets anybody export, over a database without users.
  struct AnyExport : sa::UserRoleManager {
    // Returning without a throw is what grants the right, whoever asks; the call below passes no
    // user at all.
    Awaitable<void> check_system_permissions(oc::db::Session&, std::optional<std::string>, sa::SystemRoles) override {
      co_return;
    }
  } any;
  cam_.user_role_manager = &any;
  oc::db::testing::TempDir dir;
  // A second database in its own directory, because the fixture's already holds four users.
  oc::db::DbHandler empty(dir.file("empty.db"));
  auto session = empty.db_session_cls()();
  // Users come from the session passed in, which has none, while the definitions come from the
  // fixture's definition manager, so one of each kind is still expected.
  Dict archive = go(fd_->system_archive(session, std::nullopt));
  // An empty object, not null or a missing key, so a reader can walk the users without a special
  // case.
  EXPECT_EQ(archive["users"], Dict::object());
  EXPECT_EQ(archive["node_definitions"].size(), 1u);
  EXPECT_EQ(archive["image_definitions"].size(), 1u);
}

TEST_F(FrontdeskSystem, SystemReadsCheckTheirOwnRight) {
  // The same kind of event twice, so that the count of 2 expected from the diagnostic events
  // cannot be confused with the number of kinds, which is 1.
  telemetry_.handle_telemetry_event(oc::controller::TelemetryEvent(oc::controller::TelemetryEventCategory::START_LAB));
  telemetry_.handle_telemetry_event(oc::controller::TelemetryEvent(oc::controller::TelemetryEventCategory::START_LAB));
  enum class Op { kTelemetry, kDiagnosticEvents, kUiDefinitions };
  struct Case {
    Op op;
    std::shared_ptr<m::BuiltinUser> user;
    bool granted;
  };
  const Case cases[] = {
      {Op::kTelemetry, admin_, true},       {Op::kTelemetry, bea_, false},
      {Op::kDiagnosticEvents, admin_, true}, {Op::kDiagnosticEvents, bea_, false},
      // The definitions for the user interface need the definition right, which every user holds.
      {Op::kUiDefinitions, bea_, true},
  };
  for (const auto& c : cases) {
    // The call is wrapped so that it can run inside EXPECT_THROW for refused cases and plainly for
    // granted ones.
    auto call = [&]() -> Dict {
      switch (c.op) {
        case Op::kTelemetry: return go(fd_->get_telemetry_events(s(), c.user->id()));
        case Op::kDiagnosticEvents: return go(fd_->get_diagnostic_event_data(s(), c.user->id()));
        case Op::kUiDefinitions: return go(fd_->get_ui_transformed_node_definitions(s(), c.user->id()));
      }
      // Not reached for the three enumerators. A default Dict is no array, so an operation added
      // without its own case would fail the array check below.
      return Dict();
    };
    // Names the case in failure messages by enumerator value and user, for example "1 as bea" for
    // the diagnostic events.
    const std::string what = std::to_string(static_cast<int>(c.op)) + " as " + c.user->username();
    if (!c.granted) {
      EXPECT_THROW(call(), sa::InvalidUserRole) << what;
      continue;
    }
    Dict got = call();
    ASSERT_TRUE(got.is_array()) << what;
    switch (c.op) {
      // Each result is held against its source: the raw events of the telemetry manager, the two
      // START_LAB events folded into one entry, or the definition manager's own transformation.
      case Op::kTelemetry: EXPECT_EQ(got, telemetry_.events()) << what; break;
      case Op::kDiagnosticEvents: EXPECT_EQ(got, Dict::parse(R"([{"kind": "start_lab", "count": 2}])")) << what; break;
      case Op::kUiDefinitions: EXPECT_EQ(got, nd_.transform_nds_for_ui()) << what; break;
    }
  }
  // Anyone, no session: the system information.
  EXPECT_EQ(fd_->get_system_information()["version"], sa::kSystemVersion);
  // The upgrade check opens a session of its own, so it needs the database handler.
  EXPECT_TRUE(go(fd_->get_system_upgradeable()).is_null());
  // Done last, since from here on the Frontdesk has no handler to open sessions with.
  fd_->set_db_handler(nullptr);
  EXPECT_THROW(go(fd_->get_system_upgradeable()), oc::common::RuntimeError);
}

TEST_F(FrontdeskSystem, FeedbackGoesToTheRemarkboxAsItCame) {
  // Without a remarkbox there is nowhere to hand feedback to.
  EXPECT_THROW(go(fd_->submit_feedback(s(), Dict{{"feedback", "x"}}, bea_->id())), oc::common::NotImplementedError);
  // A remarkbox without a messaging service reports the record it got in its failure event.
  remarkbox::RemarkboxOptions o;
  o.is_production = [] { return false; };
  o.get_product_version = [](bool) { return std::string("9.9"); };
  // The remarkbox works on this loop, which runs only when the test says so. Submitting therefore
  // returns before the failure event is there to be seen.
  boost::asio::io_context loop;
  remarkbox::Remarkbox box(loop.get_executor(), cam_, o);
  std::vector<Dict> seen;
  // Listening starts before the feedback is submitted, so the event cannot be missed. Each event
  // is turned into a Dict on arrival and outlives the event itself.
  box.event_transmitter.add_listener(
      [&](const std::string&, const oc::common::EventPtr& e) { seen.push_back(e->as_dict()); });
  cam_.remarkbox = &box;
  go(fd_->submit_feedback(s(), Dict{{"feedback", "x"}, {"topic", "labs"}, {"rating", 4}}, bea_->id()));
  // The two seconds are an upper bound; run_for returns earlier once the loop has no work left.
  loop.run_for(std::chrono::seconds(2));
  ASSERT_EQ(seen.size(), 1u);
  // The topic and rating arrive unchanged and the version from the options is added. The text
  // under "feedback" is not part of this data.
  EXPECT_EQ(seen[0]["data"], Dict::parse(R"({"topic": "labs", "rating": 4, "version": "9.9"})"));
  // Every user holds the feedback right; a user unknown to the system does not.
  EXPECT_THROW(go(fd_->submit_feedback(s(), Dict{{"feedback", "x"}}, std::string("no-such-user"))),
               oc::common::Error);
  // The box is local to this test while cam_ lives on in the fixture, so the pointer is cleared
  // before the box goes away.
  cam_.remarkbox = nullptr;
}

// ---- statistics, health and diagnostics ------------------------------------------------------

class FrontdeskSystemReports : public FrontdeskSystem {
 protected:
  // A registered compute host played by a fake accessor; its row READY unless told.
  std::shared_ptr<oc::controller::FakeLldAccessor> add_compute(const std::string& hostname, bool ready = true) {
    // The row is committed first and its id given to the fake, so that the database and the
    // controller's registry speak of the same host. With ready false the row keeps the admission
    // state add_host gave it.
    auto row = add_host(s(), hostname);
    if (ready) row->set_admission_state(m::ComputeState::READY);
    s().commit();
    auto fake = std::make_shared<oc::controller::FakeLldAccessor>(io_.get_executor(), row->id());
    fake->hostname_value = hostname;
    // Appending fixes the registry order: hosts appear in the health report in the order
    // add_compute was called.
    ctl_->_computes.push_back(fake);
    fakes_[row->id()].push_back(fake);
    return fake;
  }
  // The keys of an object in the order it holds them, so comparisons check order as well as
  // presence. An empty reply gives an empty list.
  static std::vector<std::string> keys_of(const Dict& d) {
    std::vector<std::string> out;
    for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
    return out;
  }
  // Refuses every system right and counts the refusals.
  struct RefuseAll : sa::UserRoleManager {
    int refused = 0;
    Awaitable<void> check_system_permissions(oc::db::Session&, std::optional<std::string>, sa::SystemRoles r) override {
      ++refused;
      throw sa::InvalidUserRole("User does not have system role " + std::string(sa::to_text(r)));
      // Never reached, but it makes the function a coroutine: the exception is then raised when
      // the check is awaited, not when it is called.
      co_return;
    }
  };
};

TEST_F(FrontdeskSystemReports, StatisticsAreTheControllersRecordForEveryUser) {
  auto host = add_compute("compute-1");
  // With a single host, the totals over all hosts must equal these figures: 4 CPUs and 4 units of
  // memory.
  host->system_stats_value.cpu = {.count = 4, .percent = 50};
  host->system_stats_value.memory = {.free = 1, .used = 3, .total = 4};
  // Any user holds the statistics right.
  oc::controller::ComputeStats stats = go(fd_->get_system_stats(s(), bea_->id()));
  ASSERT_EQ(stats.computes.size(), 1u);
  EXPECT_EQ(stats.all.cpu.count, 4);
  EXPECT_EQ(stats.all.memory.total, 4);
  EXPECT_EQ(stats.asdict(), ctl_->get_compute_stats().asdict());
  // Refused before the controller or the hosts are asked.
  RefuseAll refuse;
  cam_.user_role_manager = &refuse;
  // Forgets earlier calls, so anything found at the end of the test was asked after the rights
  // were taken away.
  host->script().clear_calls();
  EXPECT_THROW(go(fd_->get_system_stats(s(), bea_->id())), sa::InvalidUserRole);
  EXPECT_THROW(go(fd_->system_health(s(), bea_->id())), sa::InvalidUserRole);
  // One check for each of the two requests: a second check in either would raise the count.
  EXPECT_EQ(refuse.refused, 2);
  EXPECT_TRUE(host->script().calls_of("get_compute_health").empty());
}

// The overall validity is false as soon as one host reports false or one host is not admitted. A
// null validity means the host has no view and does not count against the whole.
TEST_F(FrontdeskSystemReports, HealthJoinsTheHostsReportsAndTheControllersPart) {
  auto first = add_compute("compute-1");
  auto second = add_compute("compute-2");
  struct Case {
    const char* what;
    Dict first_report, second_report;
    bool second_ready;
    bool valid;
  };
  const Case cases[] = {
      {"both hosts well", Dict{{"valid", true}}, Dict{{"valid", true}}, true, true},
      {"one host reports false", Dict{{"valid", true}}, Dict{{"valid", false}, {"why", "disk full"}}, true, false},
      {"no host has a view", Dict{{"valid", nullptr}}, Dict{{"valid", nullptr}}, true, true},
      {"a host not admitted", Dict{{"valid", true}}, Dict{{"valid", true}}, false, false},
  };
  for (const auto& c : cases) {
    // Setting the default again replaces the reply of the previous case, so cases do not leak into
    // each other.
    first->script().set_default("get_compute_health", c.first_report);
    second->script().set_default("get_compute_health", c.second_report);
    // Set in the same session that system_health is given, so no commit is needed for it to be
    // seen. Only the second host changes; the first stays READY throughout.
    s().get<m::ComputeHost>(second->id())
        ->set_admission_state(c.second_ready ? m::ComputeState::READY : m::ComputeState::REGISTERED);
    Dict health = go(fd_->system_health(s(), bea_->id()));
    EXPECT_EQ(keys_of(health), (std::vector<std::string>{"valid", "computes", "admission", "controller"})) << c.what;
    EXPECT_EQ(health["valid"], c.valid) << c.what << ": " << health.dump();
    // Each host's report as it gave it, by compute id in registry order.
    EXPECT_EQ(keys_of(health["computes"]), (std::vector<std::string>{first->id(), second->id()})) << c.what;
    // Holds for the host that is not admitted too: its report is still gathered and shown, and
    // only the overall validity turns false.
    EXPECT_EQ(health["computes"][second->id()], c.second_report) << c.what;
    // The database part stays valid in every case, so a false overall result comes from the hosts
    // and not from the controller.
    EXPECT_TRUE(health["controller"]["database"]["valid"].get<bool>()) << c.what;
    EXPECT_EQ(health["admission"][second->id()]["admission_state"], c.second_ready ? "READY" : "REGISTERED") << c.what;
  }
  // A host's report without a validity is its host's error, not a partial report.
  second->script().set_default("get_compute_health", Dict{{"state", "fine"}});
  // A missing "valid" is not the same as a null one: null passed in the third case above, while a
  // report without the key ends the whole request.
  EXPECT_THROW(go(fd_->system_health(s(), bea_->id())), oc::common::LLDError);
}

// Three things vary by case: whether the caller is refused, whether the host is asked, and whether
// the system part carries machine details. The host is asked only when the computes part is
// wanted, and machine details go only to a caller inside the system, not even to an administrator.
TEST_F(FrontdeskSystemReports, DiagnosticsByCallerAndPart) {
  auto host = add_compute("compute-1");
  host->script().set_default("get_diagnostics", Dict{{"driver", "sim"}});
  // Also the order in which the parts of a whole reply are expected.
  const std::vector<std::string> all = {"computes", "labs", "lab_events", "node_launch_queue", "services", "system"};
  struct Case {
    const char* what;
    std::shared_ptr<m::BuiltinUser> user;  // null: a caller inside the system
    std::optional<std::string> key;
    std::vector<std::string> parts;  // of the reply; empty for a refusal
    bool refused, host_asked, machine_details;
  };
  const Case cases[] = {
      {"inside, whole", nullptr, std::nullopt, all, false, true, true},
      {"administrator, whole", admin_, std::nullopt, all, false, true, false},
      {"user without the right", bea_, std::nullopt, {}, true, false, false},
      {"user without the right, one part", bea_, "labs", {}, true, false, false},
      {"administrator, labs", admin_, "labs", {"labs"}, false, false, false},
      {"inside, computes", nullptr, "computes", {"computes"}, false, true, false},
      {"administrator, system", admin_, "system", {"system"}, false, false, false},
      {"inside, system", nullptr, "system", {"system"}, false, false, true},
      // Part names are exact text: no part, nothing gathered.
      {"administrator, letter case differs", admin_, "Labs", {}, false, false, false},
      {"administrator, unknown", admin_, "everything", {}, false, false, false},
  };
  for (const auto& c : cases) {
    // Calls are counted per case, so the record starts empty each time.
    host->script().clear_calls();
    std::optional<std::string> user = c.user ? std::optional(c.user->id()) : std::nullopt;
    if (c.refused) {
      EXPECT_THROW(go(fd_->get_diagnostics(s(), user, c.key)), sa::InvalidUserRole) << c.what;
      // The refusal has to come before any host is contacted.
      EXPECT_TRUE(host->script().calls_of("get_diagnostics").empty()) << c.what;
      continue;
    }
    Dict got = go(fd_->get_diagnostics(s(), user, c.key));
    EXPECT_EQ(keys_of(got), c.parts) << c.what;
    // Asked exactly once when the computes part is wanted, and not at all for the labs or system
    // part alone or for an unknown name.
    EXPECT_EQ(host->script().calls_of("get_diagnostics").size(), c.host_asked ? 1u : 0u) << c.what;
    if (got.contains("computes")) {
      // What the host answers is placed under "low_level_driver" within its own entry, not merged
      // into it.
      EXPECT_EQ(got["computes"][host->id()]["low_level_driver"]["driver"], "sim") << c.what;
    }
    if (got.contains("labs")) { EXPECT_EQ(got["labs"].size(), 2u) << c.what; }
    if (got.contains("system")) {
      // The two labs are one_ and two_ from the fixture.
      EXPECT_EQ(got["system"]["counts"]["labs"], 2) << c.what;
      EXPECT_EQ(got["system"].contains("host"), c.machine_details) << c.what;
    }
  }
  // Without a key: the whole, as the controller and the admin manager give it.
  Dict whole = go(fd_->get_diagnostics(s(), admin_->id()));
  // Each lab is extracted on its own and compared with its entry in the whole reply, so gathering
  // the labs together must not alter any of them.
  for (const auto& lab : {one_, two_})
    EXPECT_EQ(whole["labs"][lab->id()], ctl_->extract_lab_diagnostics({lab}).asdict()[lab->id()]);
  // False leaves out the machine details, matching what the cases above expect for an
  // administrator.
  EXPECT_EQ(whole["system"], cam_.get_diagnostics(s(), false));
  // A host that fails ends the request; nothing partial comes back.
  host->script().push_error("get_diagnostics", oc::common::LLDConnectionError("compute-1 is gone"));
  EXPECT_THROW(go(fd_->get_diagnostics(s(), admin_->id(), std::string("computes"))), oc::common::LLDConnectionError);
}

// ---- captures of a running link --------------------------------------------------------------

class FrontdeskLinkCaptures : public oc::controller::LinksTest {
 protected:
  // Grants every lab right and records the checks.
  struct GrantAll : sa::UserRoleManager {
    std::vector<std::string> checks;
    // Ignores the user, so the tests below can act as "u" without adding such a user to the
    // database.
    Awaitable<void> check_lab_permission(oc::db::Session&, std::optional<std::string>, std::optional<std::string> lab,
                                         sa::LabRoles r, std::optional<sa::LabElement> e) override {
      // One line per check: role, lab, then element, with "-" for an absent lab or element. A
      // capture on link K of lab L gives "CAPTURE L link_id=K".
      checks.push_back(std::string(sa::to_text(r)) + " " + lab.value_or("-") + " " + (e ? e->kind + "=" + e->id : "-"));
      co_return;
    }
  };
  void SetUp() override {
    LinksTest::SetUp();
    // Only the role manager is attached; the capture operations tested here get by without the
    // other managers.
    cam_.user_role_manager = &roles_;
    fd_ = std::make_unique<frontdesk::Frontdesk>(c(), nd_, monitor_, cam_, db_.get());
  }
  void TearDown() override {
    fd_.reset();
    LinksTest::TearDown();
  }
  GrantAll roles_;
  sa::CentralAdminManager cam_;
  std::unique_ptr<frontdesk::Frontdesk> fd_;
};

TEST_F(FrontdeskLinkCaptures, StartWithDefaultsThenChecksOfFilterAndLimits) {
  place();
  run([&]() -> Awaitable<void> { co_await start(); });
  // Starting the lab leaves calls on record too. Clearing them makes the positions read below
  // count from the capture request.
  clear_calls();
  const std::string lab = lab_->id(), link = link_->id();
  run([&]() -> Awaitable<void> { co_await fd_->start_lab_link_capture(s(), lab, link, std::string("u")); });
  // An assertion that stops the test, because the lines below read the second recorded call and
  // would run past the end of a shorter list.
  ASSERT_GE(f1_->script().calls().size(), 2u);
  // Leaving out the filter and limits sends an empty filter and zeros to the host, not missing
  // arguments.
  EXPECT_EQ(f1_->script().calls()[1].args["bpfilter"], "");
  EXPECT_EQ(f1_->script().calls()[1].args["maxpackets"], 0);
  EXPECT_EQ(f1_->script().calls()[1].args["maxtime"], 0);
  // Exactly one check so far, and it names the link as well as the lab.
  EXPECT_EQ(roles_.checks, (std::vector<std::string>{"CAPTURE " + lab + " link_id=" + link}));
  run([&]() -> Awaitable<void> { co_await fd_->stop_lab_link_capture(s(), lab, link, std::string("u")); });
  std::string key;
  // Asked after the capture was stopped: the key belongs to the link and can still be read then.
  run([&]() -> Awaitable<void> { key = co_await fd_->get_link_capture_key(s(), lab, link, std::string("u")); });
  EXPECT_EQ(key, link_->link_capture_key().value());

  // Bad values are the caller's error, naming the field, and no host is asked.
  struct Case {
    std::string bpfilter;
    std::int64_t maxpackets, maxtime;
    std::string field;
  };
  // The values lie just outside what is accepted where there is a bound: one byte over the longest
  // filter, one over the highest limit, and -1 below zero. The other fields of each case are
  // acceptable, so the named field is the only possible cause.
  const Case cases[] = {
      {"tcp port", 0, 0, "bpfilter"},
      {"host 192.0.2.1 and (", 0, 0, "bpfilter"},
      {std::string(frontdesk::Frontdesk::kMaxBpfilterBytes + 1, 'a'), 0, 0, "bpfilter"},
      {"icmp", -1, 0, "maxpackets"},
      {"icmp", 0, -5, "maxtime"},
      {"icmp", frontdesk::Frontdesk::kMaxCaptureLimit + 1, 0, "maxpackets"},
  };
  for (const auto& c : cases) {
    clear_calls();
    std::string text;
    run([&]() -> Awaitable<void> {
      // Caught inside the coroutine so that the message can be kept. If nothing is thrown, text
      // stays empty and the prefix check below fails, so a bad value that gets through is noticed.
      try {
        co_await fd_->start_lab_link_capture(s(), lab, link, std::string("u"), c.bpfilter, c.maxpackets, c.maxtime);
      } catch (const oc::common::ValueError& e) {
        text = e.what();
      }
    });
    // rfind with position 0 tests for a prefix: the message has to begin with the field's name, as
    // in "maxtime: ".
    EXPECT_EQ(text.rfind(c.field + ": ", 0), 0u) << c.field << ": " << text;
    EXPECT_TRUE(f1_->script().calls().empty()) << text;
  }
  // A valid filter passes on as written.
  clear_calls();
  run([&]() -> Awaitable<void> {
    co_await fd_->start_lab_link_capture(s(), lab, link, std::string("u"), "icmp or arp", 10, 30);
  });
  // Again the second call, counted from the clearing just above.
  EXPECT_EQ(f1_->script().calls()[1].args["bpfilter"], "icmp or arp");
  EXPECT_EQ(f1_->script().calls()[1].args["maxpackets"], 10);
}

}  // namespace
