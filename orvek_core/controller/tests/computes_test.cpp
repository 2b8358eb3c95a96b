// The compute host registry: registration, start-up initialisation, admission changes,
// removal, the lookups for nodes, links and the connector host, external connector states and
// a lab's connector mappings, and the periodic telemetry.
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/detached.hpp>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

using models::ComputeState;
using ComputesTest = ControllerTest;

// Builds a host row that no session holds yet. An empty id gets a newly made one, while a given id
// yields a second object for a host that is already stored, which is how the tests play a known
// host announcing itself again.
std::shared_ptr<models::ComputeHost> record(const std::string& id, const std::string& hostname,
                                            const std::string& address, bool connector = false,
                                            bool simulator = false,
                                            ComputeState state = ComputeState::REGISTERED) {
  auto r = id.empty() ? models::make<models::ComputeHost>() : models::make_with_id<models::ComputeHost>(id);
  r->set_hostname(hostname);
  r->set_server_address(address);
  r->set_is_connector(connector);
  r->set_is_simulator(simulator);
  r->set_admission_state(state);
  return r;
}

// Keeps the order in which the controller lists its accessors. Callers compare the result with a
// fixed list, so registration and start-up order are checked along with the membership.
std::vector<std::string> ids(CoreController& c) {
  std::vector<std::string> out;
  for (const auto& a : c.get_computes()) out.push_back(a->id());
  return out;
}

// Turns the expected exception into its text, so one comparison covers both type and message. An
// exception of another type passes through and fails the test. It suits plain calls only:
// coroutine calls are caught inside the coroutine given to run().
template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- registration and start-up ------------------------------------------------------------------

TEST_F(ComputesTest, NewHostIsStoredAndAReopenedControllerGetsTheSameRegistry) {
  auto& c = make(true);
  // The session sits in an optional so that it can be ended by hand before reopen() replaces the
  // controller whose session factory made it.
  std::optional<db::Session> so(c.db_session_cls()());
  auto& s = *so;
  // READY differs from the default REGISTERED of record(), so the log line below and the accessor
  // state after reopening prove that the announced state was kept.
  auto first = record("", "compute-1", "192.0.2.1", false, false, ComputeState::READY);
  auto second = record("", "compute-2", "192.0.2.2", true, true);
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    co_await c.register_compute(s, first);
    co_await c.register_compute(s, second);
  });
  // Nothing is left pending in the session, so the registration commits its own row. The reopened
  // controller below can find both hosts only because of that.
  EXPECT_FALSE(s.has_changes());
  EXPECT_EQ(ids(c), (std::vector<std::string>{first->id(), second->id()}));
  EXPECT_TRUE(c.event_router.has_downstream(fake(first->id())->event_transmitter()));
  EXPECT_EQ(lld_events(), (std::vector<std::string>{"REGISTERED " + first->id(),
                                                    "REGISTERED " + second->id()}));
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Registered new compute host compute-1 (" + first->id() +
                                           ") at 192.0.2.1 state READY"));
  // The record itself became the stored row.
  EXPECT_EQ(lab_utils::get_compute(s, first->id()), first);
  so.reset();  // before the graph it belongs to goes

  // Reopening alone creates no accessors. The registry stays empty until init_computes() builds
  // them from the stored rows.
  auto& again = reopen();
  EXPECT_TRUE(again.get_computes().empty());
  again.init_computes();
  EXPECT_EQ(ids(again), (std::vector<std::string>{first->id(), second->id()}));
  // Start-up sends its own REGISTERED events. Two entries, not four, show that the list starts
  // afresh with the reopened controller.
  EXPECT_EQ(lld_events(), (std::vector<std::string>{"REGISTERED " + first->id(),
                                                    "REGISTERED " + second->id()}));
  EXPECT_EQ(fake(first->id())->admission_state_value, ComputeState::READY);
  EXPECT_TRUE(fake(second->id())->is_connector());
  // A second start-up pass gives nobody a second accessor, hook or event.
  cap.clear();
  again.init_computes();
  EXPECT_EQ(ids(again).size(), 2U);
  // Counts the accessors made for this host since the reopen. A second one would mean that the
  // repeated pass went through the factory again, even if the registry still listed two ids.
  EXPECT_EQ(fakes_[first->id()].size(), 1U);
  EXPECT_EQ(lld_events().size(), 2U);
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Compute host " + first->id() +
                                              " already has an accessor, not initialising it again"));
}

TEST_F(ComputesTest, StartupKeepsOneConnectorAndHandlesAnEmptyTable) {
  {
    // The inner scope ends this session before reopen() takes the controller away.
    auto& c = make(true);
    c.init_computes();
    EXPECT_TRUE(c.get_computes().empty());
    EXPECT_TRUE(lld_events().empty());
    auto s = c.db_session_cls()();
    // Rows are written straight to the database because register_compute would refuse the second
    // connector. Start-up has to cope with such a table itself.
    add_host(s, "compute-a", true);
    add_host(s, "compute-b", true);
    add_host(s, "compute-c");
    s.commit();
  }
  auto& c = reopen();
  LogCapture cap;
  c.init_computes();
  std::optional<db::Session> so(c.db_session_cls()());
  auto& s = *so;
  auto rows = lab_utils::get_all_computes(s);
  // An ASSERT is needed here, as the next lines index into rows and would read past the end if
  // hosts were absent.
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_TRUE(rows[0]->is_connector());
  EXPECT_FALSE(rows[1]->is_connector());
  EXPECT_EQ(cap.messages(LogLevel::kError),
            std::vector<std::string>{"Compute host " + rows[1]->id() +
                                     " cannot be a connector, " + rows[0]->id() + " already is"});
  // The demoted host loses its connector flag but nothing else: it gets an accessor and a
  // REGISTERED event like the other two.
  EXPECT_EQ(ids(c).size(), 3U);
  EXPECT_EQ(lld_events().size(), 3U);
  so.reset();  // before the graph it belongs to goes
  // The demotion was committed: the file holds one connector.
  auto& again = reopen();
  auto s2 = again.db_session_cls()();
  int connectors = 0;
  // Adds each flag as 0 or 1. Of the two connector rows written above, one must remain, and this
  // fresh session reads what was committed, not the objects changed in memory.
  for (const auto& r : lab_utils::get_all_computes(s2)) connectors += r->is_connector();
  EXPECT_EQ(connectors, 1);
}

// Each case stores a host, announces it again through a detached copy with one kind of change, and
// checks either that nothing moved or that the copy's values were taken over. A refusal must come
// before the first write, which the snapshot of the stored row proves.
TEST_F(ComputesTest, KnownHostRegistrationTable) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  struct Case {
    const char* name;
    bool stored_connector;
    // The state the host is first stored with. It must survive an accepted announcement, since
    // admission is decided by the controller and not by the host.
    ComputeState stored_state;
    // The announcement: changes applied to a detached copy of the stored row.
    std::function<void(models::ComputeHost&)> announce;
    std::string refusal;  // empty: accepted
  };
  // The simulator flag depends on the connector flag: the same change from false to true is
  // refused for a plain host and accepted for the connector host. In the last case the host
  // announces REGISTERED while READY is stored, so the name and address change but the state stays
  // READY.
  const Case cases[] = {
      {"unregistered host", false, ComputeState::UNREGISTERED, [](auto&) {},
       "Cannot register unregistered compute host - removal required"},
      {"plain host claims the connector", false, ComputeState::READY,
       [](auto& r) { r.set_is_connector(true); }, "Cannot change host connector status"},
      {"connector host drops the flag", true, ComputeState::READY,
       [](auto& r) { r.set_is_connector(false); }, "Cannot change host connector status"},
      {"plain host changes simulator", false, ComputeState::READY,
       [](auto& r) { r.set_is_simulator(true); }, "Only controller may change simulator status"},
      {"connector host changes simulator", true, ComputeState::READY,
       [](auto& r) { r.set_is_simulator(true); }, ""},
      {"new name and address, other state announced", false, ComputeState::READY,
       [](auto& r) {
         r.set_hostname("renamed");
         r.set_server_address("198.51.100.7");
         r.set_admission_state(ComputeState::REGISTERED);
       },
       ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    // One registry per case: a second connector would be refused as new.
    c._computes.clear();
    // The counter gives each case its own hostname. Rows of earlier cases stay in the database,
    // and a name taken by another id would be refused as a new host.
    auto stored = record("", "host-" + std::to_string(n++), "192.0.2.1", k.stored_connector, false,
                         k.stored_state);
    run([&]() -> Awaitable<void> { co_await c.register_compute(s, stored); });
    auto accessor = fake(stored->id());
    // Forgets what the first registration did to the accessor and, with the next line, the events
    // it sent, so the checks below see only the second announcement.
    accessor->script().clear_calls();
    sent_.clear();
    // Same id but a different object, as when a host reconnects. Changing the stored object itself
    // would skip the comparison this test is about, as the end of the test shows.
    auto announced = record(stored->id(), stored->hostname(), stored->server_address(),
                            stored->is_connector(), stored->is_simulator(), stored->admission_state());
    k.announce(*announced);
    // Taken after the copy was altered and before the call, so a refusal that had already written
    // some of the announced values would show up as a difference.
    const Dict before = compute_host_dict(*stored);
    LogCapture cap;
    std::string got;
    run([&]() -> Awaitable<void> {
      // Caught inside the coroutine, so that run() finishes normally and the checks go on.
      // Anything but InvalidCompute still leaves run() and fails the test.
      try {
        co_await c.register_compute(s, announced);
      } catch (const common::InvalidCompute& e) {
        got = e.what();
      }
    });
    EXPECT_EQ(got, k.refusal) << k.name;
    EXPECT_FALSE(s.has_changes()) << k.name;
    // Holds for refused and accepted cases alike: a known host that has an accessor causes no
    // second REGISTERED event.
    EXPECT_TRUE(lld_events().empty()) << k.name;
    if (!k.refusal.empty()) {
      EXPECT_EQ(compute_host_dict(*stored), before) << k.name;
      EXPECT_TRUE(accessor->script().calls().empty()) << k.name;
      continue;
    }
    EXPECT_EQ(stored->hostname(), announced->hostname()) << k.name;
    EXPECT_EQ(stored->server_address(), announced->server_address()) << k.name;
    EXPECT_EQ(stored->is_simulator(), announced->is_simulator()) << k.name;
    EXPECT_EQ(stored->admission_state(), k.stored_state) << k.name;
    // The announced object is corrected as well. In the last case it came in as REGISTERED and
    // goes out as READY, so a caller that keeps using it sees the state in force.
    EXPECT_EQ(announced->admission_state(), k.stored_state) << k.name;
    EXPECT_EQ(accessor->script().methods(), std::vector<std::string>{"update"}) << k.name;
    EXPECT_EQ(cap.messages(LogLevel::kInfo),
              std::vector<std::string>{"Registered existing compute host " + announced->hostname() +
                                       " (" + stored->id() + ") at " + announced->server_address() +
                                       " state READY"})
        << k.name;
  }
  // The very row of the graph: nothing checked, changed, handed on or logged.
  auto row = lab_utils::get_all_computes(s).back();
  fake(row->id())->script().clear_calls();
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c.register_compute(s, row); });
  // The table above expects one "update" call for an accepted announcement. None here means that
  // passing the stored object itself is noticed before the accessor is reached.
  EXPECT_TRUE(fake(row->id())->script().calls().empty());
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(ComputesTest, NewHostRefusalsAddNothing) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto connector = record("", "controller", "192.0.2.1", true, true);
  run([&]() -> Awaitable<void> { co_await c.register_compute(s, connector); });
  struct Case {
    std::shared_ptr<models::ComputeHost> host;
    std::string refusal;
  };
  // Order of the refusals: the connector test looks at whether a connector has an accessor, and
  // the name test follows. The third host is not a connector, so it gets as far as the name and is
  // told the id that holds it.
  const Case cases[] = {
      {record("", "compute-9", "192.0.2.9", true), "Controller is already registered"},
      // The connector test comes first, also when the name is taken too.
      {record("", "controller", "192.0.2.9", true), "Controller is already registered"},
      {record("", "controller", "192.0.2.9"),
       "Compute host controller already registered with different ID " + connector->id()},
  };
  for (const Case& k : cases) {
    std::string got;
    run([&]() -> Awaitable<void> {
      try {
        co_await c.register_compute(s, k.host);
      } catch (const common::InvalidCompute& e) {
        got = e.what();
      }
    });
    EXPECT_EQ(got, k.refusal);
    // Still the one row and, on the next line, the one accessor from the setup, so a refused host
    // leaves nothing behind that the next case could trip over.
    EXPECT_EQ(lab_utils::get_all_computes(s).size(), 1U);
    EXPECT_EQ(c.get_computes().size(), 1U);
  }
  // A stored connector row without accessor does not block a new connector.
  c._computes.clear();
  // The hostname is new so that the name test cannot interfere. The row of the first connector is
  // still in the table, which shows that the registry of accessors decides, not the stored flags.
  auto other = record("", "controller-2", "192.0.2.3", true);
  run([&]() -> Awaitable<void> { co_await c.register_compute(s, other); });
  EXPECT_EQ(ids(c), std::vector<std::string>{other->id()});
}

TEST_F(ComputesTest, WithoutFactoryRegistrationAndStartupAreRefused) {
  auto& c = make(false);
  auto s = c.db_session_cls()();
  add_host(s, "compute-1");
  s.commit();
  EXPECT_EQ(error_text<common::InvalidCompute>([&] { c.init_computes(); }),
            "no compute host accessor factory");
  // Uses a name not yet in the table, so that the refusal can come only from the absent factory.
  auto host = record("", "compute-2", "192.0.2.2");
  std::string got;
  run([&]() -> Awaitable<void> {
    try {
      co_await c.register_compute(s, host);
    } catch (const common::InvalidCompute& e) {
      got = e.what();
    }
  });
  EXPECT_EQ(got, "no compute host accessor factory");
  // The single row is the one added by hand. The factory is therefore checked before the new host
  // is stored, unlike a factory that exists and fails, which leaves a row behind.
  EXPECT_EQ(lab_utils::get_all_computes(s).size(), 1U);
  EXPECT_TRUE(c.get_computes().empty());
}

// A factory failure leaves the new row stored without accessor; the host's next registration
// gives it one (and one REGISTERED event) instead of failing for good.
TEST_F(ComputesTest, StoredRowWithoutAccessorGetsOneOnItsNextRegistration) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = record("", "compute-1", "192.0.2.1");
  // Makes the next accessor creation throw once. The later registration in this test goes through
  // the same factory and succeeds.
  factory_failures_ = 1;
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c.register_compute(s, host); }),
               common::RuntimeError);
  // The row is committed before the accessor is made, so the exception does not take it back. This
  // is the half-done state that the rest of the test repairs.
  EXPECT_EQ(lab_utils::get_all_computes(s).size(), 1U);
  EXPECT_TRUE(c.get_computes().empty());
  // Same id, so the host is known, but with a new address. That tells apart an accessor made from
  // the announced values and one made from the old row.
  auto again = record(host->id(), "compute-1", "192.0.2.5");
  run([&]() -> Awaitable<void> { co_await c.register_compute(s, again); });
  EXPECT_EQ(ids(c), std::vector<std::string>{host->id()});
  EXPECT_EQ(fake(host->id())->server_address(), "192.0.2.5");
  // One event in all: the failed attempt sent none, and the repair counts as the host's actual
  // registration.
  EXPECT_EQ(lld_events(), std::vector<std::string>{"REGISTERED " + host->id()});
}

// A connector row left without accessor while another connector host got one: its next
// registration is refused like a new second connector, and changes nothing.
TEST_F(ComputesTest, StoredConnectorWithoutAccessorStaysOutWhileAnotherConnectorIsThere) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto first = record("", "connector-1", "192.0.2.1", true);
  // Leaves connector-1 as a stored connector row without accessor, which is why connector-2 can be
  // accepted next.
  factory_failures_ = 1;
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c.register_compute(s, first); }),
               common::RuntimeError);
  auto second = record("", "connector-2", "192.0.2.2", true);
  run([&]() -> Awaitable<void> { co_await c.register_compute(s, second); });
  ASSERT_EQ(ids(c), std::vector<std::string>{second->id()});
  auto again = record(first->id(), "connector-1", "192.0.2.9", true);
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c.register_compute(s, again); }),
               common::InvalidCompute);
  EXPECT_EQ(ids(c), std::vector<std::string>{second->id()});
  EXPECT_EQ(lab_utils::get_compute(s, first->id())->server_address(), "192.0.2.1");
}

// ---- admission changes and removal --------------------------------------------------------------

TEST_F(ComputesTest, AdmissionStateChangeTable) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  // One change of state with its expected outcome. An empty reason stands for an allowed change,
  // and stopped tells whether the accessor must be stopped after the update.
  struct Case {
    ComputeState from, to;
    bool connector;
    int deployments;
    bool connected;
    std::string reason;  // empty: allowed
    bool stopped;
  };
  using CS = ComputeState;
  // The rows fix the order of the tests. An equal state passes first, even from UNREGISTERED to
  // itself. Next, leaving UNREGISTERED is refused, then unregistering the connector, then
  // unregistering a host with deployed nodes: the connector with 2 deployments gets the connector
  // reason, not the one about nodes. A stop follows only an unregistration of a connected host.
  // The last row shows that neither flag nor deployments matter when the target is not
  // UNREGISTERED.
  const Case cases[] = {
      {CS::READY, CS::READY, false, 0, true, "", false},
      {CS::UNREGISTERED, CS::UNREGISTERED, false, 0, true, "", false},
      {CS::UNREGISTERED, CS::READY, false, 0, true, "compute host is already unregistered for removal", false},
      {CS::READY, CS::UNREGISTERED, true, 0, true, "controller host cannot be unregistered for removal", false},
      {CS::READY, CS::UNREGISTERED, true, 2, true, "controller host cannot be unregistered for removal", false},
      {CS::READY, CS::UNREGISTERED, false, 3, true, "host has 3 deployed lab nodes requiring wiping", false},
      {CS::READY, CS::UNREGISTERED, false, 0, true, "", true},
      {CS::READY, CS::UNREGISTERED, false, 0, false, "", false},
      {CS::REGISTERED, CS::READY, false, 0, true, "", false},
      {CS::READY, CS::REGISTERED, true, 2, true, "", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string name = std::to_string(n);
    c._computes.clear();
    auto host = add_host(s, "host-" + std::to_string(n++), k.connector);
    host->set_admission_state(k.from);
    // Creates as many nodes as the case needs, without interfaces, and the loop below places them
    // all on the host. With 3 the refusal text must read "host has 3 deployed lab nodes".
    auto lab = build_lab(s, k.deployments, 0);
    for (const auto& node : lab->nodes()) deploy(*node, host);
    s.commit();
    // Gives the stored row an accessor without going through registration, which keeps the state
    // set above.
    c._init_compute(*host);
    auto accessor = fake(host->id());
    accessor->connected = k.connected;
    // Drops the REGISTERED event sent by the set-up, so that only events of the change are
    // compared.
    sent_.clear();
    LogCapture cap;
    std::string refused;
    run([&]() -> Awaitable<void> {
      try {
        // Named first: GCC 12 mishandles a braced temporary inside co_await.
        const Dict data{{"admission_state", std::string(models::to_text(k.to))}};
        co_await c.update_compute(*host, data);
      } catch (const common::InvalidCompute& e) {
        refused = e.what();
      }
    });
    // An unchanged state is accepted but must be without any effect: no accessor call, no event
    // and no log record of any level.
    const bool same = k.from == k.to;
    const std::string message = "Unable to change state of " + host->id() + " to " +
                                std::string(models::to_text(k.to)) + ": " + k.reason;
    EXPECT_EQ(refused, k.reason.empty() ? "" : message) << name;
    EXPECT_EQ(host->admission_state(), k.reason.empty() ? k.to : k.from) << name;
    // The expected list is ordered: update comes before stop, so the host is told its new state
    // while it can still be reached.
    std::vector<std::string> calls;
    if (!same && k.reason.empty()) calls.push_back("update");
    if (k.stopped) calls.push_back("stop");
    EXPECT_EQ(accessor->script().methods(), calls) << name;
    std::vector<std::string> events;
    if (!same && k.reason.empty())
      events.push_back("STATE_CHANGED " + host->id() + " {\"old_state\":\"" +
                       std::string(models::to_text(k.from)) + "\",\"new_state\":\"" +
                       std::string(models::to_text(k.to)) + "\"}");
    EXPECT_EQ(lld_events(), events) << name;
    std::vector<std::string> lines;  // errors, then infos
    if (!k.reason.empty()) lines.push_back(message);
    if (!same && k.reason.empty())
      lines.push_back("Compute host " + host->id() + "/" + host->hostname() + " state change from " +
                      std::string(models::to_text(k.from)) + " to " + std::string(models::to_text(k.to)));
    std::vector<std::string> logged = cap.messages(LogLevel::kError);
    for (const auto& m : cap.messages(LogLevel::kInfo)) logged.push_back(m);
    EXPECT_EQ(logged, lines) << name;
    if (same) {
      EXPECT_TRUE(cap.records().empty()) << name;
    }
  }
}

TEST_F(ComputesTest, AdmissionChangeInputErrorsAndMissingAccessorChangeNothing) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "compute-1");
  s.commit();
  c.init_computes();
  struct Case {
    Dict data;
    std::string error;
  };
  // An absent key and a bad value fail differently: the first is a KeyError whose text is the
  // quoted key, the second a ValueError quoting the value. State texts are case-sensitive, so
  // "ready" is refused, and a number is shown without quotes.
  const Case cases[] = {
      {Dict::object(), "'admission_state'"},
      {Dict{{"state", "READY"}}, "'admission_state'"},
      {Dict{{"admission_state", "ready"}}, "'ready' is not a valid ComputeState"},
      {Dict{{"admission_state", 1}}, "1 is not a valid ComputeState"},
  };
  for (const Case& k : cases) {
    std::string got;
    run([&]() -> Awaitable<void> {
      try {
        co_await c.update_compute(*host, k.data);
      } catch (const common::KeyError& e) {
        got = e.what();
      } catch (const common::ValueError& e) {
        got = e.what();
      }
    });
    EXPECT_EQ(got, k.error) << k.data.dump();
  }
  // With the accessor gone the valid request below must fail before the row is touched. The state
  // stays REGISTERED and the session has nothing to write.
  c._computes.clear();
  EXPECT_THROW(run([&]() -> Awaitable<void> {
                 const Dict data{{"admission_state", "UNREGISTERED"}};
                 co_await c.update_compute(*host, data);
               }),
               common::ComputeNotFound);
  EXPECT_EQ(host->admission_state(), ComputeState::REGISTERED);
  EXPECT_FALSE(s.has_changes());
  EXPECT_TRUE(lld_events().size() == 1U);  // the REGISTERED of init only
}

TEST_F(ComputesTest, RemovalNeedsUnregisteredAndDropsAccessorAndHook) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "compute-1");
  s.commit();
  c.init_computes();
  auto accessor = fake(host->id());
  for (ComputeState st : {ComputeState::REGISTERED, ComputeState::READY}) {
    // Set directly on the row rather than through update_compute, which would call the accessor
    // and send events of its own.
    host->set_admission_state(st);
    std::string got;
    run([&]() -> Awaitable<void> {
      try {
        co_await c.remove_compute(*host);
      } catch (const common::InvalidCompute& e) {
        got = e.what();
      }
    });
    EXPECT_EQ(got, "Unable to remove compute host " + host->id() + " in state " +
                       std::string(models::to_text(st)) + " - unregister it first");
  }
  host->set_admission_state(ComputeState::UNREGISTERED);
  sent_.clear();
  run([&]() -> Awaitable<void> { co_await c.remove_compute(*host); });
  EXPECT_THROW(c._get_compute(host->id()), common::ComputeNotFound);
  // The event hook has to go together with the accessor. A removed host could otherwise go on
  // feeding events into the controller's router.
  EXPECT_FALSE(c.event_router.has_downstream(accessor->event_transmitter()));
  EXPECT_EQ(lld_events(), std::vector<std::string>{"REMOVED " + host->id()});
  EXPECT_TRUE(accessor->script().calls().empty());  // not stopped
  // A second removal fails on the absent accessor, not on the state. The test still holds host, so
  // the row object can be passed again.
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c.remove_compute(*host); }),
               common::ComputeNotFound);
}

// An admission change waits in the host's stop while the host is removed: the update still
// ends with its event, on an accessor that is kept alive by the update alone.
TEST_F(ComputesTest, RemovalWhileAnUpdateWaitsInStop) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "compute-1");
  s.commit();
  c.init_computes();
  // A weak pointer lets the test see when the accessor is destroyed without keeping it alive.
  std::weak_ptr<FakeLldAccessor> watch = fake(host->id());
  // Holds the update inside stop() until the gate is opened, so the removal can be placed at
  // exactly that point.
  auto& gate = fake(host->id())->script().gate("stop");
  fakes_.clear();  // the test keeps no accessor of its own
  sent_.clear();
  bool updated = false;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Runs the update beside the removal on the same executor. The lambda refers to locals of the
    // test, which is fine because run() is left only after the update had its turns to finish.
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      const Dict data{{"admission_state", "UNREGISTERED"}};
      co_await c.update_compute(*host, data);
      updated = true;
    }, asio::detached);
    // Without this wait the removal could run before the update and be refused because the host is
    // still REGISTERED. That it succeeds shows that the new state is set before the stop is
    // awaited.
    co_await gate.wait_arrived(1);
    co_await c.remove_compute(*host);
    EXPECT_TRUE(c.get_computes().empty());
    // The registry is already empty and fakes_ was cleared, so the suspended update is the
    // remaining owner. If it held a mere reference, stop() would resume on a destroyed accessor.
    EXPECT_FALSE(watch.expired());
    gate.open();
    // Gives the detached update a few turns of the loop to come back from stop() and send its
    // event before run() returns.
    co_await common::testing::yield_loop(5);
  });
  EXPECT_TRUE(updated);
  // The order follows from the interleaving: REMOVED is sent while the update is waiting, and
  // STATE_CHANGED once the stop is over.
  EXPECT_EQ(lld_events(),
            (std::vector<std::string>{"REMOVED " + host->id(),
                                      "STATE_CHANGED " + host->id() +
                                          R"( {"old_state":"REGISTERED","new_state":"UNREGISTERED"})"}));
  // With the update finished no owner is left, so neither the router nor the controller kept the
  // accessor.
  EXPECT_TRUE(watch.expired());
}

// ---- lookups ------------------------------------------------------------------------------------

TEST_F(ComputesTest, LinkHostsResultsByCase) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto h1 = add_host(s, "compute-1");
  auto h2 = add_host(s, "compute-2");
  s.commit();
  c.init_computes();
  auto f1 = fake(h1->id());
  auto f2 = fake(h2->id());
  auto lab = build_lab(s, 2, 1);
  auto na = lab->nodes()[0];
  auto nb = lab->nodes()[1];
  auto link = c._create_link(s, *lab, *na->interfaces()[0], *nb->interfaces()[0]);
  const std::string not_running = "Link " + link->id() + " node " + nb->id() + " is not running";
  const std::string disconnected = "Link " + link->id() + " cannot be handled on disconnected compute host ";
  // One lookup for a link between two nodes. host_a and host_b say where the ends run, and an
  // empty result goes with an error text, since the lookup returns no partial list when it throws.
  struct Case {
    const char* name;
    std::shared_ptr<models::ComputeHost> host_a, host_b;  // null: not deployed
    bool h1_usable, h2_usable;  // synced for synced=true, connected for synced=false
    bool synced, first;
    std::vector<std::string> result;  // compute ids, "-" for null; or the error
    std::string error;
    int warnings;
  };
  // With synced set, an unusable host or a node not deployed is an error. Without it, each such
  // end gives a null entry, and only the unusable host logs a warning. A usable host serving both
  // ends is listed once, but nulls are not merged: one unusable host gives two nulls and two
  // warnings. With first set, end B is not looked at, so its being undeployed does no harm.
  const Case cases[] = {
      {"two hosts", h1, h2, true, true, true, false, {"1", "2"}, "", 0},
      {"two hosts, unsynced lookup", h1, h2, true, true, false, false, {"1", "2"}, "", 0},
      {"one host", h1, h1, true, true, true, false, {"1"}, "", 0},
      {"one host, unsynced lookup", h1, h1, true, true, false, false, {"1"}, "", 0},
      {"end B's host not usable", h1, h2, true, false, true, false, {}, "ComputeNotSynced", 0},
      {"end B's host not usable, unsynced lookup", h1, h2, true, false, false, false, {"1", "-"}, "", 1},
      {"one unusable host", h1, h1, false, false, true, false, {}, "ComputeNotSynced", 0},
      {"one unusable host, unsynced lookup", h1, h1, false, false, false, false, {"-", "-"}, "", 2},
      {"end B not deployed", h1, nullptr, true, true, true, false, {}, not_running, 0},
      {"end B not deployed, unsynced lookup", h1, nullptr, true, true, false, false, {"1", "-"}, "", 0},
      {"first only", h1, nullptr, true, true, true, true, {"1"}, "", 0},
      {"first only, unsynced lookup, A undeployed", nullptr, h2, true, true, false, true, {"-"}, "", 0},
  };
  for (const Case& k : cases) {
    // The nodes and accessors are shared by all cases, so both ends start undeployed and a null
    // host in the case really means no deployment.
    na->set_deployment(nullptr);
    nb->set_deployment(nullptr);
    if (k.host_a) deploy(*na, k.host_a);
    if (k.host_b) deploy(*nb, k.host_b);
    // Sets both flags to the wanted value, after which the one that this lookup must ignore is
    // forced to false. A lookup reading the wrong flag would then find usable hosts unusable.
    f1->synced = f1->connected = k.h1_usable;
    f2->synced = f2->connected = k.h2_usable;
    // The other flag is never looked at.
    if (k.synced) f1->connected = f2->connected = false;
    else f1->synced = f2->synced = false;
    LogCapture cap;
    std::vector<std::string> got;
    std::string error;
    try {
      // The call returns its list before the loop starts, so got stays empty when it throws, even
      // if end A had been resolved.
      for (const auto& a : c._get_computes_for_link(*link, k.synced, k.first))
        got.push_back(!a ? "-" : a == f1 ? "1" : "2");
    } catch (const common::NodeNotRunning& e) {
      // This type is caught ahead of its base so that its full text can be compared, which names
      // the link and the node. Other errors are compared by name only.
      error = e.what();
    } catch (const common::Error& e) {
      error = std::string(e.name());
    }
    EXPECT_EQ(got, k.result) << k.name;
    EXPECT_EQ(error, k.error) << k.name;
    EXPECT_EQ(cap.messages(LogLevel::kWarning).size(), static_cast<size_t>(k.warnings)) << k.name;
    for (const auto& w : cap.messages(LogLevel::kWarning))
      EXPECT_EQ(w.rfind(disconnected, 0), 0U) << k.name;
  }
  // The second end's host already in the list: nothing added.
  deploy(*na, h1);
  deploy(*nb, h1);
  f1->synced = true;
  LinkComputes list;
  // The return value tells whether the list grew: true for end A, and false for end B, whose host
  // is already there.
  EXPECT_TRUE(c._add_compute_for_link_node(*link, true, *na, list));
  EXPECT_FALSE(c._add_compute_for_link_node(*link, true, *nb, list));
  EXPECT_EQ(list.size(), 1U);
  // An unregistered compute id fails whatever `synced`.
  c._computes.clear();
  for (bool synced : {true, false})
    EXPECT_THROW(c._get_computes_for_link(*link, synced), common::ComputeNotFound);
}

TEST_F(ComputesTest, LinkWithoutInterfaceOrNodeFailsBeforeTheOtherEnd) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 2, 1);
  auto link = models::make<models::Link>();
  // Only end B is filled in, with a valid interface and node, so the failures below can come only
  // from end A.
  link->set_interface_b(lab->nodes()[1]->interfaces()[0].get());
  LogCapture cap;
  EXPECT_EQ(error_text<common::InterfaceNotFound>([&] { c._get_computes_for_link(*link, false); }),
            link->id());
  EXPECT_TRUE(cap.has(LogLevel::kError, "Missing interface for link " + link->id()));
  // An interface that belongs to no node takes the lookup one step further than the absent
  // interface did, and the error changes accordingly.
  auto orphan = models::make<models::Interface>();
  link->set_interface_a(orphan.get());
  EXPECT_THROW(c._get_computes_for_link(*link, false), common::NodeNotFound);
}

TEST_F(ComputesTest, ConnectorLookupFirstConnectorDecides) {
  auto& c = make(true);
  EXPECT_THROW(c.get_connector_compute(), common::ComputeNotFound);
  auto s = c.db_session_cls()();
  add_host(s, "compute-1");
  auto conn = add_host(s, "controller", true);
  s.commit();
  c.init_computes();
  auto f = fake(conn->id());
  // By default the connector must be synced, and the error carries its id. Passing false returns
  // the same accessor in spite of that, as the next check shows.
  f->synced = false;
  EXPECT_EQ(error_text<common::ComputeNotSynced>([&] { c.get_connector_compute(); }),
            conn->id());
  EXPECT_EQ(&c.get_connector_compute(false), f.get());
  f->synced = true;
  EXPECT_EQ(&c.get_connector_compute(), f.get());
}

// ---- external connectors ------------------------------------------------------------------------

TEST_F(ComputesTest, ExternalConnectorStateTexts) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto uplink = models::make<models::ExternalConnector>();
  uplink->set_device_name("bridge0");
  s.add(uplink);
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto ec = c._create_node(s, *lab, *nd_.get_definition("external_connector"), Dict{{"label", "ec"}});
  ec->set_configuration("NAT");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;  // empty: the state is returned
  };
  // Replaces the lab's NAT mapping: existing ones are detached from the lab before a new one is
  // attached through set_lab. A null connector leaves the key present but unmapped.
  auto map_to = [&](models::ExternalConnector* conn) {
    for (const auto& m : lab->connector_mappings())
      if (m->key() == "NAT") m->set_lab(nullptr);
    auto m = models::make<models::ExternalConnectorMapping>();
    m->set_key("NAT");
    m->set_connector(conn);
    m->set_lab(lab.get());
  };
  const std::string not_found = "External connector key NAT is mapped to device bridge0 which was "
                                "not found during last connector sync";
  // The order matters, since the cases build on each other. The second maps NAT to bridge0, and
  // the two after it rely on that mapping and change only the reported device states. A device
  // never reported and one reported as missing give the same text.
  const Case cases[] = {
      {"unmapped key", [&] { map_to(nullptr); }, "Unmapped external connector key NAT"},
      {"device never reported", [&] { map_to(uplink.get()); c.set_ext_conn_states({}); }, not_found},
      {"device reported missing",
       [&] { c.set_ext_conn_states({{"bridge0", {false, std::nullopt}}}); }, not_found},
      {"device present", [&] { c.set_ext_conn_states({{"bridge0", {true, "uplink"}}}); }, ""},
  };
  for (const Case& k : cases) {
    k.setup();
    std::string got;
    try {
      // The returned state belongs to the device reached from the node's configuration: "NAT"
      // leads through the lab's mapping to bridge0, whose label is "uplink".
      const auto& st = c.get_ext_conn_state(*ec);
      EXPECT_TRUE(st.exists) << k.name;
      EXPECT_EQ(st.label, "uplink") << k.name;
    } catch (const common::InvalidExternalConnectorConfig& e) {
      got = e.what();
    }
    EXPECT_EQ(got, k.error) << k.name;
  }
}

TEST_F(ComputesTest, ConnectorMappingUpdateStoresOneEventPerCall) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto uplink = models::make<models::ExternalConnector>();
  uplink->set_device_name("bridge0");
  s.add(uplink);
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  // A reference to the live event list, so later size() calls see new entries without another
  // lookup.
  auto& log = c._get_lab_event_tracker(lab->id()).events();
  // Creating the lab may already have stored events, so the checks count from here instead of from
  // zero.
  const size_t before = log.size();
  const size_t mappings = lab->connector_mappings().size();
  // An empty list removes no mappings, yet the call still stores its event.
  c.update_lab_connector_mappings(s, *lab, Dict::array());
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back()->event_type(), LabEventType::CHANGE);
  EXPECT_EQ(log.back()->element_type(), LabEventElementType::CONNECTOR_MAPPING);
  // The event names no single mapping and carries no data. It says that the mappings changed, and
  // a reader has to fetch them anew.
  EXPECT_FALSE(log.back()->element_id().has_value());
  EXPECT_FALSE(log.back()->data().has_value());
  EXPECT_EQ(lab->connector_mappings().size(), mappings);
  // Two mappings in one call add one event, not two, so the count goes from before + 1 to before +
  // 2.
  c.update_lab_connector_mappings(s, *lab,
                                  Dict::array({Dict{{"key", "NEW"}, {"device_name", "bridge0"}},
                                               Dict{{"key", "OTHER"}, {"device_name", "bridge0"}}}));
  EXPECT_EQ(log.size(), before + 2);
  // A refusal stores nothing.
  EXPECT_THROW(c.update_lab_connector_mappings(
                   s, *lab, Dict::array({Dict{{"key", "X"}, {"device_name", "missing0"}}})),
               common::ExternalConnectorNotFound);
  EXPECT_EQ(log.size(), before + 2);
}

// ---- telemetry ----------------------------------------------------------------------------------

TEST_F(ComputesTest, PeriodicTelemetryData) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  const Dict* last = nullptr;
  // Returns the data of the newest event sent. The cast throws if that event is not telemetry, so
  // an unrelated event sent last fails the test instead of being misread.
  auto latest = [&]() -> const Dict& {
    last = &dynamic_cast<const TelemetryEvent&>(*sent_.back()).data;
    return *last;
  };
  c._emit_computes_telemetry_event();
  EXPECT_EQ(latest(), (Dict{{"computes_available", 0}, {"computes_online", 0}}));
  c._emit_running_nodes_telemetry_event(s);
  EXPECT_EQ(latest(), Dict::object());  // still sent

  auto h1 = add_host(s, "compute-1");
  auto h2 = add_host(s, "compute-2");
  h2->set_admission_state(ComputeState::READY);
  s.commit();
  c.init_computes();
  fake(h1->id())->system_stats_value.cpu = {4, 50.0};
  // An unsynced host still counts as available but not as online, and its entry is its admission
  // state text instead of the statistics. Here that makes 2 available, 1 online and "READY" for
  // the second host.
  fake(h2->id())->synced = false;
  c._emit_computes_telemetry_event();
  Dict stats = fake(h1->id())->system_stats_value.as_dict();
  EXPECT_EQ(latest(), (Dict{{"computes_available", 2}, {"computes_online", 1},
                            {h1->id(), stats}, {h2->id(), "READY"}}));
  fake(h2->id())->synced = true;
  c._emit_computes_telemetry_event();
  EXPECT_EQ(latest()["computes_online"], 2);

  auto lab = build_lab(s, 3, 0);
  auto sw = c._create_node(s, *lab, *nd_.get_definition("vswitch"), Dict{{"label", "sw"}});
  auto idle = c._create_node(s, *lab, *nd_.get_definition("vswitch"), Dict{{"label", "idle"}});
  // Of the three servers, BOOTED and STARTED count as running and STOPPED does not, which gives
  // linux_server 2. The QUEUED switch counts too, while idle, left in its first state, does not,
  // so vswitch is 1.
  c._force_node_transition(*lab->nodes()[0], NodeState::BOOTED);
  c._force_node_transition(*lab->nodes()[1], NodeState::STARTED);
  c._force_node_transition(*lab->nodes()[2], NodeState::STOPPED);
  c._force_node_transition(*sw, NodeState::QUEUED);
  // A node row without a state handler is skipped with its error line, not the whole event.
  auto stray = c._create_node(s, *lab, *nd_.get_definition("vswitch"), Dict{{"label", "stray"}});
  c._force_node_transition(*stray, NodeState::BOOTED);
  // Takes away the handler but leaves the row. The stray switch is BOOTED and would make vswitch 2
  // if it were still counted.
  c._remove_state_handler(stray->id());
  LogCapture cap;
  c._emit_running_nodes_telemetry_event(s);
  EXPECT_EQ(latest(), (Dict{{"linux_server", 2}, {"vswitch", 1}}));
  EXPECT_TRUE(cap.has(LogLevel::kError, "Missing node state handler: " + stray->id()));
  (void)idle;
}

TEST_F(ComputesTest, CaptureTelemetryCarriesTheLinksLabAndTheLimitsAsGiven) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 2, 1);
  auto link = c._create_link(s, *lab, *lab->nodes()[0]->interfaces()[0], *lab->nodes()[1]->interfaces()[0]);
  {
    // The user applies only within this scope. The event is read after it has ended, so the id
    // must have been put into the data when the event was emitted.
    common::UserScope user("user-7");
    // Both limits go out unchanged: -1 and 0 are neither dropped nor replaced by a default.
    c._emit_pcap_telemetry_event(*link, "icmp", -1, 0);
  }
  const auto& t = dynamic_cast<const TelemetryEvent&>(*sent_.back());
  EXPECT_EQ(value(t.category), "packet_capture");
  // Comparing the dumped text pins the order of the keys as well as their values, and an extra key
  // would fail it too.
  EXPECT_EQ(t.data.dump(), R"({"user_id":"user-7","lab_id":")" + lab->id() +
                               R"(","bpf_filter":"icmp","max_packets":-1,"maxtime":0})");
}

}  // namespace
}  // namespace orvek_core::controller
