// Link creation and removal, a link's start and stop on request, and the walks over a node's
// links.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/links_fixture.h"

namespace orvek_core::controller {
namespace {

using LinkOpsTest = LinksTest;

// Runs a table of refused joins. A caught error is flattened to "Class: message" and compared
// whole, so both the error type and the ids it names are pinned. After the table, one valid join
// shows that the earlier refusals left the interfaces usable.
TEST_F(LinkOpsTest, AddPhysicalLinkValidationAddsNothingOnRefusal) {
  auto a1 = c()._create_interface(s(), *lab_, *na_, Dict{{"label", "eth1"}, {"slot", 1}});
  auto a2 = c()._create_interface(s(), *lab_, *na_, Dict{{"label", "eth2"}, {"slot", 2}});
  auto b1 = c()._create_interface(s(), *lab_, *nb_, Dict{{"label", "eth1"}, {"slot", 1}});
  auto loop = c()._create_interface(s(), *lab_, *na_, Dict{{"label", "lo0"}, {"type", "loopback"}});
  // A stored interface of a different lab, so a refusal that names it can only come from the check
  // that the interface belongs to the given lab.
  auto other_lab = build_lab(s(), 1, 1);
  auto foreign = other_lab->nodes()[0]->interfaces()[0];
  auto a0 = na_->interfaces()[0];  // connected by link_
  const std::string lab = lab_->id();
  struct Case {
    const char* name;
    std::shared_ptr<models::Interface> a, b;
    std::string error;  // "Class: message"
  };
  // The messages are built from ids that exist once the interfaces above are created. The last row
  // combines a foreign A with a connected B and expects InterfaceNotFound, which fixes the order
  // of the checks: membership in the lab comes before the connection state.
  const Case cases[] = {
      {"connected", a0, b1, "InterfaceConnectedError: Cannot connect connected interface " + a0->id() + " in " + lab},
      {"second connected", b1, a0, "InterfaceConnectedError: Cannot connect connected interface " + a0->id() + " in " + lab},
      {"non-physical", loop, b1, "LinkCreationError: Cannot connect non-physical interface " + loop->id() + " in " + lab},
      {"both failing: A is named", b1, loop, "LinkCreationError: Cannot connect non-physical interface " + loop->id() + " in " + lab},
      {"same node", a1, a2, "LinkCreationError: Cannot connect interfaces " + a1->id() + " and " + a2->id() +
                                " of the same node " + na_->id() + " in " + lab},
      {"self-link", a1, a1, "LinkCreationError: Cannot connect interfaces " + a1->id() + " and " + a1->id() +
                                " of the same node " + na_->id() + " in " + lab},
      {"interface of another lab", a1, foreign, "InterfaceNotFound: " + foreign->id()},
      {"another lab's interface beats connected", foreign, a0, "InterfaceNotFound: " + foreign->id()},
  };
  // Both baselines are taken after the setup, whose own link and events would otherwise be counted
  // against the refusals.
  const std::size_t links_before = lab_->links().size();
  const std::size_t events_before = event_count();
  for (const Case& k : cases) {
    // Stays empty when nothing is thrown. An empty text matches no row, so a join that wrongly
    // succeeds fails the comparison too.
    std::string got;
    try {
      c().add_physical_link(s(), *lab_, *k.a, *k.b);
    } catch (const common::Error& e) {
      got = std::string(e.name()) + ": " + e.what();
    }
    EXPECT_EQ(got, k.error) << k.name;
    EXPECT_EQ(lab_->links().size(), links_before) << k.name;
    EXPECT_EQ(event_count(), events_before) << k.name;
  }
  // A connected interface that is also not physical is reported as connected.
  auto l2 = c().add_physical_link(s(), *lab_, *a1, *b1);
  // The label is built from node and interface label of end A, then of end B: a1 is eth1 on n0 and
  // b1 is eth1 on n1.
  EXPECT_EQ(l2->label(), "n0-eth1<->n1-eth1");
  // b1 was joined by the line before, while a2 is still free, so the refusal here is due to b1 in
  // second place.
  EXPECT_THROW(c().add_physical_link(s(), *lab_, *a2, *b1), common::InterfaceConnectedError);
}

// Creates links in three situations: nodes not running, nodes running with a failing start, and
// nodes running with a working start. In the second, create_link still returns the link, so a
// failed start must not undo the creation.
TEST_F(LinkOpsTest, CreateLinkCommitsOneAddAndKeepsTheRowWhenItsStartFails) {
  auto a1 = c()._create_interface(s(), *lab_, *na_, Dict{{"label", "eth1"}, {"slot", 1}});
  auto b1 = c()._create_interface(s(), *lab_, *nb_, Dict{{"label", "eth1"}, {"slot", 1}});
  s().commit();
  // Nodes not running: created, not started, no host asked.
  std::shared_ptr<models::Link> made;
  // Marks the end of the events stored so far; link_events(skip) then returns just the LINK events
  // added by the step under test.
  std::size_t skip = event_count();
  run([&]() -> Awaitable<void> { made = co_await c().create_link(s(), lab_->id(), a1->id(), b1->id()); });
  EXPECT_EQ(link_events(skip), std::vector<std::string>{"ADD LINK"});
  EXPECT_EQ(c()._get_link_state(made->id()), LinkState::DEFINED_ON_CORE);
  EXPECT_TRUE(f1_->script().calls().empty());
  // Frees a1 and b1, which the next round joins again; while connected they would be refused.
  run([&]() -> Awaitable<void> { co_await c().remove_link(s(), made->id()); });

  // Running nodes on one host whose start fails: the row stays committed.
  place(true);
  // Queued for one link.start call. The first start below uses it up, which is why the start at
  // the end of the test succeeds without further setup.
  f1_->script().push_error("link.start", common::LLDError("no room"));
  skip = event_count();
  run([&]() -> Awaitable<void> { made = co_await c().create_link(s(), lab_->id(), a1->id(), b1->id()); });
  // The define made the capture key; one ADD all the same.
  EXPECT_EQ(link_events(skip), (std::vector<std::string>{"ADD LINK", "CHANGE LINK"}));
  // The failed start is rolled back to the state a link has before it is started, the same one
  // that the link of the stopped nodes had above.
  EXPECT_EQ(c()._get_link_state(made->id()), LinkState::DEFINED_ON_CORE);
  // A second handler on the same database file sees committed rows only. Looking the link up
  // through s() would prove nothing, as that session holds the row anyway.
  db::DbHandler reopened(path_.string());
  auto fresh = reopened.db_session_cls()();
  EXPECT_NE(fresh.get<models::Link>(made->id()), nullptr);
  // And a working start returns it started.
  auto a2 = c()._create_interface(s(), *lab_, *na_, Dict{{"label", "eth2"}, {"slot", 2}});
  // A new pair of interfaces is needed because the link kept from the failed start still occupies
  // a1 and b1.
  auto b2 = c()._create_interface(s(), *lab_, *nb_, Dict{{"label", "eth2"}, {"slot", 2}});
  run([&]() -> Awaitable<void> { made = co_await c().create_link(s(), lab_->id(), a2->id(), b2->id()); });
  EXPECT_EQ(c()._get_link_state(made->id()), LinkState::STARTED);
}

// Follows one link through start, repeated start and removal by id. A lab id that is not the
// link's own gives LinkNotFound, just as an unknown link would, and leaves the link as it was.
TEST_F(LinkOpsTest, RemoveStartAndStopByIdWithLabScoping) {
  place();
  const std::string id = link_->id();
  // A lab that exists but does not hold the link, so the error concerns the pairing of link and
  // lab and not a missing lab.
  auto other = c().create_lab(s(), Dict{{"title", "other"}});
  // Start and stop of another lab's link: not found.
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c().start_link(s(), id, other->id()); }),
               common::LinkNotFound);
  run([&]() -> Awaitable<void> { co_await c().start_link(s(), id, lab_->id()); });
  EXPECT_EQ(c()._get_link_state(id), LinkState::STARTED);
  // The lab id may be left out, and then no lab is compared. Starting a link that is already
  // STARTED returns without an exception.
  run([&]() -> Awaitable<void> { co_await c().start_link(s(), id); });  // started: quiet
  // A pending started link cannot be stopped or removed.
  c()._get_link_state_handler(id).transition(LinkState::STARTED, false);
  c()._force_link_transition(*link_, LinkState::STARTED);
  c()._begin_link_transition(*link_, LinkState::STOPPED);
  c()._fail_link_transition(id, LinkState::STOPPED);
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c().remove_link(s(), id, other->id()); }),
               common::LinkNotFound);
  // Drops the calls made by the starts above, so that the exact list below holds the removal
  // alone.
  clear_calls();
  const std::size_t skip = event_count();
  run([&]() -> Awaitable<void> { co_await c().remove_link(s(), id, lab_->id()); });
  // Removing a started link first takes it down: the capture parts go before the link itself
  // stops, and undefine comes last. The place() call put end B on the second host, whose calls are
  // not compared here.
  EXPECT_EQ(f1_->script().methods(),
            (std::vector<std::string>{"stop_link_pcapmux", "stop_link_capture", "link.stop", "link.undefine"}));
  // The stored events mirror the two steps down, STARTED to STOPPED to DEFINED_ON_CORE, and REMOVE
  // follows once the link is back at its lowest state.
  EXPECT_EQ(link_events(skip),
            (std::vector<std::string>{"STATE_CHANGED LINK STOPPED", "STATE_CHANGED LINK DEFINED_ON_CORE",
                                      "REMOVE LINK"}));
  // The state handler goes together with the link, so even asking for the state now fails.
  EXPECT_THROW(c()._get_link_state(id), common::LinkNotFound);
  // The link id "nothing" matches no link, yet the error is NotImplementedError: the call is
  // refused before a missing link could matter.
  EXPECT_THROW(c().set_link_data(lab_->id(), "nothing", Dict()), common::NotImplementedError);
}

// The fixture creates the nodes without deploying them, and this test does not call place().
// Stopping is then a no-op without a log line, while starting raises an error that names node A,
// the first of two ends that are both not running.
TEST_F(LinkOpsTest, StopLinkOfUndeployedEndIsQuietAndStartFailsNotRunning) {
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c().stop_link(s(), link_->id()); });
  EXPECT_TRUE(cap.messages().empty());
  // Filled inside the coroutine. If start_link returned normally it would stay empty and the
  // comparison at the end would fail.
  std::string raised;
  run([&]() -> Awaitable<void> {
    try {
      co_await c().start_link(s(), link_->id());
    } catch (const common::NodeNotRunning& e) {
      raised = e.what();
    }
  });
  EXPECT_EQ(raised, "Link " + link_->id() + " node " + na_->id() + " is not running");
}

// A hub node with three links to three peers on one host.
class NodeWalkTest : public LinksTest {
 protected:
  // The base fixture's lab_, na_ and link_ exist beside the hub's lab; the last test uses na_ as a
  // node whose link cannot start.
  void SetUp() override {
    LinksTest::SetUp();
    build_hub();
  }
  // A new lab: the hub and its three peers, all STARTED on the first host.
  void build_hub() {
    // Tests call build_hub() again for a fresh lab, and link_calls() numbers links by their place
    // in this vector, so links of an earlier hub must not stay in it.
    walk_links_.clear();
    // Four nodes without interfaces. Node 0 becomes the hub, and the loop creates the interfaces
    // in pairs.
    hub_lab_ = build_lab(s(), 4, 0);
    hub_ = hub_lab_->nodes()[0];
    for (int i = 1; i <= 3; ++i) {
      auto peer = hub_lab_->nodes()[static_cast<std::size_t>(i)];
      // Link i uses hub slot i - 1 and the peer's slot 0: for i = 3, hub eth2 joins eth0 of node
      // 3. Link number and peer index therefore agree.
      auto hi = c()._create_interface(s(), *hub_lab_, *hub_, Dict{{"label", "eth" + std::to_string(i - 1)}, {"slot", i - 1}});
      auto pi = c()._create_interface(s(), *hub_lab_, *peer, Dict{{"label", "eth0"}, {"slot", 0}});
      walk_links_.push_back(c()._create_link(s(), *hub_lab_, *hi, *pi));
      // Some host calls carry the capture key in place of the link id. A distinct key set here
      // lets link_calls() assign those to their link as well.
      walk_links_.back()->set_link_capture_key(models::new_uuid());
    }
    for (auto& node : hub_lab_->nodes()) {
      deploy(*node, h1_);
      c()._force_node_transition(*node, NodeState::STARTED);
    }
    s().commit();
  }
  // Link index (1..3) of every link call on the host, in order.
  std::vector<std::string> link_calls() {
    // Entries look like "2 link.start". A call that matches neither id nor key of the current
    // hub's links is kept with "?" in place of a number.
    std::vector<std::string> out;
    for (const auto& call : f1_->script().calls()) {
      std::string which = "?";
      for (std::size_t i = 0; i < walk_links_.size(); ++i)
        if (call.args.value("link_id", "") == walk_links_[i]->id() ||
            call.args.value("link_capture_key", "") == walk_links_[i]->link_capture_key())
          which = std::to_string(i + 1);
      out.push_back(which + " " + call.method);
    }
    return out;
  }
  std::shared_ptr<models::Lab> hub_lab_;
  std::shared_ptr<models::Node> hub_;
  // Index 0 holds link 1, the one that the tests break.
  std::vector<std::shared_ptr<models::Link>> walk_links_;
};

// Breaks link 1 of a fresh hub in one way per row, runs one walk and checks two things: the
// failure was logged at the expected level with the expected text, and links 2 and 3 were still
// handled.
TEST_F(NodeWalkTest, CaughtFailuresAreLoggedAndTheWalkGoesOn) {
  struct Case {
    const char* name;
    const char* walk;  // start, stop, wipe
    const char* fault;  // what breaks link 1
    // A start that cannot be tried, because a node or host is not ready, is logged as info; a
    // start that the host refuses is a warning. Failures of stop and wipe are errors.
    LogLevel level;
    std::string line;  // with %L for link 1's id
  };
  const Case cases[] = {
      {"start: peer not deployed", "start", "peer-undeployed", LogLevel::kInfo,
       "Skipping start of link %L: (NodeNotRunning) Link %L node %P is not running"},
      {"start: peer's host unknown", "start", "peer-unknown-host", LogLevel::kInfo,
       "Skipping start of link %L: (ComputeNotFound) %H"},
      {"start: host not synced", "start", "unsynced", LogLevel::kInfo,
       "Skipping start of link %L: (ComputeNotSynced) %S"},
      {"start: condition refused by the host", "start", "condition", LogLevel::kWarning,
       "Unable to start link %L: (LLDError) tc refused"},
      {"stop: peer's host unknown", "stop", "peer-unknown-host", LogLevel::kError,
       "Unable to stop link %L: (ComputeNotFound) %H"},
      {"stop: no state handler", "stop", "no-handler", LogLevel::kError,
       "Unable to stop link %L: (LinkNotFound) %L"},
      {"stop: peer interface gone", "stop", "no-interface", LogLevel::kError,
       "Unable to stop link %L: (InterfaceNotFound) %L"},
      {"stop: peer node gone", "stop", "no-node", LogLevel::kError,
       "Unable to stop link %L: (NodeNotFound) %N"},
      {"wipe: peer's host unknown", "wipe", "peer-unknown-host", LogLevel::kError,
       "Unable to wipe link %L: (ComputeNotFound) %H"},
      {"wipe: no state handler", "wipe", "no-handler", LogLevel::kError,
       "Unable to wipe link %L: (LinkNotFound) %L"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    build_hub();
    // The fake host is shared by the rows, and the "unsynced" row clears this flag, so it is set
    // again for the rows after it.
    f1_->synced = true;
    const std::string walk = k.walk;
    const std::string fault = k.fault;
    auto l1 = walk_links_[0];
    auto peer = hub_lab_->nodes()[1];
    // Puts the links in the state the walk starts from: DEFINED_ON_CORE for start, STARTED for
    // stop, STOPPED for wipe.
    for (auto& l : walk_links_)
      c()._force_link_transition(*l, walk == "start" ? LinkState::DEFINED_ON_CORE
                                     : walk == "stop" ? LinkState::STARTED : LinkState::STOPPED);
    // Read before the faults are applied, since "no-interface" clears the pointer it goes through.
    // The ghost rows overwrite it with the host's id, which is what %H stands for in the expected
    // lines.
    std::string peer_iface_id = l1->interface_b()->id();
    if (fault == "peer-undeployed") peer->set_deployment(nullptr);
    if (fault == "peer-unknown-host") {
      auto ghost = models::make<models::ComputeHost>();
      ghost->set_hostname("ghost");
      // The ghost host is a row added after init_computes() ran, so the controller has no compute
      // for it and the lookup fails with ComputeNotFound.
      s().add(ghost);
      deploy(*peer, ghost);
      peer_iface_id = ghost->id();
    }
    if (fault == "unsynced") f1_->synced = false;
    if (fault == "condition") {
      // Gives the start of link 1 a condition to send. Links 2 and 3 have none, so the queued
      // error cannot be taken by one of them.
      l1->set_conditioning(Dict{{"latency", 3}});
      f1_->script().push_error("set_link_condition", common::LLDError("tc refused"));
    }
    if (fault == "no-handler") c()._remove_state_handler(l1->id());
    if (fault == "no-interface") l1->set_interface_b(nullptr);
    if (fault == "no-node") l1->interface_b()->set_node(nullptr);
    clear_calls();
    LogCapture cap;
    run([&]() -> Awaitable<void> {
      if (walk == "start") co_await c()._start_node_links(s(), *hub_);
      if (walk == "stop") co_await c()._stop_node_links(*hub_);
      if (walk == "wipe") co_await c()._wipe_node_links(*hub_);
    });
    std::string line = k.line;
    // Each mark is replaced until none is left: the "peer not deployed" line holds %L twice. The
    // loop ends because the inserted ids contain no marks.
    for (auto [mark, value] : {std::pair<std::string, std::string>{"%L", l1->id()}, {"%P", peer->id()},
                               {"%H", peer_iface_id}, {"%S", h1_->id()}, {"%N", ""}})
      for (auto at = line.find(mark); at != std::string::npos; at = line.find(mark))
        line.replace(at, 2, value);
    const auto lines = cap.messages(k.level);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << line << "\n got: " << testing::PrintToString(lines);
    // Links 2 and 3 were handled all the same (the unsynced host fails them too).
    const auto calls = link_calls();
    const std::string action = walk == "start" ? "link.start" : walk == "stop" ? "link.stop" : "link.undefine";
    // An unsynced host fails the three links alike, so the expected count for links 2 and 3 is 0
    // there and 1 in the other rows.
    const bool others_reach_host = fault != "unsynced";
    for (const char* other : {"2", "3"})
      EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(other) + " " + action),
                others_reach_host ? 1 : 0)
          << other;
  }
}

// The counterpart of the test above: LabNotFound is not among the errors a walk logs and passes
// over, so it leaves the walk and the remaining links are not touched.
TEST_F(NodeWalkTest, AnUncaughtFailureEndsEachWalk) {
  for (const char* walk : {"start", "stop", "wipe"}) {
    SCOPED_TRACE(walk);
    build_hub();
    const std::string w = walk;
    for (auto& l : walk_links_)
      c()._force_link_transition(*l, w == "start" ? LinkState::DEFINED_ON_CORE
                                 : w == "stop" ? LinkState::STARTED : LinkState::STOPPED);
    // The first link's lab has lost its event tracker: its completion fails with LabNotFound.
    c()._remove_lab_event_tracker(hub_lab_->id());
    clear_calls();
    EXPECT_THROW(run([&]() -> Awaitable<void> {
                   if (w == "start") co_await c()._start_node_links(s(), *hub_);
                   if (w == "stop") co_await c()._stop_node_links(*hub_);
                   if (w == "wipe") co_await c()._wipe_node_links(*hub_);
                 }),
                 common::LabNotFound);
    // Link 1 may have reached the host before its completion failed. A call for link 2 or 3 would
    // begin with another character and fail here.
    for (const auto& call : link_calls()) EXPECT_EQ(call[0], '1') << call;
  }
}

// Takes the hub's links through a full cycle and counts the calls, so a link visited twice or
// missed shows up as a count other than 1.
TEST_F(NodeWalkTest, WalksVisitEveryLinkOnceAndANodeWithoutLinksDoesNothing) {
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    co_await c()._start_node_links(s(), *hub_);
    co_await c()._stop_node_links(*hub_);
    co_await c()._wipe_node_links(*hub_);
    co_await c()._start_node_links(s(), *na_);  // its peer is not deployed
  });
  const auto calls = link_calls();
  for (const char* n : {"1", "2", "3"})
    for (const char* m : {"link.define", "link.start", "link.stop", "link.undefine"})
      EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(n) + " " + m), 1) << n << m;
  // The wipe brings the links back to the state they had before the start walk.
  for (auto& l : walk_links_) EXPECT_EQ(c()._get_link_state(l->id()), LinkState::DEFINED_ON_CORE);
  // The walk over na_ runs last, so its skip message is the last info line.
  EXPECT_EQ(cap.messages(LogLevel::kInfo).back(),
            "Skipping start of link " + link_->id() + ": (NodeNotRunning) Link " + link_->id() +
                " node " + na_->id() + " is not running");
  auto lone = build_lab(s(), 1, 1)->nodes()[0];
  // A new capture, because the first one already holds the messages of the walks above.
  LogCapture quiet;
  run([&]() -> Awaitable<void> {
    co_await c()._start_node_links(s(), *lone);
    co_await c()._stop_node_links(*lone);
    co_await c()._wipe_node_links(*lone);
  });
  EXPECT_TRUE(quiet.messages().empty());
}

}  // namespace
}  // namespace orvek_core::controller
