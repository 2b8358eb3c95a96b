// Reconciliation with a compute host: what each reported node state does to a node, the
// removal of a node the host lost, the order and refusals of the sync itself, and the forced
// disconnection of hosts.
#include <gtest/gtest.h>

#include <algorithm>

#include "orvek_core/controller/tests/sync_fixture.h"

namespace orvek_core::controller {
namespace {

TEST_F(SyncTest, ReportedStateDecidesEachNode) {
  make_hosts();
  struct Row {
    const char* name;
    std::optional<NodeState> reported;  // none: the host does not hold the node
    NodeState before;
    NodeState after;
    bool missing;
    std::vector<std::string> host_calls;
  };
  const std::vector<std::string> removal = {"node.undefine"};
  const Row rows[] = {
      {"booted", NodeState::BOOTED, NodeState::STOPPED, NodeState::BOOTED, false,
       {"node.restore", "get_interface_states"}},
      {"stopped", NodeState::STOPPED, NodeState::BOOTED, NodeState::STOPPED, false,
       {"get_interface_states"}},
      {"absent", std::nullopt, NodeState::BOOTED, NodeState::DEFINED_ON_CORE, true, removal},
      {"started", NodeState::STARTED, NodeState::BOOTED, NodeState::DEFINED_ON_CORE, true, removal},
      {"queued", NodeState::QUEUED, NodeState::STOPPED, NodeState::DEFINED_ON_CORE, true, removal},
      {"disconnected", NodeState::DISCONNECTED, NodeState::DISCONNECTED, NodeState::DEFINED_ON_CORE,
       true, removal},
      {"defined on core", NodeState::DEFINED_ON_CORE, NodeState::BOOTED, NodeState::DEFINED_ON_CORE,
       true, removal},
  };
  auto lab = build_lab(s(), static_cast<int>(std::size(rows)));
  std::map<std::string, NodeState> states;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto& node = *lab->nodes()[i];
    define_like(node, worker_);
    put_in_state(node, rows[i].before);
    if (rows[i].reported) states[node.id()] = *rows[i].reported;
    worker()->consistency.orphaned_vms.insert(node.id());
  }
  s().commit();
  report(*worker(), states);
  LogCapture cap;
  ASSERT_EQ(sync_worker(), "");
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto& node = *lab->nodes()[i];
    EXPECT_EQ(ctl_->_get_node_state(node.id()), rows[i].after);
    EXPECT_EQ(worker()->consistency.missing_nodes.contains(node.id()), rows[i].missing);
    // A node the host holds is claimed, and a removed one's domain is gone: neither is left
    // for the orphan step, which would undefine the removed one a second time.
    EXPECT_FALSE(worker()->consistency.orphaned_vms.contains(node.id()));
    EXPECT_EQ(node.deployment() == nullptr, rows[i].missing);
    EXPECT_EQ(node_calls(*worker(), node.id()), rows[i].host_calls);
    const std::string name =
        std::string(common::state_name(rows[i].reported.value_or(NodeState::DEFINED_ON_CORE)));
    EXPECT_TRUE(cap.has(LogLevel::kDebug, "Node " + node.id() + " libvirt state: " + name));
    EXPECT_EQ(cap.has(LogLevel::kError, "Consistency check failed for " + node.id() + " in " + name),
              rows[i].missing);
  }
  // Removed nodes gave their identifiers back: a restart rebuilds nothing for them, and the
  // driver's commit made their dropped deployments durable.
  std::vector<std::string> ids;
  for (const auto& n : lab->nodes()) ids.push_back(n->id());
  lab.reset();
  restart();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto node = lab_utils::get_node(s(), ids[i]);
    EXPECT_EQ(node->deployment() == nullptr, rows[i].missing);
  }
}

TEST_F(SyncTest, UnmanagedSwitchIsKeyedByItsShortKeyAndCountedByItsId) {
  make_hosts();
  auto lab = ctl_->create_lab(s(), Dict{{"title", "lab"}});
  auto present = ctl_->_create_node(s(), *lab, *nd_.get_definition("unmanaged_switch"),
                                    Dict{{"label", "switch-a"}});
  auto lost = ctl_->_create_node(s(), *lab, *nd_.get_definition("unmanaged_switch"),
                                 Dict{{"label", "switch-b"}});
  for (auto* n : {present.get(), lost.get()}) {
    deploy(*n, worker_);
    put_in_state(*n, NodeState::BOOTED);
  }
  s().commit();
  const std::string present_key = orvek_drivers::short_bridge_id(present->id());
  const std::string lost_key = orvek_drivers::short_bridge_id(lost->id());
  ASSERT_NE(present_key, present->id());
  worker()->consistency.orphaned_vms = {present_key, lost_key};
  // Reported under the node id, the lost switch is not found: only the short key counts.
  report(*worker(), {{present_key, NodeState::BOOTED}, {lost->id(), NodeState::BOOTED}});
  LogCapture cap;
  ASSERT_EQ(sync_worker(), "");
  EXPECT_EQ(ctl_->_get_node_state(present->id()), NodeState::BOOTED);
  EXPECT_EQ(ctl_->_get_node_state(lost->id()), NodeState::DEFINED_ON_CORE);
  EXPECT_EQ(worker()->consistency.missing_nodes, std::set<std::string>{lost->id()});
  // Both keys leave the set under the short key: one claimed, the other's domain undefined.
  EXPECT_TRUE(worker()->consistency.orphaned_vms.empty());
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Node " + present->id() + " libvirt state: BOOTED"));
  EXPECT_TRUE(cap.has(LogLevel::kError,
                      "Consistency check failed for " + lost->id() + " in DEFINED_ON_CORE"));
}

TEST_F(SyncTest, HostFailuresDuringTheNodeStep) {
  make_hosts();
  auto lab = build_lab(s(), 2);
  auto& booted = *lab->nodes()[0];
  auto& lost = *lab->nodes()[1];
  for (auto* n : {&booted, &lost}) {
    define_like(*n, worker_, "KVM", true);
    put_in_state(*n, NodeState::BOOTED);
  }
  s().commit();
  const auto uuid = *lost.libvirt_uuid();
  report(*worker(), {{booted.id(), NodeState::BOOTED}});
  worker()->script().push_error("node.restore", common::LLDError("restore refused"));
  worker()->script().push_error("node.undefine", common::LLDError("undefine refused"));
  LogCapture cap;
  ASSERT_EQ(sync_worker(), "");
  // A node the host runs stays BOOTED even when re-attaching it failed.
  EXPECT_EQ(ctl_->_get_node_state(booted.id()), NodeState::BOOTED);
  ASSERT_NE(booted.deployment(), nullptr);
  // The host reported the other node gone: its refused undefine is logged once, and its
  // deployment and identifiers are freed anyway (else a wipe would refuse the node for good).
  EXPECT_TRUE(cap.has(LogLevel::kError, "Unable to undefine node " + lost.id() +
                                            ": (LLDError: undefine refused)"));
  EXPECT_EQ(ctl_->_get_node_state(lost.id()), NodeState::DEFINED_ON_CORE);
  EXPECT_EQ(lost.deployment(), nullptr);
  EXPECT_FALSE(ctl_->_unique_id.has_libvirt_uuid(uuid));
}

TEST_F(SyncTest, WipingAStrayDomain) {
  make_hosts();
  auto lab = build_lab(s(), 2);
  auto& elsewhere = *lab->nodes()[0];  // deployed on the worker, stray on the connector host
  auto& stubborn = *lab->nodes()[1];
  for (auto* n : {&elsewhere, &stubborn}) {
    define_like(*n, worker_);
    put_in_state(*n, NodeState::BOOTED);
  }
  s().commit();
  bool wiped = false;
  run([&]() -> Awaitable<void> {
    wiped = co_await ctl_->_wipe_missing_node(elsewhere, connector(), true);
  });
  EXPECT_TRUE(wiped);
  // Only the domain on the given host: the node keeps its state, deployment and services.
  EXPECT_EQ(node_calls(*connector(), elsewhere.id()),
            (std::vector<std::string>{"node.stop", "node.undefine"}));
  EXPECT_TRUE(node_calls(*worker(), elsewhere.id()).empty());
  EXPECT_NE(elsewhere.deployment(), nullptr);
  EXPECT_EQ(ctl_->_get_node_state(elsewhere.id()), NodeState::BOOTED);

  connector()->script().push_error("node.stop", common::LLDError("stop refused"));
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    wiped = co_await ctl_->_wipe_missing_node(stubborn, connector(), true);
  });
  EXPECT_FALSE(wiped);
  EXPECT_EQ(node_calls(*connector(), stubborn.id()), std::vector<std::string>{"node.stop"});
  EXPECT_EQ(cap.messages(LogLevel::kError),
            std::vector<std::string>{"Unable to undefine node " + stubborn.id() +
                                     ": (LLDError: stop refused)"});
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Removing data for node " + stubborn.id() +
                                              " that is missing/orphaned on compute host " +
                                              connector_->id() + ", stop True"));
}

TEST_F(SyncTest, LinksComeBackExactlyWhereBothEndsRun) {
  make_hosts();
  auto lab = build_lab(s(), 3, 2);
  auto& hub = *lab->nodes()[0];
  auto& running = *lab->nodes()[1];
  auto& held = *lab->nodes()[2];
  for (auto* n : {&hub, &running, &held}) {
    define_like(*n, worker_);
    put_in_state(*n, NodeState::BOOTED);
  }
  auto up = ctl_->_create_link(s(), *lab, *hub.interfaces()[0], *running.interfaces()[0]);
  auto down = ctl_->_create_link(s(), *lab, *hub.interfaces()[1], *held.interfaces()[0]);
  ctl_->_set_link_capture_key(*up, "0b7e5a52-93d4-4a51-9a43-1f0c4e6f7a01");
  ctl_->_set_link_capture_key(*down, "0b7e5a52-93d4-4a51-9a43-1f0c4e6f7a02");
  for (auto* l : {up.get(), down.get()}) ctl_->_force_link_transition(*l, LinkState::STARTED);
  s().commit();
  auto deletes = [](const tests::support::FakeHttpServer& srv, const models::Link& link) {
    std::size_t n = 0;
    for (const auto& r : srv.requests())
      n += r.method == "DELETE" && r.path.ends_with(*link.link_capture_key());
    return n;
  };

  tests::support::FakeHttpServer pktsplit({.host = "::1"});
  pktsplit.On("DELETE", "/api/internal/pcap/{key}", {.status = 200});
  pktsplit.Start();
  ctl_->_pktsplit_url = pktsplit.url();
  const std::map<std::string, NodeState> report_states = {
      {hub.id(), NodeState::BOOTED}, {running.id(), NodeState::BOOTED},
      {held.id(), NodeState::STOPPED}};
  report(*worker(), report_states);
  ASSERT_EQ(sync_worker(), "");
  // Each link once, though both its ends lie on the host: one capture delete each (the link
  // to the held node had one more when the node step stopped that node's links).
  EXPECT_EQ(deletes(pktsplit, *up), 1u);
  EXPECT_EQ(deletes(pktsplit, *down), 2u);
  EXPECT_EQ(worker()->script().calls_of("link.undefine").size(), 2u);
  EXPECT_EQ(ctl_->_get_link_state(up->id()), LinkState::STARTED);
  EXPECT_EQ(ctl_->_get_link_state(down->id()), LinkState::DEFINED_ON_CORE);
  pktsplit.Stop();

  // A capture service that never answers costs one time-out per sync, not one per link.
  tests::support::FakeHttpServer silent({.host = "::1"});
  silent.On("DELETE", "/api/internal/pcap/{key}", {.status = 200, .delay = std::chrono::seconds(30)});
  silent.Start();
  ctl_->_pktsplit_url = silent.url();
  ctl_->_pktsplit_timeout = std::chrono::milliseconds(300);
  report(*worker(), report_states);
  for (InterfaceState state : {InterfaceState::STARTED, InterfaceState::STARTED, InterfaceState::STOPPED})
    interface_report(*worker(), {state, state});
  worker()->script().clear_calls();
  LogCapture cap;
  ASSERT_EQ(sync_worker(), "");
  EXPECT_EQ(deletes(silent, *up) + deletes(silent, *down), 1u);
  const auto errors = cap.messages(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Unable to stop link capture for " + up->id() + ": (ApiRequestError)", 0),
            0u);
  const auto warnings = cap.messages(LogLevel::kWarning);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& m) {
                            return m.starts_with("Capture service unreachable");
                          }),
            1);
  // The host-side capture stops still ran for both links.
  EXPECT_EQ(worker()->script().calls_of("stop_link_capture").size(), 2u);
  EXPECT_EQ(ctl_->_get_link_state(up->id()), LinkState::STARTED);
  silent.Stop();
}

TEST_F(SyncTest, EachLinkIsTornDownOnBothHostsAndOfferedToTheStart) {
  make_hosts();
  enum class Host { worker, connector, none };
  struct Row {
    const char* name;
    Host b_host;           // a always runs on the worker
    NodeState b_state;
    bool connector_up;     // the connector host is connected
    const char* fault;     // a worker link call that fails once, or ""
    LinkState after;
    std::vector<std::string> worker_calls;
    std::vector<std::string> connector_calls;
    std::pair<LogLevel, std::string> line;  // "{link}" stands for the link id
  };
  const std::vector<std::string> down = {"link.stop", "link.undefine"};
  const std::vector<std::string> again = {"link.stop", "link.undefine", "link.define", "link.start"};
  const Row rows[] = {
      {"both ends run", Host::worker, NodeState::BOOTED, true, "", LinkState::STARTED, again, {}, {}},
      {"across two hosts", Host::connector, NodeState::BOOTED, true, "", LinkState::STARTED, again, again, {}},
      {"far host not connected", Host::connector, NodeState::BOOTED, false, "", LinkState::DEFINED_ON_CORE,
       down, {}, {LogLevel::kWarning, "Link {link} cannot be handled on disconnected compute host "}},
      {"far end held stopped", Host::worker, NodeState::STOPPED, true, "", LinkState::DEFINED_ON_CORE, down,
       {}, {}},
      {"far end not deployed", Host::none, NodeState::DEFINED_ON_CORE, true, "", LinkState::DEFINED_ON_CORE,
       down, {}, {}},
      // A failed undefine is logged and the link is still offered to the start.
      {"undefine fails", Host::worker, NodeState::BOOTED, true, "link.undefine", LinkState::STARTED, again, {},
       {LogLevel::kError, "Unable to wipe link {link} on compute host "}},
      {"start fails", Host::worker, NodeState::BOOTED, true, "link.start", LinkState::DEFINED_ON_CORE,
       {"link.stop", "link.undefine", "link.define", "link.start", "link.undefine"}, {},
       {LogLevel::kError, "Unable to start link {link} on compute host "}},
  };
  auto lab = build_lab(s(), static_cast<int>(2 * std::size(rows)));
  std::vector<std::shared_ptr<models::Link>> links;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto& a = *lab->nodes()[2 * i];
    auto& b = *lab->nodes()[2 * i + 1];
    define_like(a, worker_);
    put_in_state(a, NodeState::BOOTED);
    if (rows[i].b_host != Host::none) {
      define_like(b, rows[i].b_host == Host::worker ? worker_ : connector_);
      put_in_state(b, rows[i].b_state);
    }
    links.push_back(ctl_->_create_link(s(), *lab, *a.interfaces()[0], *b.interfaces()[0]));
    // A running link has its capture key.
    ctl_->_set_link_capture_key(*links.back(), "0b7e5a52-93d4-4a51-9a43-1f0c4e6f7b0" + std::to_string(i));
    ctl_->_force_link_transition(*links.back(), LinkState::STARTED);
  }
  s().commit();
  tests::support::FakeHttpServer pktsplit({.host = "::1"});
  pktsplit.On("DELETE", "/api/internal/pcap/{key}", {.status = 200});
  pktsplit.Start();
  ctl_->_pktsplit_url = pktsplit.url();
  auto link_calls = [](FakeLldAccessor& host, const std::string& link_id) {
    std::vector<std::string> out;
    for (const auto& call : host.script().calls())
      if (call.method.starts_with("link.") && call.args.value("link_id", std::string()) == link_id)
        out.push_back(call.method);
    return out;
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Row& r = rows[i];
    models::Link& link = *links[i];
    connector()->connected = r.connector_up;
    if (*r.fault) worker()->script().push_error(r.fault, common::LLDError("refused"));
    LogCapture cap;
    std::string raised;
    run([&]() -> Awaitable<void> {
      CoreController::LinkSyncRun sync_run;
      try {
        co_await ctl_->_set_link_consistency_state(s(), link, sync_run);
      } catch (const common::Error& e) {
        raised = e.name();
      }
    });
    connector()->connected = true;
    EXPECT_EQ(raised, "");
    EXPECT_EQ(ctl_->_get_link_state(link.id()), r.after);
    EXPECT_EQ(link_calls(*worker(), link.id()), r.worker_calls);
    EXPECT_EQ(link_calls(*connector(), link.id()), r.connector_calls);
    if (!r.line.second.empty()) {
      std::string prefix = r.line.second;
      if (auto at = prefix.find("{link}"); at != std::string::npos) prefix.replace(at, 6, link.id());
      const auto lines = cap.messages(r.line.first);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& m) { return m.starts_with(prefix); }),
                1)
          << ::testing::PrintToString(lines);
    } else {
      EXPECT_TRUE(cap.messages(LogLevel::kError).empty()) << ::testing::PrintToString(cap.messages(LogLevel::kError));
    }
  }
  pktsplit.Stop();
}

TEST_F(SyncTest, CommitsChangesUnlessAStepFails) {
  make_hosts();
  auto lab = build_lab(s(), 3);
  auto& a = *lab->nodes()[0];
  auto& b = *lab->nodes()[1];
  auto& lost = *lab->nodes()[2];
  for (auto* n : {&a, &b, &lost}) {
    define_like(*n, worker_);
    put_in_state(*n, NodeState::BOOTED);
  }
  auto link = ctl_->_create_link(s(), *lab, *a.interfaces()[0], *b.interfaces()[0]);
  s().commit();
  const std::string link_id = link->id(), lost_id = lost.id();
  ASSERT_FALSE(link->link_capture_key().has_value());
  const std::map<std::string, NodeState> states = {{a.id(), NodeState::BOOTED},
                                                   {b.id(), NodeState::BOOTED}};

  // A link step that fails reaches the caller: nothing of the session is kept and the
  // console sync does not run.
  auto handler = ctl_->_take_state_handler(link_id);
  report(*worker(), states);
  EXPECT_EQ(sync_worker().rfind("LinkNotFound", 0), 0u);
  EXPECT_TRUE(worker()->script().calls_of("sync").empty());
  ctl_->_state_handlers[link_id] = std::move(handler);
  {
    auto check = ctl_->db_session_cls()();
    EXPECT_NE(lab_utils::get_node(check, lost_id)->deployment(), nullptr);
  }

  // The restarted link took a capture key without a commit of its own, in a sync that found
  // nothing missing: the sync keeps it.
  auto all_held = states;
  all_held[lost_id] = NodeState::BOOTED;
  worker()->consistency = {};
  report(*worker(), all_held);
  ASSERT_EQ(sync_worker(), "");
  ASSERT_EQ(ctl_->_get_link_state(link_id), LinkState::STARTED);
  const auto key = link->link_capture_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(worker()->consistency.missing_nodes.empty());
  EXPECT_EQ(worker()->script().calls_of("sync").size(), 1u);
  lab.reset();
  link.reset();
  restart();
  EXPECT_EQ(lab_utils::get_link(s(), link_id)->link_capture_key(), key);
  EXPECT_NE(lab_utils::get_node(s(), lost_id)->deployment(), nullptr);
}

TEST_F(SyncTest, DriverRefusalsAndStepOrder) {
  make_hosts();
  // Unknown host: refused before anything.
  EXPECT_EQ(sync_host("no-such-host").rfind("ComputeNotFound", 0), 0u);

  // A host that may not be synced: refused with its id, no host call.
  worker()->readiness_value = {false, "not yet"};
  EXPECT_EQ(sync_worker(), "ComputeNotReady " + worker_->id());
  EXPECT_TRUE(worker()->script().calls().empty());
  worker()->readiness_value = {true, std::nullopt};

  // An empty host still runs through to its console sync.
  LogCapture cap;
  ASSERT_EQ(sync_worker(), "");
  EXPECT_EQ(worker()->script().methods(), (std::vector<std::string>{"reset_compute", "sync"}));
  EXPECT_EQ(driver_lines(cap, worker_->id()),
            (std::vector<std::string>{"Starting sync", "Starting fabric sync", "Starting node sync",
                                      "Starting orphan sync", "Starting link sync",
                                      "Starting console sync", "Completed sync"}));
}

TEST_F(SyncTest, OneSyncOrDisconnectionPerHostAtATime) {
  make_hosts();
  auto lab = build_lab(s(), 1);
  auto& node = *lab->nodes()[0];
  define_like(node, worker_);
  put_in_state(node, NodeState::BOOTED);
  s().commit();
  report(*worker(), {{node.id(), NodeState::BOOTED}});
  auto& gate = worker()->script().gate("reset_compute");
  std::string first, second, disconnect, other_host;
  const std::set<std::string> worker_only = {worker_->id()};
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      co_await ctl_->enforce_state_consistency(worker_->id());
      first = "done";
    }, pkg::kit::LogFailure("first sync"));
    co_await gate.wait_arrived(1);
    try {
      co_await ctl_->enforce_state_consistency(worker_->id());
    } catch (const common::ComputeNotReady& e) {
      second = e.compute_id().value_or("");
    }
    try {
      co_await ctl_->disconnect_nodes(worker_only);
    } catch (const common::ComputeNotReady& e) {
      disconnect = e.compute_id().value_or("");
    }
    // Another host is not held up by it.
    co_await ctl_->enforce_state_consistency(connector_->id());
    other_host = "done";
    gate.open();
    co_await common::testing::yield_loop(20);
  });
  EXPECT_EQ(second, worker_->id());
  EXPECT_EQ(disconnect, worker_->id());
  EXPECT_EQ(other_host, "done");
  EXPECT_EQ(first, "done");
  // The refused disconnection touched nothing.
  EXPECT_EQ(ctl_->_get_node_state(node.id()), NodeState::BOOTED);
  EXPECT_EQ(worker()->script().calls_of("reset_compute").size(), 1u);
  EXPECT_EQ(cap.messages(LogLevel::kWarning).size(), 2u);
  // Once the first has ended, the host can be synced again.
  EXPECT_EQ(sync_worker(), "");
}

TEST_F(SyncTest, LinkRemovedWhileTheSyncWaitsIsSkipped) {
  make_hosts();
  auto lab = build_lab(s(), 3);
  auto& a = *lab->nodes()[0];
  auto& b = *lab->nodes()[1];
  auto& c = *lab->nodes()[2];
  // Jev domains ask the host for no interface states: only the last node's step waits.
  define_like(a, worker_, "JEV");
  define_like(b, worker_, "JEV");
  define_like(c, worker_);
  for (models::Node* node : {&a, &b, &c}) put_in_state(*node, NodeState::BOOTED);
  auto doomed = ctl_->_create_link(s(), *lab, *a.interfaces()[0], *b.interfaces()[0]);
  const std::string doomed_id = doomed->id();
  ctl_->_force_link_transition(*doomed, LinkState::STARTED);
  doomed.reset();  // only the graph holds it now
  s().commit();
  report(*worker(), {{a.id(), NodeState::BOOTED}, {b.id(), NodeState::BOOTED}, {c.id(), NodeState::BOOTED}});
  interface_report(*worker(), {InterfaceState::STARTED});
  // The first nodes' steps have gathered the link when the sync waits on the last one.
  auto& gate = worker()->script().gate("get_interface_states");
  std::string synced;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      co_await ctl_->enforce_state_consistency(worker_->id());
      synced = "done";
    }, pkg::kit::LogFailure("sync"));
    co_await gate.wait_arrived(1);
    {
      db::Session other = ctl_->db_session_cls()();
      co_await ctl_->remove_link(other, doomed_id, lab->id());
      other.commit();
    }
    gate.open();
    co_await common::testing::yield_loop(20);
  });
  EXPECT_EQ(synced, "done");
  std::vector<std::string> after_removal;
  bool removed = false;
  for (const auto& call : worker()->script().calls()) {
    if (call.method == "link.undefine") removed = true;
    else if (removed && call.method.starts_with("link.")) after_removal.push_back(call.method);
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(after_removal, std::vector<std::string>{}) << "the removed link was taken up again";
  EXPECT_TRUE(s().all<models::Link>().empty());
}

// A request's session used while the sync waits on the host does not take the sync's wipe of a
// lost node: the wipe is stored by the sync, and the request's rollback leaves it in place.
TEST_F(SyncTest, WipeOfALostNodeStaysWithTheSyncsSession) {
  make_hosts();
  ctl_->_unique_id.set_mock_mac_addresses(true);
  auto lab = build_lab(s(), 1);
  auto& node = *lab->nodes()[0];
  define_like(node, worker_);
  put_in_state(node, NodeState::STOPPED);
  s().commit();
  const std::string node_id = node.id();
  const MacAddress mac = *node.deployment()->network_devices()[0]->mac_address();
  report(*worker(), {});
  auto& gate = worker()->script().gate("node.undefine");
  std::string synced;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      co_await ctl_->enforce_state_consistency(worker_->id());
      synced = "done";
    }, pkg::kit::LogFailure("sync"));
    co_await gate.wait_arrived(1);
    db::Session request = ctl_->db_session_cls()();
    (void)request.all<models::Lab>();  // the request's session is the current one now
    gate.open();
    co_await common::testing::yield_loop(20);
    request.rollback();
  });
  ASSERT_EQ(synced, "done");
  EXPECT_FALSE(ctl_->_unique_id.has_mac_address(mac));
  restart();
  EXPECT_EQ(lab_utils::get_node(s(), node_id)->deployment(), nullptr);
  EXPECT_FALSE(ctl_->_unique_id.has_mac_address(mac));
}

TEST_F(SyncTest, ConnectedHostsAreReconciledOncePerConnection) {
  make_hosts();
  auto lab = build_lab(s(), 1);
  auto& node = *lab->nodes()[0];
  define_like(node, worker_);
  s().commit();
  restart();  // the deployed node reads DISCONNECTED until its host is reconciled
  ctl_->init_computes();
  auto& n = *lab_utils::get_node(s(), node.id());
  ASSERT_EQ(ctl_->_get_node_state(n.id()), NodeState::DISCONNECTED);
  auto resets = [&](FakeLldAccessor& host) { return host.script().calls_of("reset_compute").size(); };
  auto pass = [&] { run([&]() -> Awaitable<void> { co_await ctl_->sync_connected_computes(); }); };
  worker()->script().push_error("reset_compute", common::LLDError("host busy"));
  report(*worker(), {{n.id(), NodeState::STOPPED}});
  connector()->connected = false;
  LogCapture cap;
  // The first pass fails on the worker: logged, and tried again at the next pass.
  pass();
  EXPECT_EQ(resets(*worker()), 1u);
  EXPECT_EQ(resets(*connector()), 0u);
  EXPECT_TRUE(logged_prefix(cap, LogLevel::kError, "Unable to reconcile compute host " + worker_->id()));
  EXPECT_EQ(ctl_->_get_node_state(n.id()), NodeState::DISCONNECTED);
  pass();
  EXPECT_EQ(resets(*worker()), 2u);
  EXPECT_EQ(ctl_->_get_node_state(n.id()), NodeState::STOPPED);
  // Reconciled: later passes leave the host alone while it stays connected.
  pass();
  EXPECT_EQ(resets(*worker()), 2u);
  // Seen disconnected, then back: reconciled again; the connector once it connects.
  worker()->connected = false;
  pass();
  worker()->connected = true;
  connector()->connected = true;
  report(*worker(), {{n.id(), NodeState::STOPPED}});
  pass();
  EXPECT_EQ(resets(*worker()), 3u);
  EXPECT_EQ(resets(*connector()), 1u);
}

TEST_F(SyncTest, DisconnectingHostsUpdatesEachLabOnce) {
  make_hosts();
  auto shared = build_lab(s(), 2);
  auto alone = build_lab(s(), 1);
  auto third = add_host(s(), "h3");
  s().commit();
  ctl_->init_computes();
  define_like(*shared->nodes()[0], worker_);
  define_like(*shared->nodes()[1], connector_);
  define_like(*alone->nodes()[0], third);
  for (auto* lab : {shared.get(), alone.get()})
    for (auto& n : lab->nodes()) put_in_state(*n, NodeState::BOOTED);
  s().commit();
  const auto before_shared = events(shared->id()).size();
  const std::set<std::string> none, both = {worker_->id(), connector_->id()};
  run([&]() -> Awaitable<void> { co_await ctl_->disconnect_nodes(none); });
  EXPECT_EQ(events(shared->id()).size(), before_shared);

  run([&]() -> Awaitable<void> {
    co_await ctl_->disconnect_nodes(both);
  });
  for (auto& n : shared->nodes())
    EXPECT_EQ(ctl_->_get_node_state(n->id()), NodeState::DISCONNECTED);
  EXPECT_EQ(ctl_->_get_node_state(alone->nodes()[0]->id()), NodeState::BOOTED);
  // Forcing the nodes does not touch their lab; the final pass stores its change once.
  const auto after = events(shared->id());
  const std::vector<std::string> stored(after.begin() + before_shared, after.end());
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "STATE_CHANGED LAB STOPPED"), 1);
  EXPECT_EQ(stored.back(), "STATE_CHANGED LAB STOPPED");
  const auto alone_events = events(alone->id());
  EXPECT_EQ(std::count(alone_events.begin(), alone_events.end(), "STATE_CHANGED LAB STOPPED"), 0);
  EXPECT_TRUE(telemetry_.empty());
}

}  // namespace
}  // namespace orvek_core::controller
