// The identifier allocator follows the session whose rows hold the identifiers: after every
// operation that reserves or releases one, committed or rolled back, the allocator holds exactly
// what the stored rows hold.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "orvek_core/controller/tests/nodes_fixture.h"
#include "orvek_core/db/sqlite.h"

namespace orvek_core::controller {
namespace {

// What the rows in the file hold, read with plain SQL on a connection of its own.
UniqueId::Held stored_identifiers(const std::string& path) {
  db::Connection c(path, SQLITE_OPEN_READONLY);
  UniqueId::Held out;
  auto texts = [&](const char* sql, std::set<std::string>& into) {
    db::Statement st = c.prepare(sql);
    while (st.step()) into.insert(st.column_text(0));
  };
  auto numbers = [&](const char* sql, std::set<std::int64_t>& into) {
    db::Statement st = c.prepare(sql);
    while (st.step()) into.insert(std::stoll(st.column_text(0)));
  };
  texts("SELECT mac_address FROM interface WHERE mac_address IS NOT NULL AND mac_address != '' "
        "UNION SELECT mac_address FROM network_device WHERE mac_address IS NOT NULL AND mac_address != ''",
        out.mac_addresses);
  numbers("SELECT src_udp_port FROM network_device WHERE src_udp_port > 0 "
          "UNION SELECT dst_udp_port FROM network_device WHERE dst_udp_port > 0",
          out.udp_ports);
  texts("SELECT n.libvirt_uuid FROM node n JOIN node_deployment d ON d.node_id = n.id "
        "WHERE n.libvirt_uuid IS NOT NULL",
        out.libvirt_uuids);
  numbers("SELECT jev_app_id FROM node_deployment WHERE jev_app_id IS NOT NULL", out.jev_app_ids);
  return out;
}

std::string describe(const UniqueId::Held& h) {
  std::string out = "macs:";
  for (const auto& m : h.mac_addresses) out += " " + m;
  out += "; ports:";
  for (auto p : h.udp_ports) out += " " + std::to_string(p);
  out += "; uuids:";
  for (const auto& u : h.libvirt_uuids) out += " " + u;
  out += "; jev:";
  for (auto j : h.jev_app_ids) out += " " + std::to_string(j);
  return out;
}

class IdentifiersFollowSessionTest : public NodesTest {
 public:
  // For the operations of the table.
  using ControllerTest::run;
  using NodesTest::s;
  using NodesTest::worker_;

  // A lab of two linux nodes with two interfaces each; the first interface of the first node
  // has an address of its own. With `deployed`, the first node is placed on the worker as a
  // define leaves it (drawn MACs, ports, machine UUID, a jev domain's application id).
  void setup(bool deployed) {
    make_hosts();
    ctl_->_unique_id.set_mock_mac_addresses(true);
    lab_ = build_lab(s(), 2, 2);
    node_ = lab_->nodes()[0].get();
    Dict data{{"mac_address", kOwn}};
    ctl_->set_interface_data(*node_->physical_interfaces()[0], data);
    if (deployed) deploy_first();
    s().commit();
    ASSERT_EQ(ctl_->_unique_id.held(), stored_identifiers(path_.string()))
        << describe(ctl_->_unique_id.held());
  }
  void deploy_first() {
    define_like(*node_, worker_, "JEV", true);
    node_->deployment()->set_jev_app_id(ctl_->_unique_id.next_jev_app_id());
  }

  static constexpr const char* kOwn = "0a:1b:2c:00:10:01";
  std::shared_ptr<models::Lab> lab_;
  models::Node* node_ = nullptr;
};

struct Operation {
  const char* name;
  bool deployed;  // the first node is deployed before the operation
  std::function<void(IdentifiersFollowSessionTest&, CoreController&, models::Node&)> run;
};

TEST_F(IdentifiersFollowSessionTest, AllocatorMatchesStoredRowsAfterCommitAndRollback) {
  const Operation operations[] = {
      {"create an interface with its own address", false,
       [](auto& t, CoreController& c, models::Node& n) {
         c._create_interface(t.s(), *n.lab(), n,
                             Dict{{"label", "eth2"}, {"slot", 2}, {"mac_address", "0a:1b:2c:00:10:02"}});
       }},
      {"change an interface's address", false,
       [](auto&, CoreController& c, models::Node& n) {
         Dict data{{"mac_address", "0a:1b:2c:00:10:03"}};
         c.set_interface_data(*n.physical_interfaces()[0], data);
       }},
      {"clear an interface's address", false,
       [](auto&, CoreController& c, models::Node& n) {
         Dict data{{"mac_address", nullptr}};
         c.set_interface_data(*n.physical_interfaces()[0], data);
       }},
      {"deploy a node", false, [](auto& t, CoreController&, models::Node&) { t.deploy_first(); }},
      {"wipe a node's controller data", true,
       [](auto&, CoreController& c, models::Node& n) { c._wipe_node_controller_data(n); }},
      {"sync of a node its host lost", true,
       [](auto& t, CoreController& c, models::Node& n) {
         auto compute = c._get_synced_compute_ptr(t.worker_->id(), false);
         t.run([&]() -> Awaitable<void> {
           co_await c._set_node_consistency_state(n, orvek_drivers::NodeStateReport{}, compute);
         });
         ASSERT_EQ(n.deployment(), nullptr);
       }},
      {"remove a node", false,
       [](auto& t, CoreController& c, models::Node& n) {
         for (const auto& iface : n.interfaces()) c._remove_interface(t.s(), *iface, false);
         c._remove_node(t.s(), n, false);
         t.s().delete_(n);
       }},
      {"remove a lab", false,
       [](auto& t, CoreController& c, models::Node& n) {
         const std::string lab_id = n.lab_id();
         t.run([&]() -> Awaitable<void> { co_await c.remove_lab(t.s(), lab_id); });
       }},
  };
  for (const Operation& op : operations) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(std::string(op.name) + (commit ? ", committed" : ", rolled back"));
      lab_.reset();
      TearDown();
      SetUp();
      setup(op.deployed);
      const UniqueId::Held before = ctl_->_unique_id.held();
      op.run(*this, *ctl_, *node_);
      if (commit)
        s().commit();
      else
        s().rollback();
      const UniqueId::Held stored = stored_identifiers(path_.string());
      EXPECT_EQ(ctl_->_unique_id.held(), stored)
          << "allocator: " << describe(ctl_->_unique_id.held()) << "\nrows: " << describe(stored);
      if (!commit) {
        EXPECT_EQ(ctl_->_unique_id.held(), before);
      }
      // What the allocator hands out next is free in the rows too.
      const MacAddress next = ctl_->_unique_id.next_mac_address();
      EXPECT_FALSE(stored.mac_addresses.contains(next)) << next;
      s().rollback();
    }
  }
}

// Start-up and release go by one rule for jev application ids: the recorded domain kind, the
// definition id only for rows from before that record. What a restart reserves, a wipe frees.
TEST_F(IdentifiersFollowSessionTest, JevIdsRestoredAndReleasedByTheSameRule) {
  struct Case {
    const char* name;
    std::optional<std::string> driver;
    const char* definition;
    bool held;
  };
  const Case cases[] = {
      {"recorded jev domain, definition retired", "JEV", "retired_definition", true},
      {"recorded other domain, jev definition", "KVM", "jev_router", false},
      {"no record, jev definition", std::nullopt, "jev_router", true},
      {"no record, other definition", std::nullopt, "linux_server", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lab_.reset();
    TearDown();
    SetUp();
    setup(false);
    define_like(*node_, worker_, "KVM");
    node_->deployment()->set_libvirt_domain_driver(k.driver);
    node_->deployment()->set_jev_app_id(77);
    node_->set_node_definition(k.definition);
    s().commit();
    const std::string node_id = node_->id();
    lab_.reset();
    restart();
    EXPECT_EQ(ctl_->_unique_id.held().jev_app_ids.contains(77), k.held);
    auto node = lab_utils::get_node(s(), node_id);
    EXPECT_NO_THROW(ctl_->_wipe_node_controller_data(*node));
    s().commit();
    EXPECT_FALSE(ctl_->_unique_id.held().jev_app_ids.contains(77));
  }
}

}  // namespace
}  // namespace orvek_core::controller
