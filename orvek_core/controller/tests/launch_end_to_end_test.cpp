// Launches from start request to STARTED over two simulated compute hosts registered as the
// mock hosts are, with the real image tool behind the disk size check, a restart from the
// database file in between, and a node that never finds room.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "orvek_core/common/settings.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/db/sqlite.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

namespace orvek_core::controller {
namespace {

using orvek_drivers::testing::SimulatedComputeHost;

// Host i of the mock hosts: fixed id and link-local address, host 1 the connector.
std::shared_ptr<models::ComputeHost> mock_host_row(int i) {
  // Thirty-six characters of id text plus the terminator. The last group is i as twelve
  // hexadecimal digits, so host 1 ends in 000000000001 and host 2 in 000000000002; tests can
  // therefore store hosts with stable ids.
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-a000-%012x", static_cast<unsigned>(i));
  auto host = models::make_with_id<models::ComputeHost>(std::string(id));
  host->set_hostname("mock-compute-" + std::to_string(i));
  host->set_server_address("fe80::" + std::to_string(i));
  host->set_is_connector(i == 1);
  host->set_is_simulator(true);
  // The factory in start_controller copies this state to the simulated host, so the row decides
  // whether the host begins as ready.
  host->set_admission_state(models::ComputeState::READY);
  return host;
}

// Fixture for launches against a real database file. A test stores its host rows first and then
// calls start_controller, which builds one simulated host per row the controller asks for. After
// that, start puts in a request and tick runs the heartbeat pass that carries launches out, so a
// test sees no node started until it has ticked.
class LaunchEndToEndTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The settings are shared by the whole process, so the previous values are kept here and put
    // back in TearDown; otherwise later tests would run with the short queue times.
    saved_settings_ = common::settings();
    auto settings = saved_settings_;
    settings.simulated_udp = true;
    settings.warning_threshold = 1;  // a warning every 6 visits
    // The restart test ticks 12 times to match this limit: the waiting node gets one warning on
    // the way and then the error that ends its wait. Changing either number means changing the
    // other.
    settings.node_queued_max_time = 12;
    common::set_settings(settings);
    // The process id keeps test processes running side by side out of each other's images, and the
    // removal below clears anything left by an earlier process that had the same id.
    images_dir_ = fs::temp_directory_path() / ("orvek_e2e_" + std::to_string(::getpid()));
    fs::remove_all(images_dir_);
    // Sparse raw disks of 1 GiB for every shipped image definition.
    for (const char* path : {"linux-server-12/linux-server-12.qcow2", "vrouter-1-0/vrouter-1.0.qcow2",
                             "jev-router-1-0/jev-router-1.0.bin"}) {
      fs::create_directories((images_dir_ / path).parent_path());
      // The file must exist before resize_file can stretch it, and opening a stream does not
      // create parent directories, hence the three steps in this order.
      std::ofstream(images_dir_ / path).close();
      fs::resize_file(images_dir_ / path, std::uintmax_t{1} << 30);
    }
    images_ = std::make_unique<core_driver::BaseDriverAccessor>(
        core_driver::DriverOptions{.definitions_dir = images_dir_ / "defs",
                                   .images_dir = images_dir_,
                                   .dropfolder_dir = images_dir_ / "drop"},
        nd_);
  }
  void TearDown() override {
    // The controller was built on images_ and the simulated hosts, and ctl_ belongs to the base
    // fixture, so without this reset it would outlive the members of this class. It goes first,
    // then the hosts, and the image directory is removed once nothing uses it.
    ctl_.reset();
    hosts_.clear();
    common::set_settings(saved_settings_);
    fs::remove_all(images_dir_);
    ControllerTest::TearDown();
  }
  // A controller over the test's file whose hosts are simulated ones (kept in `hosts_`).
  CoreController& start_controller() {
    // Takes down the old controller before the database it was built on. The handler is reset
    // separately because assigning a new one directly would open the file again while the old
    // handler still had it open. Sessions from the previous controller must be closed before this
    // call.
    ctl_.reset();
    hosts_.clear();
    db_.reset();
    db_ = std::make_unique<db::DbHandler>(path_.string());
    // Turns a stored row into a simulated host carrying the same identity, role and state. The
    // shared pointer is kept in hosts_ as well, so a test can inspect or alter the very object the
    // controller talks to.
    LldFactory factory = [this](const models::ComputeHost& row) {
      auto host = std::make_shared<SimulatedComputeHost>(io_.get_executor(), row.id());
      host->connector = row.is_connector();
      host->hostname_value = row.hostname();
      host->server_address_value = row.server_address();
      host->admission_state_value = row.admission_state();
      hosts_.push_back(host);
      return host;
    };
    ctl_ = std::make_unique<CoreController>(io_.get_executor(), nd_, *images_, monitor_, *db_,
                                            std::move(factory), absent_socktty_extraction(), "0a:1b:2c");
    // Events from before a restart are dropped, so node_errors reports on the current controller
    // alone. The listener is added ahead of init_computes to catch events sent during that call
    // too.
    sent_.clear();
    ctl_->event_transmitter().add_listener(
        [this](const std::string&, const common::EventPtr& e) { sent_.push_back(e); });
    ctl_->init_computes();
    return *ctl_;
  }
  // Counts from 1 in the order the factory was called, which matches the mock host numbers when
  // the rows are loaded in that order. An i outside the range, including 0, makes at() throw. The
  // reference does not survive another start_controller, which clears hosts_.
  SimulatedComputeHost& host(int i) { return *hosts_.at(static_cast<std::size_t>(i - 1)); }
  // Creates the node and its first `ifaces` physical interfaces, slot k taking the k-th label of
  // the node definition; asking for more than the definition lists throws. Nothing is committed
  // here, so the caller commits once its topology is complete.
  std::shared_ptr<models::Node> add_node(CoreController& c, db::Session& s, models::Lab& lab,
                                         const std::string& definition, const std::string& label, int ifaces) {
    auto node = c._create_node(s, lab, *nd_.get_definition(definition), Dict{{"label", label}});
    const auto& names = nd_.get_definition(definition)->physical_interface_labels();
    for (int k = 0; k < ifaces; ++k)
      c._create_interface(s, lab, *node, Dict{{"label", names.at(static_cast<std::size_t>(k))}, {"slot", k}});
    return node;
  }
  // Leaves the node to be launched by a later pass. The user is fixed, so the resource pool test
  // calls start_node itself with the id of its own user.
  void start(CoreController& c, db::Session& s, const models::Node& node) {
    run([&]() -> Awaitable<void> { co_await c.start_node(s, node.lab_id(), node.id(), "u1"); });
  }
  // One heartbeat pass followed by a commit. A test about what the launch itself commits has to
  // call propagate_heartbeat directly, as this commit would hide a missing one.
  void tick(CoreController& c, db::Session& s) {
    run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, ++count_); });
    s.commit();
  }
  // Gives the node's error events in the order sent, as "level error: message". Other event types
  // and other nodes are skipped, so comparing the whole vector also checks that nothing extra was
  // sent.
  std::vector<std::string> node_errors(const std::string& node_id) const {
    std::vector<std::string> out;
    for (const auto& e : sent_)
      if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get()); n && n->node_id == node_id)
        out.push_back(n->level + " " + n->error + ": " + n->message);
    return out;
  }

  common::Settings saved_settings_;
  fs::path images_dir_;
  std::unique_ptr<core_driver::BaseDriverAccessor> images_;
  std::vector<std::shared_ptr<SimulatedComputeHost>> hosts_;
  // Number of the last heartbeat. It keeps rising across a controller restart, so no pass repeats
  // an earlier count.
  std::int64_t count_ = 0;
};

TEST_F(LaunchEndToEndTest, StartedNodeIsStoredWithItsKeysByItsOwnCommit) {
  {
    // The session lives in its own block because start_controller destroys this db_ and opens the
    // file again.
    auto s = db_->db_session_cls()();
    s.add(mock_host_row(1));
    s.commit();
  }
  auto& c = start_controller();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "lab"}});
  auto a = add_node(c, s, *lab, "linux_server", "server-a", 1);
  auto b = add_node(c, s, *lab, "linux_server", "server-b", 1);
  auto link = c._create_link(s, *lab, *a->physical_interfaces()[0], *b->physical_interfaces()[0]);
  s.commit();
  start(c, s, *a);
  start(c, s, *b);
  // The pass alone, with no commit of the test's after it: what the file holds is what the
  // launches committed themselves.
  run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, ++count_); });
  ASSERT_EQ(c.get_node_state(b->id()), "STARTED");
  ASSERT_TRUE(b->deployment() && b->deployment()->vnc_key());
  ASSERT_TRUE(link->link_capture_key());
  // A separate connection sees committed data and none of the session's pending changes, which is
  // what makes the comparison with the objects in memory a proof of the commit.
  db::Connection file(path_.string(), SQLITE_OPEN_READONLY);
  // Returns the first column of the first row. The text for a missing row differs from a key, so
  // such a failure reads clearly instead of looking like an empty value.
  auto text = [&](const std::string& sql, const std::string& id) {
    auto st = file.prepare(sql);
    st.bind(1, id);
    return st.step() ? st.column_text(0) : std::string("(no row)");
  };
  for (const auto& node : {a, b}) {
    SCOPED_TRACE(node->label());
    const std::string deployment = node->deployment()->id();
    EXPECT_EQ(text("SELECT vnc_key FROM node_deployment WHERE id = ?1", deployment), *node->deployment()->vnc_key());
    ASSERT_FALSE(node->deployment()->serial_devices().empty());
    EXPECT_EQ(text("SELECT console_key FROM serial_device WHERE node_deployment_id = ?1", deployment),
              *node->deployment()->serial_devices()[0]->console_key());
  }
  EXPECT_EQ(text("SELECT link_capture_key FROM link WHERE id = ?1", link->id()), *link->link_capture_key());
  // No change is left pending in the session either, so none of the launch's results waits for a
  // later commit.
  EXPECT_FALSE(s.has_changes());
}

TEST_F(LaunchEndToEndTest, StartBeyondTheUsersPoolIsRefusedByTheLaunch) {
  {
    auto s = db_->db_session_cls()();
    s.add(mock_host_row(1));
    s.commit();
  }
  auto& c = start_controller();
  auto s = c.db_session_cls()();
  // One processor for the user: one server of one processor at 100 per cent fills it.
  auto pool = models::make<models::ResourcePool>();
  pool->set_label("class");
  pool->set_allowed_cpus(1);
  s.add(pool);
  auto student = models::make<models::BuiltinUser>();
  student->set_username("student");
  student->set_resource_pool(pool);
  s.add(student);
  auto lab = c.create_lab(s, Dict{{"title", "lab"}});
  auto a = add_node(c, s, *lab, "linux_server", "server-a", 1);
  auto b = add_node(c, s, *lab, "linux_server", "server-b", 1);
  s.commit();
  // Both requests are accepted without an exception, although the pool has room for one. The limit
  // is applied in the pass below, when the first launch already counts against the pool.
  run([&]() -> Awaitable<void> {
    co_await c.start_node(s, lab->id(), a->id(), student->id());
    co_await c.start_node(s, lab->id(), b->id(), student->id());
  });
  tick(c, s);
  EXPECT_EQ(c.get_node_state(a->id()), "STARTED");
  ASSERT_NE(a->deployment(), nullptr);
  EXPECT_EQ(a->deployment()->resource_pool(), pool.get());
  EXPECT_NE(c.get_node_state(b->id()), "STARTED");
  EXPECT_NE(host(1).domain(b->id()), SimulatedComputeHost::Domain::STARTED);
  const auto errors = node_errors(b->id());
  ASSERT_FALSE(errors.empty());
  // The 200 is the total the pool would carry: 100 hundredths held by the first server plus 100
  // for this one, against the 100 allowed. The search is for a part of the text because
  // node_errors puts the level in front.
  EXPECT_NE(errors.front().find("Failed to start: Resource pool class allows 100 CPU hundredths; starting node " +
                                b->id() + " needs 200"),
            std::string::npos)
      << errors.front();
  EXPECT_TRUE(node_errors(a->id()).empty());
}

TEST_F(LaunchEndToEndTest, LabStartsOnTwoHostsAndSurvivesARestart) {
  {
    auto s = db_->db_session_cls()();
    for (int i = 1; i <= 2; ++i) s.add(mock_host_row(i));
    s.commit();
  }
  auto& c = start_controller();
  ASSERT_EQ(hosts_.size(), 2U);
  auto s = c.db_session_cls()();
  auto uplink = models::make<models::ExternalConnector>();
  uplink->set_device_name("bridge0");
  s.add(uplink);
  auto lab = c.create_lab(s, Dict{{"title", "lab"}});
  auto router = add_node(c, s, *lab, "vrouter", "router", 2);
  auto server = add_node(c, s, *lab, "linux_server", "server", 2);
  auto jev = add_node(c, s, *lab, "jev_router", "jev", 4);
  auto sw = add_node(c, s, *lab, "unmanaged_switch", "switch", 2);
  auto ec = add_node(c, s, *lab, "external_connector", "ec", 1);
  const auto& made_mappings = lab->connector_mappings();
  // The loop walks a copy, so that detaching a mapping cannot disturb the collection it is
  // reading. With the lab's own mappings gone, the NAT key below leads to one connector, the
  // uplink made here.
  for (const auto& m : std::vector(made_mappings.begin(), made_mappings.end())) m->set_lab(nullptr);
  auto mapping = models::make<models::ExternalConnectorMapping>();
  mapping->set_key("NAT");
  mapping->set_connector(uplink.get());
  mapping->set_lab(lab.get());
  ec->set_configuration(std::string("NAT"));
  if (auto* file = ec->configuration_file()) file->set_content(std::string("NAT"));
  s.commit();
  // The state is keyed by the same device name as the uplink, which ties the mapping to a bridge
  // reported as present.
  c.set_ext_conn_states({{"bridge0", {true, "uplink"}}});

  // One start per tick, so each placement sees the load the previous ones left.
  start(c, s, *router);
  // The switch and the external connector can share the router's tick because they are bound to
  // the connector host, so the load order does not decide where they go.
  start(c, s, *sw);
  start(c, s, *ec);
  tick(c, s);
  start(c, s, *server);
  tick(c, s);
  start(c, s, *jev);
  tick(c, s);
  // Copied as strings since the host objects are replaced at the restart, while the ids are
  // compared again after it.
  const std::string h1 = host(1).id();
  const std::string h2 = host(2).id();
  struct Expect {
    std::shared_ptr<models::Node> node;
    std::string compute;
  };
  // Router first on equal loads (registry order); the server on the idle host; the jev router
  // on equal loads again; connector and switch on the connector host.
  for (const Expect& e : {Expect{router, h1}, Expect{server, h2}, Expect{jev, h1}, Expect{sw, h1}, Expect{ec, h1}}) {
    EXPECT_EQ(c.get_node_state(e.node->id()), "STARTED") << e.node->label();
    EXPECT_EQ(e.node->compute_id(), e.compute) << e.node->label();
    EXPECT_TRUE(node_errors(e.node->id()).empty()) << e.node->label();
  }
  EXPECT_EQ(host(1).domain(router->id()), SimulatedComputeHost::Domain::STARTED);
  EXPECT_EQ(host(2).domain(server->id()), SimulatedComputeHost::Domain::STARTED);
  EXPECT_TRUE(c._launch_queue.empty());
  // Each simulated node's disk was sized from its 1 GiB image where nothing set it.
  EXPECT_EQ(jev->deployment()->boot_disk_size(), 1);
  // The router's image is 1 GiB as well, so the 4 shows that a size already set is kept and not
  // overwritten from the image.
  EXPECT_EQ(router->deployment()->boot_disk_size(), 4);

  // A new controller over the same file.
  const std::vector<std::shared_ptr<models::Node>> first = {router, server, jev, sw, ec};
  std::vector<std::string> first_ids;
  for (const auto& n : first) first_ids.push_back(n->id());
  // Closed before the restart because start_controller destroys the handler this session came
  // from. The nodes are then loaded afresh by id, so the checks below read what the file holds and
  // not objects left in memory.
  s.close();
  auto& c2 = start_controller();
  auto s2 = c2.db_session_cls()();
  std::set<std::string> macs;
  std::set<std::int64_t> ports;
  std::size_t devices = 0;
  for (const auto& id : first_ids) {
    auto node = lab_utils::get_node(s2, id);
    ASSERT_NE(node->deployment(), nullptr) << node->label();
    EXPECT_EQ(node->deployment()->network_devices().size(), node->physical_interfaces().size()) << node->label();
    for (const auto& d : node->deployment()->network_devices()) {
      ++devices;
      if (d->mac_address()) {
        EXPECT_TRUE(macs.insert(*d->mac_address()).second) << *d->mac_address();
      }
      // Source and destination ports go into one set, so a port used twice fails in whichever role
      // it reappears. With two ports on each of the four KVM devices, the set must end with 8.
      for (auto port : {d->src_udp_port(), d->dst_udp_port()}) {
        if (port) {
          EXPECT_TRUE(ports.insert(*port).second) << *port;
        }
      }
    }
  }
  // MACs: every device of the three simulated nodes; UDP ports: the two KVM nodes' devices.
  EXPECT_EQ(macs.size(), 2U + 2U + 4U);
  EXPECT_EQ(ports.size(), 2U * (2U + 2U));
  EXPECT_GE(devices, macs.size() + 2U);

  // The hosts are new accessors that hold no running domain: room for one processor each, so
  // two new servers fit and the third never does.
  host(1).cpu_capacity = 100;
  host(2).cpu_capacity = 100;
  auto lab2 = lab_utils::get_lab(s2, lab->id());
  auto a = add_node(c2, s2, *lab2, "linux_server", "a", 2);
  auto b = add_node(c2, s2, *lab2, "linux_server", "b", 2);
  auto waiting = add_node(c2, s2, *lab2, "linux_server", "waiting", 1);
  s2.commit();
  start(c2, s2, *a);
  start(c2, s2, *b);
  start(c2, s2, *waiting);
  // The same pass launches the two servers and counts the visits of the one that waits, up to the
  // limit of 12 set in SetUp.
  for (int i = 0; i < 12; ++i) tick(c2, s2);
  for (const auto& n : {a, b}) {
    EXPECT_EQ(c2.get_node_state(n->id()), "STARTED") << n->label();
    for (const auto& d : n->deployment()->network_devices()) {
      // Addresses and ports handed out after the restart must avoid those stored before it,
      // although the new controller did not allocate the old ones itself.
      EXPECT_FALSE(macs.contains(d->mac_address().value_or(""))) << n->label();
      for (auto port : {d->src_udp_port(), d->dst_udp_port()}) {
        ASSERT_TRUE(port) << n->label();
        EXPECT_FALSE(ports.contains(*port)) << n->label() << " " << *port;
      }
    }
  }
  // Least-loaded after the restart: the second host held one processor of deployments, the first two.
  EXPECT_EQ(a->compute_id(), h2);
  // Once the first server has filled the single processor of host 2, host 1 is where the second
  // one fits.
  EXPECT_EQ(b->compute_id(), h1);
  const std::string none = std::string(NO_COMPUTE_HOST_MSG);
  EXPECT_EQ(node_errors(waiting->id()),
            (std::vector<std::string>{"warning " + none + ": Insufficient HW resources",
                                      "error " + none + ": Max node queue time reached"}));
  // Giving up takes the node out of the queue, returns it to its defined state and leaves no
  // deployment behind that would count as load.
  EXPECT_FALSE(c2._launch_queue.contains(waiting->id()));
  EXPECT_EQ(c2.get_node_state(waiting->id()), "DEFINED_ON_CORE");
  EXPECT_EQ(waiting->deployment(), nullptr);
}

}  // namespace
}  // namespace orvek_core::controller
