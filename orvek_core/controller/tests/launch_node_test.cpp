// Resource usage of a pool, admission into the requesting user's pool, the launch of a queued
// node on its host and the restore of a running one.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

using models::ResourcePool;

// Drives a controller through the life of a node and checks what it stores, logs and sends. The
// helpers build on one another: pool() and node_of() make rows in the session, place() gives a
// node its deployment, host and resources, and start() moves a placed node to STARTED through the
// transitions alone. Tests of the launch itself go through start_node(), which queues the request,
// and then _launch_node(), which takes it to the host. The events gathered in sent_ are shared
// state, so a test that checks several rounds has to clear them in between.
class LaunchNodeTest : public ControllerTest {
 protected:
  std::shared_ptr<ResourcePool> pool(db::Session& s, const std::string& label) {
    auto p = models::make<ResourcePool>();
    p->set_label(label);
    s.add(p);
    return p;
  }
  std::shared_ptr<models::Node> node_of(db::Session& s, models::Lab& lab, const char* definition,
                                        const std::string& label) {
    return ctl_->_create_node(s, lab, *nd_.get_definition(definition), Dict{{"label", label}});
  }
  // The deployment is dereferenced right after deploy(), so deploy() has to come first. A null
  // pool leaves the node outside any pool, and an empty optional leaves cpus or cpu_limit unset
  // instead of zero. The limit is a percentage of the given cpus.
  void place(models::Node& node, const std::shared_ptr<models::ComputeHost>& host,
             ResourcePool* p, std::optional<std::int64_t> cpus,
             std::optional<std::int64_t> cpu_limit, std::int64_t ram, std::int64_t disk) {
    deploy(node, host);
    auto* d = node.deployment();
    d->set_resource_pool(p);
    d->set_cpus(cpus);
    d->set_cpu_limit(cpu_limit);
    d->set_ram(ram);
    d->set_boot_disk_size(disk);
  }
  // Queues the node, then begins and completes STARTED, without calling start_node() or
  // _launch_node(). That lets a test of resource usage have running nodes with no launch request.
  void start(models::Node& node) {
    ctl_->_begin_node_transition(node, NodeState::QUEUED, true);
    ctl_->_begin_node_transition(node, NodeState::STARTED);
    ctl_->_complete_node_transition(node, NodeState::STARTED);
  }
  // Reads everything in sent_ since it was last cleared; events of other kinds give a null cast
  // and are skipped. An entry reads like "Failed to start: no room for the domain".
  std::vector<std::string> node_errors() {
    std::vector<std::string> out;
    for (const auto& e : sent_)
      if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get()))
        out.push_back(n->error + ": " + n->message);
    return out;
  }
};

TEST_F(LaunchNodeTest, ResourceUsageOfAPool) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto host = add_host(s, "h1");
  auto uplink = models::make<models::ExternalConnector>();
  uplink->set_device_name("bridge0");
  s.add(uplink);
  auto uplink2 = models::make<models::ExternalConnector>();
  uplink2->set_device_name("bridge1");
  s.add(uplink2);
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  // The connectors are configured with keys, not device names, so the usage has to resolve A to
  // bridge1 and B to bridge0. The mapping is crossed on purpose: the order of the keys differs
  // from the order of the bridges.
  c.update_lab_connector_mappings(s, *lab,
                                  Dict::array({Dict{{"key", "A"}, {"device_name", "bridge1"}},
                                               Dict{{"key", "B"}, {"device_name", "bridge0"}}}));
  auto p = pool(s, "pool");
  auto empty = pool(s, "empty");
  auto running = node_of(s, *lab, "linux_server", "running");
  auto unset = node_of(s, *lab, "linux_server", "unset");
  auto idle = node_of(s, *lab, "linux_server", "idle");
  auto ums = node_of(s, *lab, "unmanaged_switch", "ums");
  auto ec1 = node_of(s, *lab, "external_connector", "ec1");
  auto ec2 = node_of(s, *lab, "external_connector", "ec2");
  auto ec3 = node_of(s, *lab, "external_connector", "ec3");
  // Two connectors share key A, so bridge1 is reached twice but may be listed once. Going by the
  // nodes, bridge1 would also come first, while the expected list starts with bridge0.
  ec1->set_configuration("A");
  ec2->set_configuration("A");
  ec3->set_configuration("B");
  place(*running, host, p.get(), 2, 50, 1024, 8);
  place(*unset, host, p.get(), std::nullopt, std::nullopt, 512, 4);  // cpus unset: 0
  place(*idle, host, p.get(), 4, 100, 4096, 16);                     // not started: disk only
  place(*ums, host, p.get(), 1, 100, 64, 1);
  for (const auto& ec : {ec1, ec2, ec3}) place(*ec, host, p.get(), 1, 100, 64, 1);
  s.commit();
  // idle is the one placed node left out here, which separates what counts for a running node from
  // what counts for a deployed one.
  for (const auto& n : {running, unset, ums, ec1, ec2, ec3}) start(*n);

  auto usage = c.get_resource_usage(*p);
  EXPECT_EQ(usage.cpus, 100);  // 2 processors at 50 per cent, in hundredths
  // The 4096 of idle is missing because it never started, and the 64 of the switch and of each
  // connector is missing although they did start.
  EXPECT_EQ(usage.ram, 1024 + 512);
  // Disk is taken up by a deployment whether or not its node runs, so idle adds its 16 to make 28.
  // The switch and the connectors add nothing here either.
  EXPECT_EQ(usage.disk_space, 8 + 4 + 16);
  // Six nodes were started, but the switch and the three connectors do not use up a licence, which
  // leaves running and unset.
  EXPECT_EQ(usage.nodes, 2);
  EXPECT_EQ(usage.external_connectors, (std::vector<std::string>{"bridge0", "bridge1"}));
  EXPECT_EQ(usage.as_dict(), c.get_resource_usage(*p).as_dict());
  auto without = c.get_resource_usage(*p, false);
  EXPECT_TRUE(without.external_connectors.empty());
  EXPECT_EQ(without.cpus, 100);
  // A pool without deployments still reports all its keys, with zeros and an empty array.
  auto none = c.get_resource_usage(*empty);
  EXPECT_EQ(none.as_dict(), (Dict{{"id", empty->id()}, {"cpus", 0}, {"ram", 0}, {"disk_space", 0},
                                  {"nodes", 0}, {"external_connectors", Dict::array()}}));
}

TEST(ResourceUsageCheck, LimitsTable) {
  auto p = models::make<ResourcePool>();
  p->set_label("team");
  auto node = models::make<models::Node>();
  auto d = models::make<models::NodeDeployment>();
  // The node asks for 2 x 50 = 100 hundredths of a processor, 1024 MiB, 10 GB and one running
  // node. The table adds these to the usage of its row.
  d->set_cpus(2);
  d->set_cpu_limit(50);
  d->set_ram(1024);
  d->set_boot_disk_size(10);
  node->set_deployment(d);
  struct Case {
    const char* name;
    std::function<void(ResourcePool&)> limit;
    models::ResourceUsage usage;
    std::string refusal;  // empty: allowed
  };
  // A limit is inclusive. Two allowed cpus are 200 hundredths: a usage of 100 plus the node's 100
  // gives 200 and passes, while 101 gives 201 and is refused. The other rows go over by one in the
  // same way: 1025 + 1024 = 2049, 11 + 10 = 21 and 3 + 1 = 4.
  const Case cases[] = {
      {"no limits", [](ResourcePool&) {}, {.cpus = 1000000}, ""},
      {"cpus fit exactly", [](ResourcePool& r) { r.set_allowed_cpus(2); }, {.cpus = 100}, ""},
      {"cpus over", [](ResourcePool& r) { r.set_allowed_cpus(2); }, {.cpus = 101},
       "allows 200 CPU hundredths; starting node " + node->id() + " needs 201"},
      {"ram over", [](ResourcePool& r) { r.set_allowed_ram(2048); }, {.ram = 1025},
       "allows 2048 MiB of RAM; starting node " + node->id() + " needs 2049"},
      {"disk over", [](ResourcePool& r) { r.set_allowed_disk_space(20); }, {.disk_space = 11},
       "allows 20 GB of disk; starting node " + node->id() + " needs 21"},
      {"licenses used up", [](ResourcePool& r) { r.set_licenses(3); }, {.nodes = 3},
       "allows 3 running nodes; starting node " + node->id() + " needs 4"},
  };
  for (const Case& k : cases) {
    // A new pool for each row keeps the limit of one row from deciding the next.
    auto fresh = models::make<ResourcePool>();
    fresh->set_label("team");
    k.limit(*fresh);
    models::ResourceUsage usage = k.usage;
    usage.pool = fresh.get();
    try {
      // Refusal is an exception, so reaching the next line means the start was allowed. A row that
      // expects a refusal then fails there, and a row that expects none fails on the message in
      // the handler.
      usage.check_node_start(*node);
      EXPECT_EQ(k.refusal, "") << k.name;
    } catch (const common::ResourcePoolDenied& e) {
      EXPECT_EQ(e.message(), "Resource pool team " + k.refusal) << k.name;
    }
  }
  // A deployment already in the pool has its disk counted there.
  auto in_pool = models::make<ResourcePool>();
  in_pool->set_label("team");
  in_pool->set_allowed_disk_space(20);
  d->set_resource_pool(in_pool.get());
  // The pool is full at 20 of 20. Adding the node's 10 again would give 30 and refuse a start that
  // takes no new disk.
  models::ResourceUsage counted{.pool = in_pool.get(), .disk_space = 20};
  EXPECT_NO_THROW(counted.check_node_start(*node));
  p->set_bridges(std::vector<std::string>{"bridge0"});
  EXPECT_NO_THROW(models::check_allows_bridge(*p, "bridge0"));
  EXPECT_THROW(models::check_allows_bridge(*p, "bridge1"), common::ResourcePoolDenied);
}

TEST_F(LaunchNodeTest, LaunchCompletesAsTheRequestingUser) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto row = add_host(s, "h1");
  auto user = models::make<models::BuiltinUser>();
  user->set_username("alice");
  auto p = pool(s, "team");
  user->set_resource_pool(p.get());
  s.add(user);
  auto lab = build_lab(s, 2);
  s.commit();
  c.init_computes();
  auto host = fake(row->id());
  auto& simulated = *lab->nodes()[0];
  auto& plain = *lab->nodes()[1];
  // Both nodes are placed without a pool, so a pool found on the deployment afterwards was put
  // there by the start or launch.
  place(simulated, row, nullptr, 1, 100, 512, 2);
  simulated.deployment()->set_is_simulated(true);
  place(plain, row, nullptr, 1, 100, 512, 2);
  s.commit();
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    co_await c.start_node(s, lab->id(), simulated.id(), user->id());
    co_await c.start_node(s, lab->id(), plain.id(), std::nullopt);
    co_await c._launch_node(s, simulated);
    EXPECT_EQ(host->script().methods(),
              (std::vector<std::string>{"node.start", "reset_launch_offset"}));
    // Without this the second list would still hold the calls made for the simulated node, and the
    // missing reset_launch_offset would not show.
    host->script().clear_calls();
    co_await c._launch_node(s, plain);
    EXPECT_EQ(host->script().methods(), (std::vector<std::string>{"node.start"}));
  });
  EXPECT_EQ(c.get_node_state(simulated.id()), "STARTED");
  EXPECT_TRUE(c._launch_queue.empty());
  EXPECT_EQ(simulated.deployment()->resource_pool(), p.get());
  EXPECT_EQ(plain.deployment()->resource_pool(), nullptr);
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "User " + user->id() + " pool " + p->id() + " set to node " +
                                           simulated.id()));
  // The two spaces after "User" are what an empty user id leaves in the message.
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "User  pool unset; node " + plain.id() +
                                           " launch is unlimited"));
  // START_NODE names the user who asked for that start, and nothing after it keeps the user.
  std::vector<std::string> starts;
  for (const auto& e : sent_)
    if (auto* t = dynamic_cast<const TelemetryEvent*>(e.get()))
      if (t->category == TelemetryEventCategory::START_NODE)
        starts.push_back(t->data["user_id"].is_null() ? "-" : t->data["user_id"].get<std::string>());
  EXPECT_EQ(starts, (std::vector<std::string>{user->id(), "-"}));
  EXPECT_EQ(common::current_user_id(), std::nullopt);
}

// A node started before in its user's pool starts again in a pool with room for exactly it:
// its own pending start is not counted beside what the admission adds for it.
TEST_F(LaunchNodeTest, RestartInAPoolWithRoomForTheNodeAlone) {
  struct Limit {
    const char* name;
    std::function<void(ResourcePool&)> set;
  };
  // Each limit equals what the node needs: one licence, one cpu at 100 per cent, 512 MiB, 2 GB.
  // Counting the node twice would need 2 licences, 200 hundredths, 1024 MiB or 4 GB, and the start
  // would be refused.
  const Limit limits[] = {
      {"one licence", [](ResourcePool& r) { r.set_licenses(1); }},
      {"its processors", [](ResourcePool& r) { r.set_allowed_cpus(1); }},
      {"its memory", [](ResourcePool& r) { r.set_allowed_ram(512); }},
      {"its disk", [](ResourcePool& r) { r.set_allowed_disk_space(2); }},
  };
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto row = add_host(s, "h1");
  auto user = models::make<models::BuiltinUser>();
  user->set_username("alice");
  s.add(user);
  auto lab = build_lab(s, 1);
  s.commit();
  c.init_computes();
  auto& node = *lab->nodes()[0];
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.name);
    auto p = pool(s, limit.name);
    limit.set(*p);
    user->set_resource_pool(p.get());
    // Drops the deployment of the previous round, which belongs to that round's pool, before
    // place() makes one in the new pool.
    node.set_deployment(nullptr);
    place(node, row, p.get(), 1, 100, 512, 2);
    // The round before left the node STARTED, so it is forced back to STOPPED to make the next
    // start a restart.
    c._force_node_transition(node, NodeState::STOPPED);
    s.commit();
    run([&]() -> Awaitable<void> {
      co_await c.start_node(s, lab->id(), node.id(), user->id());
      co_await c._launch_node(s, node);
    });
    EXPECT_EQ(node_errors(), std::vector<std::string>{});
    EXPECT_EQ(c.get_node_state(node.id()), "STARTED");
    sent_.clear();
  }
}

TEST_F(LaunchNodeTest, FailedStartsAndHostsOutOfSync) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto row = add_host(s, "h1");
  auto lab = build_lab(s, 1);
  s.commit();
  c.init_computes();
  auto host = fake(row->id());
  auto& node = *lab->nodes()[0];
  place(node, row, nullptr, 1, 100, 512, 2);
  s.commit();
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });

  host->synced = false;
  // A host out of sync is not a failed start: the exception reaches the caller, no error event is
  // sent, and the node stays QUEUED with no transition pending, so the same request can be
  // launched later.
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c._launch_node(s, node); }),
               common::ComputeNotSynced);
  EXPECT_EQ(c.get_node_state(node.id()), "QUEUED");
  EXPECT_FALSE(c._is_node_pending(node.id()));
  EXPECT_TRUE(node_errors().empty());

  host->synced = true;
  host->script().push_error("node.start", common::LLDError("no room for the domain"));
  LogCapture cap;
  // An error from the host itself, unlike the missing sync above, does not leave _launch_node();
  // it becomes an event and a warning.
  run([&]() -> Awaitable<void> { co_await c._launch_node(s, node); });
  EXPECT_EQ(node_errors(), (std::vector<std::string>{"Failed to start: no room for the domain"}));
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Unable to start node " + node.id() +
                                              ": no room for the domain"));
  // Back before the queue: undefined on its host, out of the queue, and that is stored.
  EXPECT_EQ(c.get_node_state(node.id()), "DEFINED_ON_CORE");
  EXPECT_FALSE(c._launch_queue.contains(node.id()));
  EXPECT_FALSE(s.has_changes());
}

TEST_F(LaunchNodeTest, StopDuringTheHostsStartOwnsTheNode) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto row = add_host(s, "h1");
  auto lab = build_lab(s, 1);
  s.commit();
  c.init_computes();
  auto host = fake(row->id());
  auto& node = *lab->nodes()[0];
  place(node, row, nullptr, 1, 100, 512, 2);
  s.commit();
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    co_await c.start_node(s, lab->id(), node.id(), "u1");
    // Marks this request, so that a duration of 0 at the end proves the second start made a new
    // one instead of reviving this one.
    c._launch_queue.find(node.id())->duration = 7;
    auto& gate = host->script().gate("node.start");
    auto ex = co_await asio::this_coro::executor;
    // The launch is spawned, not awaited, because it will hang at the gate until this coroutine
    // opens it. The handler checks that it ends without an exception.
    asio::co_spawn(ex, c._launch_node(s, node), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // Stopping earlier would only catch a queued node; waiting here puts the stop in the middle of
    // the host's start.
    co_await gate.wait_arrived();
    // The user's stop takes over: the pending start is dropped and so is its request.
    co_await c._stop_node(node);
    EXPECT_FALSE(c._launch_queue.contains(node.id()));
    gate.open();
    // Gives the spawned launch turns to resume after the gate and notice the stop before run()
    // returns and the log is checked.
    co_await common::testing::yield_loop(5);
  });
  EXPECT_TRUE(cap.has(LogLevel::kInfo,
                      "Node " + node.id() + " is no longer starting; leaving it to the stop"));
  // The host's start succeeds late, and that must not turn the stopped node into a started one.
  EXPECT_EQ(c.get_node_state(node.id()), "STOPPED");
  EXPECT_TRUE(node_errors().empty());
  // A start before the next pass is a new request, of the user who made it.
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u2"); });
  const LaunchRequest* request = c._launch_queue.find(node.id());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->user_id, "u2");
  EXPECT_EQ(request->duration, 0);
}

TEST_F(LaunchNodeTest, RestoreLogsAHostRefusal) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto row = add_host(s, "h1");
  auto lab = build_lab(s, 1);
  s.commit();
  c.init_computes();
  auto host = fake(row->id());
  auto& node = *lab->nodes()[0];
  deploy(node, row);
  host->synced = false;  // the restore does not need the host in sync
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c._restore_node(node); });
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Restored node " + node.id()));
  // Forgets the first restore's success line, which would otherwise make the check for its absence
  // below fail.
  cap.clear();
  host->script().push_error("node.restore", common::LLDError("domain gone"));
  run([&]() -> Awaitable<void> { co_await c._restore_node(node); });
  EXPECT_TRUE(cap.has(LogLevel::kError, "Unable to restore node " + node.id() + ": domain gone"));
  EXPECT_FALSE(cap.has(LogLevel::kDebug, "Restored node " + node.id()));
  // Both restores reached the host, although it was out of sync throughout and refused the second.
  EXPECT_EQ(host->script().calls_of("node.restore").size(), 2U);
}

}  // namespace
}  // namespace orvek_core::controller
