// One link on its compute hosts: the guards, define/start/stop/wipe with their rollbacks, the
// ports the defines reserve, and two operations on one link at once.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "orvek_core/controller/tests/links_fixture.h"

namespace orvek_core::controller {
namespace {

// Runs the body and turns a thrown E into "name: message", or gives an empty string when nothing
// is thrown. E must offer name() besides what(). An exception of another type is not caught here,
// so it reaches the test and fails it instead of passing as "no error".
template <class E, class F>
std::string raised_text(F body) {
  try {
    body();
  } catch (const E& e) {
    return std::string(e.name()) + ": " + e.what();
  }
  return "";
}

// The number in each row's name is the rule's place in the order of checks. A "beats" row breaks
// two or more rules at once and expects the message of the earliest, so swapping two checks in the
// guard fails here even if each one still works alone.
TEST_F(LinksTest, StartGuardRulesInOrder) {
  place();
  const std::string id = link_->id();
  const std::string ia = na_->interfaces()[0]->id(), ib = nb_->interfaces()[0]->id();
  const std::string na = na_->id(), nb = nb_->id();
  struct Case {
    const char* name;
    // none_entry empties the second slot of the host list; link_pending begins a transition to
    // STOPPED before the guard is asked.
    bool none_entry, link_pending;
    NodeState a, b;
    bool a_pending, b_pending, connectors_same_bridge, connectors_two_bridges;
    std::string message;  // empty: allowed
  };
  const std::string none_msg = "Link " + id + " has an unavailable compute host";
  const std::string pending_msg = "Link " + id + " is pending state transition to STOPPED";
  // The "not running" texts carry the node definition in brackets, while the pending texts below
  // do not. The rows that expect these two texts therefore leave both connector flags off, since a
  // connector row changes the definition to external_connector.
  const std::string a_down = "Link " + id + " interface " + ia + " on node " + na + "(linux_server) is not running";
  const std::string b_down = "Link " + id + " interface " + ib + " on node " + nb + "(linux_server) is not running";
  const std::string a_pend = "Link " + id + " interface " + ia + " on node " + na + " is pending transition";
  const std::string b_pend = "Link " + id + " interface " + ib + " on node " + nb + " is pending transition";
  const std::string bridge = "Link " + id + " connects bridge br0 to itself";
  using N = NodeState;
  const Case cases[] = {
      {"all clear", false, false, N::STARTED, N::BOOTED, false, false, false, false, ""},
      {"1 none entry", true, false, N::STARTED, N::STARTED, false, false, false, false, none_msg},
      {"1 beats 2: none entry on a pending link", true, true, N::STOPPED, N::STOPPED, true, true, true, false, none_msg},
      {"2 link pending", false, true, N::STARTED, N::STARTED, false, false, false, false, pending_msg},
      {"2 beats 3", false, true, N::STOPPED, N::STOPPED, false, false, false, false, pending_msg},
      {"3 node A not running", false, false, N::STOPPED, N::STARTED, false, false, false, false, a_down},
      {"3 beats 4", false, false, N::QUEUED, N::DEFINED_ON_CORE, false, false, false, false, a_down},
      {"4 node B not running", false, false, N::BOOTED, N::STOPPED, false, false, false, false, b_down},
      {"4 beats 5: B down, A pending", false, false, N::STARTED, N::STOPPED, true, false, false, false, b_down},
      {"5 node A pending", false, false, N::STARTED, N::STARTED, true, true, false, false, a_pend},
      {"6 node B pending", false, false, N::STARTED, N::STARTED, false, true, false, false, b_pend},
      {"6 beats 7", false, false, N::STARTED, N::STARTED, false, true, true, false, b_pend},
      {"7 two connectors on one bridge", false, false, N::STARTED, N::STARTED, false, false, true, false, bridge},
      {"7 passes two bridges", false, false, N::STARTED, N::STARTED, false, false, false, true, ""},
  };
  for (const Case& k : cases) {
    // The link is put in STARTED for each row, yet "all clear" is still allowed: this guard
    // refuses for a pending transition, not for the state the link has settled in. Skipping a link
    // that is already STARTED is not the guard's work.
    c()._force_link_transition(*link_, LinkState::STARTED);
    if (k.link_pending) c()._begin_link_transition(*link_, LinkState::STOPPED);
    for (auto [node, state, pending] : {std::tuple{na_, k.a, k.a_pending}, std::tuple{nb_, k.b, k.b_pending}}) {
      c()._force_node_transition(*node, state);
      // A pending transition into the other active state keeps the node active.
      if (pending) c()._get_node_state_handler(node->id()).transition(
          state == N::STARTED ? N::BOOTED : N::STARTED, false);
      const bool connector = k.connectors_same_bridge || k.connectors_two_bridges;
      // Definition and configuration are set on both nodes in every row, plain rows included, so
      // that a connector or bridge from one row cannot leak into the next. With
      // connectors_two_bridges, node A gets br0 and node B gets br1, which rule 7 lets pass.
      node->set_node_definition(connector ? "external_connector" : "linux_server");
      node->set_configuration(connector ? std::optional<std::string>(
                                              k.connectors_two_bridges && node == nb_ ? "br1" : "br0")
                                        : std::nullopt);
    }
    LinkComputes computes{f1_, f2_};
    // The list keeps its length of two; the unavailable host is an empty slot and not a shorter
    // list.
    if (k.none_entry) computes[1] = nullptr;
    LogCapture cap;
    // The guard is asked twice per row, first for its plain answer and then with the raising flag.
    // Both calls must log a refusal at info level, which is why the count further down is 2 for a
    // refused row and 0 for an allowed one.
    EXPECT_EQ(c()._can_start_link(*link_, computes), k.message.empty()) << k.name;
    const std::string raised = raised_text<common::LinkStartStopStateError>(
        [&] { c()._can_start_link(*link_, computes, true); });
    EXPECT_EQ(raised, k.message.empty() ? "" : "LinkStartStopStateError: " + k.message) << k.name;
    const auto infos = cap.messages(LogLevel::kInfo);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), k.message), k.message.empty() ? 0 : 2) << k.name;
    // Forcing a state also ends a pending transition, which later rows rely on: "7 passes two
    // bridges" would be refused if the pending node of "6 beats 7" were still pending.
    c()._force_link_transition(*link_, LinkState::DEFINED_ON_CORE);
    for (auto& node : {na_, nb_}) c()._force_node_transition(*node, N::STARTED);
  }
}

// Each guard accepts a single settled state: define takes DEFINED_ON_CORE, stop takes STARTED and
// wipe takes STOPPED. A pending transition makes all three refuse, even where the target is the
// state the guard wants, as in "STARTED pending STOPPED" for wipe.
TEST_F(LinksTest, StopDefineWipeGuards) {
  place();
  const std::string id = link_->id();
  struct Case {
    const char* name;
    LinkState state;
    std::optional<LinkState> pending_to;  // begun from `state`
    bool can_define, can_stop, can_wipe;
    // Empty does not mean allowed. Stopping a STOPPED link returns false without throwing even
    // with the raising flag on, so can_stop and this text have to be read together.
    std::string stop_message;  // raised by the stop guard with raise_exc; empty: none
  };
  using L = LinkState;
  const Case cases[] = {
      {"DEFINED_ON_CORE", L::DEFINED_ON_CORE, {}, true, false, false, ""},
      {"STOPPED", L::STOPPED, {}, false, false, true, ""},
      {"STARTED", L::STARTED, {}, false, true, false, ""},
      // The pending state reads as the target.
      {"DEFINED_ON_CORE pending STARTED", L::DEFINED_ON_CORE, L::STARTED, false, false, false,
       "Link " + id + " is pending state transition to STARTED"},
      {"STARTED pending STOPPED", L::STARTED, L::STOPPED, false, false, false, ""},
      {"STOPPED pending DEFINED_ON_CORE", L::STOPPED, L::DEFINED_ON_CORE, false, false, false, ""},
  };
  for (const Case& k : cases) {
    c()._force_link_transition(*link_, k.state);
    if (k.pending_to) c()._begin_link_transition(*link_, *k.pending_to);
    // Capturing starts after the state is set up, so only lines logged during the guard calls are
    // counted. The stop guard runs twice, once plain and once raising, which gives the 2 expected
    // lines for the one row with a message.
    LogCapture cap;
    EXPECT_EQ(c()._can_define_link(id), k.can_define) << k.name;
    EXPECT_EQ(c()._can_wipe_link(id), k.can_wipe) << k.name;
    EXPECT_EQ(c()._can_stop_link(*link_), k.can_stop) << k.name;
    EXPECT_EQ(raised_text<common::LinkStartStopStateError>([&] { c()._can_stop_link(*link_, true); }),
              k.stop_message.empty() ? "" : "LinkStartStopStateError: " + k.stop_message)
        << k.name;
    // Only the stop guard's refusal of a pending STARTED link says anything.
    EXPECT_EQ(cap.messages(LogLevel::kInfo).size(), k.stop_message.empty() ? 0U : 2U) << k.name;
    c()._force_link_transition(*link_, L::DEFINED_ON_CORE);
  }
  // An unknown id is an error of its own and not a plain "no", so a caller cannot mistake a
  // missing link for one in the wrong state.
  EXPECT_THROW(c()._can_define_link("no-link"), common::LinkNotFound);
}

// The lifecycle rows: what each operation stores and where it leaves the link.
TEST_F(LinksTest, LifecycleTable) {
  place();
  const std::string key_change = "CHANGE LINK";
  struct Case {
    const char* name;
    LinkState before;
    // When true, the start has to make a key, which adds a CHANGE LINK event ahead of any state
    // event. The "define fails" row still expects that event, so the key is made before the
    // failure and is not taken back.
    bool fresh_key;  // the link has no capture key yet
    const char* op;  // start, stop, wipe
    const char* fail;  // "", "define", "start", "stop"
    // The exact events in order. A failed start publishes no state change, because the link never
    // leaves its old state. A failed stop publishes two: STOPPED first, then DEFINED_ON_CORE from
    // the wipe that follows.
    std::vector<std::string> events;
    LinkState after;
  };
  using L = LinkState;
  const Case cases[] = {
      {"start from DEFINED_ON_CORE", L::DEFINED_ON_CORE, true, "start", "",
       {key_change, "STATE_CHANGED LINK STARTED"}, L::STARTED},
      {"start from STOPPED", L::STOPPED, false, "start", "", {"STATE_CHANGED LINK STARTED"}, L::STARTED},
      {"start, a host fails", L::DEFINED_ON_CORE, false, "start", "start", {}, L::DEFINED_ON_CORE},
      {"start, define fails", L::DEFINED_ON_CORE, true, "start", "define", {key_change}, L::DEFINED_ON_CORE},
      {"stop", L::STARTED, false, "stop", "", {"STATE_CHANGED LINK STOPPED"}, L::STOPPED},
      {"stop, a host fails", L::STARTED, false, "stop", "stop",
       {"STATE_CHANGED LINK STOPPED", "STATE_CHANGED LINK DEFINED_ON_CORE"}, L::DEFINED_ON_CORE},
      {"wipe", L::STOPPED, false, "wipe", "", {"STATE_CHANGED LINK DEFINED_ON_CORE"}, L::DEFINED_ON_CORE},
  };
  for (const Case& k : cases) {
    c()._force_link_transition(*link_, k.before);
    link_->set_link_capture_key(k.fresh_key ? std::nullopt
                                            : std::optional<std::string>(models::new_uuid()));
    const std::string fail = k.fail;
    // One pushed error fails one call. It goes to host 2, so host 1 works normally in the failing
    // rows.
    if (!fail.empty()) f2_->script().push_error("link." + fail, common::LLDError("refused"));
    // Taken after the state and key are set, so that events from the setup of this row and from
    // earlier rows are left out of the comparison.
    const std::size_t skip = event_count();
    LogCapture cap;
    // These operations run without the raising flag, so a host driver's failure must end inside
    // them. If it escaped, run would throw and the remaining rows would not be tried.
    run([&]() -> Awaitable<void> {
      const std::string op = k.op;
      if (op == "start") co_await start();
      if (op == "stop") co_await stop();
      if (op == "wipe") co_await wipe();
    });
    EXPECT_EQ(link_events(skip), k.events) << k.name;
    EXPECT_EQ(c()._get_link_state(link_->id()), k.after) << k.name;
    EXPECT_FALSE(c()._is_link_pending(link_->id())) << k.name;
    if (k.fresh_key) {
      EXPECT_TRUE(link_->link_capture_key().has_value()) << k.name;
    }
  }
}

// Which host is asked what when a start fails: {one host, two hosts} x {fails on host 1,
// host 2} x {defined by this start, STOPPED before}.
TEST_F(LinksTest, StartRollbackTable) {
  struct Case {
    const char* name;
    bool one_host, fail_on_2, stopped_before;
    // The exact calls each host receives. Three rules show in them: hosts are started one after
    // another, so host 2 gets no start once host 1 has failed; stop goes only to a host whose
    // start succeeded; and undefine is sent only if this start did the defining. For "two hosts,
    // host 2 fails, defined here", host 1 is stopped and undefined, while host 2 is just
    // undefined.
    std::vector<std::string> h1, h2;
  };
  const Case cases[] = {
      {"one host, defined here", true, false, false, {"link.define", "link.start", "link.undefine"}, {}},
      {"one host, STOPPED before", true, false, true, {"link.start"}, {}},
      {"two hosts, host 1 fails, defined here", false, false, false,
       {"link.define", "link.start", "link.undefine"}, {"link.define", "link.undefine"}},
      {"two hosts, host 2 fails, defined here", false, true, false,
       {"link.define", "link.start", "link.stop", "link.undefine"},
       {"link.define", "link.start", "link.undefine"}},
      {"two hosts, host 1 fails, STOPPED before", false, false, true, {"link.start"}, {}},
      {"two hosts, host 2 fails, STOPPED before", false, true, true,
       {"link.start", "link.stop"}, {"link.start"}},
  };
  for (const Case& k : cases) {
    place(k.one_host);
    // This decides whether the start defines first. From STOPPED the hosts already hold the link,
    // so a rollback must leave it defined there for the next start.
    c()._force_link_transition(*link_, k.stopped_before ? LinkState::STOPPED : LinkState::DEFINED_ON_CORE);
    clear_calls();
    (k.fail_on_2 ? f2_ : f1_)->script().push_error("link.start", common::LLDError("no room"));
    LogCapture cap;
    std::string raised;
    run([&]() -> Awaitable<void> {
      try {
        // The raising flag lets the host's error through, but only after the rollback: the call
        // lists checked below already contain the stop and undefine calls.
        co_await start(true);
      } catch (const common::LLDError& e) {
        raised = e.what();
      }
    });
    EXPECT_EQ(raised, "no room") << k.name;
    EXPECT_EQ(f1_->script().methods(), k.h1) << k.name;
    EXPECT_EQ(f2_->script().methods(), k.h2) << k.name;
    EXPECT_EQ(c()._get_link_state(link_->id()),
              k.stopped_before ? LinkState::STOPPED : LinkState::DEFINED_ON_CORE) << k.name;
    EXPECT_FALSE(c()._is_link_pending(link_->id())) << k.name;
    const std::string failing = (k.fail_on_2 ? h2_ : h1_)->id();
    // Exactly one error line, naming the host that failed. The rollback adds no error lines of its
    // own.
    EXPECT_EQ(cap.messages(LogLevel::kError),
              std::vector<std::string>{"Unable to start link " + link_->id() + " on compute host " +
                                       failing + ": (LLDError) no room"})
        << k.name;
  }
}

// Any other failure of a host's start, a cancellation included, ends the pending transition
// and leaves without the rollback.
TEST_F(LinksTest, StartEndedByOtherFailureOrCancellationLeavesLinkNotPending) {
  place();
  // Not an LLDError, so it passes through the start even without the raising flag, which governs
  // host driver failures.
  f1_->script().push_error("link.start", common::RuntimeError("driver bug"));
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await start(); }),
               common::RuntimeError);
  EXPECT_FALSE(c()._is_link_pending(link_->id()));
  EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::DEFINED_ON_CORE);
  // No rollback on the hosts for a failure that is no host driver's.
  EXPECT_EQ(f1_->script().methods(), (std::vector<std::string>{"link.define", "link.start"}));
  EXPECT_TRUE(f2_->script().calls_of("link.undefine").empty());
  // From STOPPED the second half needs no define, so the call lists hold only what the cancelled
  // start did.
  c()._force_link_transition(*link_, LinkState::STOPPED);

  clear_calls();
  // The gate holds the start inside host 2's call, after host 1 has already started. This is the
  // point where a rollback, if there were one, would have something to undo.
  auto& gate = f2_->script().gate("link.start");
  bool cancelled = false;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    asio::co_spawn(ex, start(true),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     cancelled = e && common::is_cancellation(e);
                   }));
    // The signal must not fire before the start is really waiting on host 2; otherwise the test
    // would cancel at some earlier point and the checks on the pending state and on host 1's calls
    // would mean something else.
    co_await gate.wait_arrived(1);
    EXPECT_TRUE(c()._is_link_pending(link_->id()));
    signal.emit(asio::cancellation_type::terminal);
    // Gives the cancelled start time to unwind and its completion handler to run. Both refer to
    // the signal and flag here, so they must finish before these locals go away.
    co_await common::testing::yield_loop(5);
  });
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(c()._is_link_pending(link_->id()));
  EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::STOPPED);
  // Host 1 was started and gets no link.stop, although the link's state goes back to STOPPED.
  EXPECT_EQ(f1_->script().methods(), (std::vector<std::string>{"link.start"}));
  gate.open();
}

// Operations on one link overlap here on a single executor: the first is spawned and held at a
// gate, the second is awaited directly, then the gate opens and the first runs to its end.
TEST_F(LinksTest, SecondStartOrStopWhileFirstAwaitsIsRefusedLikePending) {
  place();
  auto& define_gate = f1_->script().gate("link.define");
  std::exception_ptr first;
  std::string second_start;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, start(true), [&](std::exception_ptr e) { first = e; });
    co_await define_gate.wait_arrived(1);
    try {
      co_await start(true);
    } catch (const common::LinkStartStopStateError& e) {
      second_start = e.what();
    }
    define_gate.open();
    co_await common::testing::yield_loop(10);
  });
  EXPECT_FALSE(first);
  // The text names the state the link reads at that moment, not where the running operation is
  // heading: the held start gives DEFINED_ON_CORE, and the held stop further down gives STARTED.
  EXPECT_EQ(second_start, "Link " + link_->id() + " is pending state transition to DEFINED_ON_CORE");
  EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::STARTED);
  EXPECT_EQ(f1_->script().calls_of("link.define").size(), 1U);
  // One port for each of the two interfaces. The refused start took none, and its refusal did not
  // release those of the first.
  EXPECT_EQ(c()._unique_id.udp_port_count(), 2U);
  // The mark of a running operation has to be gone once it ends, or later operations on this link
  // would be refused.
  EXPECT_TRUE(c()._links_in_flight.empty());

  // A stop held in its capture stop: a second stop and a start are both refused.
  auto& capture_gate = f1_->script().gate("stop_link_pcapmux");
  std::string second_stop;
  bool start_refused = false;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, stop(true), [&](std::exception_ptr e) { first = e; });
    co_await capture_gate.wait_arrived(1);
    try {
      co_await stop(true);
    } catch (const common::LinkStartStopStateError& e) {
      second_stop = e.what();
    }
    // A start of a STARTED link does nothing, whatever else is going on.
    co_await start(true);
    // Reached only if the start returned without throwing and without waiting for the held stop.
    // Had it waited, the gate below would never open and the test would hang.
    start_refused = true;
    capture_gate.open();
    co_await common::testing::yield_loop(10);
  });
  EXPECT_FALSE(first);
  EXPECT_EQ(second_stop, "Link " + link_->id() + " is pending state transition to STARTED");
  EXPECT_TRUE(start_refused);
  EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::STOPPED);
  EXPECT_EQ(f1_->script().calls_of("link.stop").size(), 1U);
  EXPECT_TRUE(c()._links_in_flight.empty());
}

// Three starts but two defines: the start after a clean stop finds the link STOPPED and reuses
// what the hosts hold, while the one after the failed stop has to define again. Key and ports
// survive all of it.
TEST_F(LinksTest, CaptureKeyMadeOnceAndPortsKeptAcrossDefines) {
  place();
  const std::size_t skip = event_count();
  run([&]() -> Awaitable<void> {
    co_await start();
    const auto key = link_->link_capture_key();
    co_await stop();
    co_await start();
    // A stop that fails on a host wipes the link: the next start defines it again.
    f2_->script().push_error("link.stop", common::LLDError("gone"));
    co_await stop();
    EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::DEFINED_ON_CORE);
    co_await start();
    EXPECT_EQ(link_->link_capture_key(), key);
  });
  auto evs = link_events(skip);
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "CHANGE LINK"), 1);
  EXPECT_EQ(f1_->script().calls_of("link.define").size(), 2U);
  // The second define kept both ports.
  EXPECT_EQ(c()._unique_id.udp_port_count(), 2U);
  EXPECT_NE(port_of(na_), port_of(nb_));
  // The first define committed them: a reopened file holds them.
  db::DbHandler reopened(path_.string());
  // A session from a second handler on the same file sees only what was committed, not objects
  // still held in the controller's session.
  auto fresh = reopened.db_session_cls()();
  auto row = fresh.get<models::Interface>(na_->interfaces()[0]->id());
  ASSERT_TRUE(row && row->deployment());
  EXPECT_EQ(row->deployment()->dst_udp_port(), port_of(na_));
}

// Each round defines twice: the failing start defines and rolls back, the next start defines
// again, and the failing stop wipes the link so the next round begins at DEFINED_ON_CORE. That
// makes 50 x 2 = 100 defines, and a port leaked by any of them would push the count above 2.
TEST_F(LinksTest, FiftyFailWipeRestartCyclesHoldOnlyThePortsOnTheRows) {
  place();
  run([&]() -> Awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      f2_->script().push_error("link.start", common::LLDError("no room"));
      co_await start();
      EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::DEFINED_ON_CORE);
      co_await start();
      f1_->script().push_error("link.stop", common::LLDError("gone"));
      co_await stop();
    }
  });
  EXPECT_EQ(c()._unique_id.udp_port_count(), 2U);
  ASSERT_TRUE(port_of(na_) && port_of(nb_));
  EXPECT_TRUE(c()._unique_id.has_udp_port(*port_of(na_)));
  EXPECT_TRUE(c()._unique_id.has_udp_port(*port_of(nb_)));
  EXPECT_EQ(f1_->script().calls_of("link.define").size(), 100U);
}

TEST_F(LinksTest, NoFreePortReleasesWhatThisDefineTook) {
  place();
  // Leave exactly one free port: the first interface gets it, the second finds none.
  std::vector<std::int64_t> held;
  // The usable range ends before MAX_PORT. With a range of 10 to 13, for example, the loop would
  // run for 10 and 11, take two of the three ports and leave one.
  for (std::int64_t p = MIN_PORT; p < MAX_PORT - 1; ++p) held.push_back(c()._unique_id.next_udp_port());
  const std::size_t before = c()._unique_id.udp_port_count();
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await start(true); }),
               common::UniqueIdException);
  // The single free port was given to the first interface and handed back when the second found
  // none. Neither row may keep a port number, since another link could take it later.
  EXPECT_EQ(c()._unique_id.udp_port_count(), before);
  EXPECT_EQ(port_of(na_), std::nullopt);
  EXPECT_EQ(port_of(nb_), std::nullopt);
  // Ports are reserved before any host is contacted, so running out leaves nothing to undo on the
  // hosts.
  EXPECT_TRUE(f1_->script().calls().empty());
  EXPECT_FALSE(c()._is_link_pending(link_->id()));
  EXPECT_TRUE(c()._links_in_flight.empty());
}

TEST_F(LinksTest, OneHostNeedsNoPortsAndDefineFailureEndsStartQuietly) {
  place(true);
  f1_->script().push_error("link.define", common::LLDError("no bridge"));
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await start(); });
  EXPECT_EQ(c()._unique_id.udp_port_count(), 0U);
  // The undefine goes even to the host whose define failed, so a partly made link is cleared there
  // too.
  EXPECT_EQ(f1_->script().methods(), (std::vector<std::string>{"link.define", "link.undefine"}));
  EXPECT_EQ(cap.messages(LogLevel::kError).size(), 1U);  // the define utility's own line
  EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::DEFINED_ON_CORE);
  // With both ends on one host there is no far side to reach, so the define carries an empty
  // remote.
  EXPECT_EQ(f1_->script().calls_of("link.define")[0].args["remote"], Dict());
}

TEST_F(LinksTest, StopGoesOnAfterCaptureFailureAndRaisesHostFailureAfterWipe) {
  place();
  run([&]() -> Awaitable<void> { co_await start(); });
  clear_calls();
  // Two failures on the same host with different weight: the capture failure is only logged, while
  // the host's stop failure leads to the wipe and is what the caller finally gets.
  f1_->script().push_error("stop_link_pcapmux", common::LLDError("mux gone"));
  f1_->script().push_error("link.stop", common::LLDError("stuck"));
  LogCapture cap;
  std::string raised;
  run([&]() -> Awaitable<void> {
    try {
      co_await stop(true);
    } catch (const common::LLDError& e) {
      raised = e.what();
    }
  });
  EXPECT_EQ(raised, "stuck");
  // Once stop_link_pcapmux fails, stop_link_capture is not called, but the link itself is still
  // stopped. Host 2 is asked to stop as well despite host 1's failure, and both hosts are then
  // undefined.
  EXPECT_EQ(f1_->script().methods(),
            (std::vector<std::string>{"stop_link_pcapmux", "link.stop", "link.undefine"}));
  EXPECT_EQ(f2_->script().methods(), (std::vector<std::string>{"link.stop", "link.undefine"}));
  const auto errors = cap.messages(LogLevel::kError);
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_EQ(errors[0], "Unable to stop link capture for link " + link_->id() + ": (LLDError) mux gone");
  EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::DEFINED_ON_CORE);
}

// A stop or wipe whose host list holds an empty entry (its host is gone) skips it.
TEST_F(LinksTest, StopAndWipeSkipAnEmptyHostEntry) {
  place();
  run([&]() -> Awaitable<void> { co_await start(); });
  clear_calls();
  // Must come before the host list is built, because a host that is not connected becomes an empty
  // entry in it.
  f2_->connected = false;
  const LinkComputes computes = hosts(false);
  ASSERT_EQ(computes.size(), 2U);
  EXPECT_EQ(computes[1], nullptr);
  // The failure makes the stop go on into the wipe, so one run covers the skipping of the empty
  // entry in both.
  f1_->script().push_error("link.stop", common::LLDError("stuck"));
  run([&]() -> Awaitable<void> { co_await c()._stop_link(*link_, computes); });
  EXPECT_EQ(f1_->script().methods(),
            (std::vector<std::string>{"stop_link_pcapmux", "stop_link_capture", "link.stop",
                                      "link.undefine"}));
  EXPECT_TRUE(f2_->script().calls().empty());
  EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::DEFINED_ON_CORE);
}

TEST_F(LinksTest, StartPutsStoredConditionInForceOnFirstHost) {
  place();
  struct Case {
    const char* name;
    Dict stored;
    std::vector<std::string> h1;  // after the start
    // Warnings expected for the stored value. A text value for "enabled" counts as off, whatever
    // it says, and is reported once; a real false is off without a warning.
    int warnings;
  };
  const Case cases[] = {
      {"nothing stored", Dict(), {}, 0},
      {"condition without enabled", Dict{{"latency", 10}}, {"set_link_condition"}, 0},
      {"enabled false", Dict{{"latency", 10}, {"enabled", false}}, {"delete_link_condition"}, 0},
      {"enabled as text is off", Dict{{"latency", 10}, {"enabled", "false"}}, {"delete_link_condition"}, 1},
  };
  for (const Case& k : cases) {
    link_->set_conditioning(k.stored);
    // Starting from STOPPED keeps link.define out of the calls, so what is left after removing
    // link.start is the condition call alone.
    c()._force_link_transition(*link_, LinkState::STOPPED);
    clear_calls();
    LogCapture cap;
    run([&]() -> Awaitable<void> { co_await start(); });
    auto methods = f1_->script().methods();
    methods.erase(std::remove(methods.begin(), methods.end(), "link.start"), methods.end());
    EXPECT_EQ(methods, k.h1) << k.name;
    EXPECT_EQ(f2_->script().calls_of("set_link_condition").size(), 0U) << k.name;
    // The emptiness check comes first because the "nothing stored" row has no call to look at.
    if (!k.h1.empty() && k.h1[0] == "set_link_condition") {
      EXPECT_EQ(f1_->script().calls_of("set_link_condition")[0].args["data"], (Dict{{"latency", 10}}));
    }
    EXPECT_EQ(cap.messages(LogLevel::kWarning).size(), static_cast<std::size_t>(k.warnings)) << k.name;
  }
}

// The two queries must be exact opposites in every state listed, including QUEUED and
// DISCONNECTED, where the node is not running but still counts as deployed.
TEST_F(LinksTest, NodeDeployedIsAnyStateButDefinedOnCore) {
  using N = NodeState;
  for (auto [state, deployed] : {std::pair{N::DEFINED_ON_CORE, false}, std::pair{N::STOPPED, true},
                                 std::pair{N::QUEUED, true}, std::pair{N::STARTED, true},
                                 std::pair{N::BOOTED, true}, std::pair{N::DISCONNECTED, true}}) {
    c()._force_node_transition(*na_, state);
    EXPECT_EQ(c()._is_node_deployed(na_->id()), deployed) << common::state_name(state);
    EXPECT_EQ(c()._is_node_defined_on_core(na_->id()), !deployed) << common::state_name(state);
  }
}

}  // namespace
}  // namespace orvek_core::controller
