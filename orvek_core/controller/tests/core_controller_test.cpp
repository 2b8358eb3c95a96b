#include "orvek_core/controller/core_controller.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "orvek_core/controller/lab_utils.h"

namespace orvek_core::controller {
namespace {

namespace fs = std::filesystem;
using common::LogCapture;
using common::LogLevel;

struct FakeMonitor : BootProgressMonitorPort {
  event_stream::EventTransmitter tx{"boot_progress"};
  bool dispatcher = false;
  event_stream::EventTransmitter& event_transmitter() override { return tx; }
  bool is_dispatcher_present() override { return dispatcher; }
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() /
            ("c3_ctl_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    fs::remove(path_);
    nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS);
    db_ = std::make_unique<db::DbHandler>(path_.string());
  }
  void TearDown() override {
    ctl_.reset();
    db_.reset();
    for (auto ext : {"", "-wal", "-shm"}) fs::remove(path_.string() + ext);
  }
  CoreController& make() {
    ctl_ = std::make_unique<CoreController>(io_.get_executor(), nd_, monitor_, *db_, nullptr, nullptr,
                                            "0a:1b:2c");
    telemetry_.clear();
    ctl_->event_transmitter().add_listener([this](const std::string&, const common::EventPtr& e) {
      if (auto* t = dynamic_cast<const TelemetryEvent*>(e.get())) telemetry_.push_back(value(t->category));
    });
    return *ctl_;
  }
  // "EVENT ELEMENT [state]" for every stored event of the lab.
  std::vector<std::string> events(const std::string& lab_id) {
    std::vector<std::string> out;
    for (const auto& e : ctl_->_get_lab_event_tracker(lab_id).events()) {
      std::string s = std::string(common::enum_name(e->event_type())) + " " +
                      std::string(common::enum_name(e->element_type()));
      if (e->event_type() == LabEventType::STATE_CHANGED) s += " " + (*e->data())["state"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // A lab with `n` linux nodes of `ifaces` interfaces each.
  std::shared_ptr<models::Lab> build_lab(db::Session& s, int n, int ifaces = 1) {
    auto lab = ctl_->create_lab(s, Dict{{"title", "lab"}});
    auto def = nd_.get_definition("linux_server");
    for (int i = 0; i < n; ++i) {
      auto node = ctl_->_create_node(s, *lab, *def, Dict{{"label", "n" + std::to_string(i)}});
      for (int k = 0; k < ifaces; ++k)
        ctl_->_create_interface(s, *lab, *node, Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
    }
    return lab;
  }

  asio::io_context io_;
  fs::path path_;
  node_definitions::NodeDefinitionManager nd_;
  FakeMonitor monitor_;
  std::unique_ptr<db::DbHandler> db_;
  std::unique_ptr<CoreController> ctl_;
  std::vector<std::string> telemetry_;
};

TEST_F(ControllerTest, EmptyDatabaseConstructsAndLogsTheStartupCheck) {
  LogCapture cap;
  auto& c = make();
  EXPECT_TRUE(c._state_handlers.empty());
  EXPECT_TRUE(c._lab_event_trackers.empty());
  EXPECT_EQ(c.get_mac_address_oui(), "0a:1b:2c:00:00:00");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "Performing startup check",
                                "Socktty binary not present, configuration extraction disabled",
                                "Dispatcher not present", "Startup check completed"}));
  EXPECT_EQ(c.event_router.downstream_count(), 1U);
}

TEST_F(ControllerTest, RegistryWarnsOnDuplicatesAndRaisesOnMissing) {
  auto& c = make();
  LogCapture cap;
  c._create_node_state_handler("n1", NodeState::STOPPED);
  c._create_node_state_handler("n1", NodeState::BOOTED);
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Node state handler already exists: n1"));
  EXPECT_EQ(c.get_node_state("n1"), "STOPPED");
  c._create_interface_state_handler("i1");
  c._create_link_state_handler("l1");
  EXPECT_EQ(c.get_running_node_count(), 0);
  EXPECT_THROW(c._is_node_active("zz"), common::NodeNotFound);
  EXPECT_TRUE(cap.has(LogLevel::kError, "Missing node state handler: zz"));
  EXPECT_THROW(c._get_link_state("zz"), common::LinkNotFound);
  EXPECT_FALSE(c._is_link_defined("l1"));
  c._remove_state_handler("l1");
  c._remove_state_handler("l1");
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Deleted l1 LinkStateHandler"));
  EXPECT_TRUE(cap.has(LogLevel::kError, "Missing state handler for l1"));
  EXPECT_EQ(c._get_node_summarized_times("n1"), (Dict{{"QUEUED", 0}, {"STARTED", 0}, {"BOOTED", 0}}));
}

TEST_F(ControllerTest, NodePredicateTable) {
  auto& c = make();
  struct Row {
    NodeState s;
    bool active, wipeable, defined;
  };
  for (const Row& r : {Row{NodeState::DEFINED_ON_CORE, false, false, true},
                       Row{NodeState::DISCONNECTED, false, true, false},
                       Row{NodeState::QUEUED, false, false, false},
                       Row{NodeState::STARTED, true, false, false},
                       Row{NodeState::BOOTED, true, false, false},
                       Row{NodeState::STOPPED, false, true, false}}) {
    std::string id(common::state_name(r.s));
    c._create_node_state_handler(id, r.s);
    EXPECT_EQ(c._is_node_active(id), r.active) << id;
    EXPECT_EQ(c._is_node_wipeable(id), r.wipeable) << id;
    EXPECT_EQ(c._is_node_defined(id), r.defined) << id;
  }
  EXPECT_EQ(c.get_running_node_count(), 2);
}

TEST_F(ControllerTest, LabStateRuleAndAnnouncements) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  EXPECT_EQ(c._get_lab_state(*lab), LabState::DEFINED_ON_CORE);
  c._update_lab_state(*lab);
  c._update_lab_state(*lab);
  EXPECT_EQ(events(lab->id()), (std::vector<std::string>{"ADD LAB", "STATE_CHANGED LAB DEFINED_ON_CORE"}));
  EXPECT_TRUE(telemetry_.empty());

  struct Case {
    std::vector<NodeState> nodes;
    LabState lab;
  };
  auto def = nd_.get_definition("linux_server");
  for (const Case& k : {Case{{NodeState::BOOTED, NodeState::STOPPED}, LabState::STARTED},
                        Case{{NodeState::DISCONNECTED}, LabState::STOPPED},
                        Case{{NodeState::QUEUED}, LabState::STARTED},
                        Case{{NodeState::DEFINED_ON_CORE, NodeState::DEFINED_ON_CORE}, LabState::DEFINED_ON_CORE}}) {
    auto l = c.create_lab(s, Dict{{"title", "x"}});
    for (NodeState ns : k.nodes) {
      auto n = c._create_node(s, *l, *def, Dict{{"label", "n"}});
      c._get_node_state_handler(n->id()).fsm().force_transition(ns);
    }
    EXPECT_EQ(c._get_lab_state(*l), k.lab);
  }
}

TEST_F(ControllerTest, NodeStartOrderThroughTransitions) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 2);
  auto node = lab->nodes()[0];
  c._update_lab_state(*lab);
  size_t before = c._get_lab_event_tracker(lab->id()).events().size();
  c._begin_node_transition(*node, NodeState::QUEUED, true);
  c._begin_node_transition(*node, NodeState::STARTED);
  EXPECT_TRUE(c._is_interface_pending(node->interfaces()[0]->id()));
  c._complete_node_transition(*node, NodeState::STARTED);
  auto all = events(lab->id());
  std::vector<std::string> tail(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "STATE_CHANGED NODE QUEUED", "STATE_CHANGED LAB STARTED",
                      "STATE_CHANGED NODE STARTED", "STATE_CHANGED INTERFACE STARTED",
                      "STATE_CHANGED INTERFACE STARTED"}));
  EXPECT_EQ(telemetry_, (std::vector<std::string>{"start_lab", "queue_node", "start_node"}));

  // Forcing into the held state records nothing; a real change records once.
  before = c._get_lab_event_tracker(lab->id()).events().size();
  c._force_interface_transition(*node->interfaces()[0], InterfaceState::STARTED);
  EXPECT_EQ(c._get_lab_event_tracker(lab->id()).events().size(), before);
  c._force_node_transition(*node, NodeState::DISCONNECTED);
  all = events(lab->id());
  tail.assign(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"STATE_CHANGED INTERFACE STOPPED",
                                            "STATE_CHANGED INTERFACE STOPPED",
                                            "STATE_CHANGED NODE DISCONNECTED"}));
}

TEST_F(ControllerTest, RevertOfAQueuedNodeWithoutDeployment) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  c._begin_node_transition(*node, NodeState::QUEUED, true);
  c._launch_queue[node->id()] = {};
  boost::asio::co_spawn(io_, c._revert_node_transition(*node), boost::asio::detached);
  io_.run();
  EXPECT_EQ(c.get_node_state(node->id()), "DEFINED_ON_CORE");
  EXPECT_TRUE(c._launch_queue.empty());
  EXPECT_EQ(events(lab->id()).back(), "STATE_CHANGED LAB DEFINED_ON_CORE");
}

TEST_F(ControllerTest, UserMacsAreCheckedAndReserved) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  auto i = c._create_interface(s, *lab, *node, Dict{{"label", "e0"}, {"mac_address", "0A:1B:2C:00:00:10"}});
  EXPECT_EQ(i->mac_address(), "0a:1b:2c:00:00:10");
  EXPECT_TRUE(c._unique_id.has_mac_address("0a:1b:2c:00:00:10"));
  EXPECT_THROW(c._create_interface(s, *lab, *node, Dict{{"label", "e1"}, {"mac_address", "0a:1b:2c:00:00:10"}}),
               common::UniqueIdException);
  EXPECT_THROW(c._create_interface(s, *lab, *node, Dict{{"label", "e1"}, {"mac_address", "0a:1b:2c:zz"}}),
               common::MACInvalid);
  EXPECT_THROW(c._create_interface(s, *lab, *node, Dict{{"label", "e1"}, {"mac_address", "52:54:00:00:00:01"}}),
               common::MACInvalid);
  EXPECT_EQ(node->interfaces().size(), 1U);
  auto none = c._create_interface(s, *lab, *node, Dict{{"label", "e2"}, {"mac_address", nullptr}});
  EXPECT_EQ(none->mac_address(), std::nullopt);
}

TEST_F(ControllerTest, NodeCreationTagsAndRemovalOrder) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto def = nd_.get_definition("linux_server");
  auto a = c._create_node(s, *lab, *def, Dict{{"label", "a"}, {"tags", {"x", "y"}}, {"image_definition", ""}});
  auto b = c._create_node(s, *lab, *def, Dict{{"label", "b"}, {"tags", {"x"}}});
  EXPECT_EQ(a->str_tags(), "x,y");
  EXPECT_EQ(a->image_definition(), std::nullopt);
  EXPECT_EQ(lab->smart_annotations().size(), 2U);
  EXPECT_NE(lab->smart_annotations()[0]->fill_color(), lab->smart_annotations()[1]->fill_color());
  EXPECT_EQ(lab->smart_annotations()[0]->z_index(), 1);
  const auto& add_node = *c._get_lab_event_tracker(lab->id()).events()[3];
  EXPECT_EQ((*add_node.data())["state"], "DEFINED_ON_CORE");
  EXPECT_EQ((*add_node.data())["boot_progress"], "Not running");
  EXPECT_THROW(c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"),
                              Dict{{"label", "u"}, {"parameters", {{"k", 1}}}}),
               common::CannotModifyNode);
  s.commit();
  size_t before = c._get_lab_event_tracker(lab->id()).events().size();
  c._remove_node(s, *a);
  auto all = events(lab->id());
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"REMOVE SMART_ANNOTATION", "REMOVE NODE"}));
  EXPECT_EQ(lab->smart_annotations().size(), 1U);
  EXPECT_THROW(c._get_node_state(a->id()), common::NodeNotFound);
  EXPECT_FALSE(s.has_changes());
}

TEST_F(ControllerTest, RebuildFromTheDatabaseAndDuplicateUuids) {
  {
    auto& c = make();
    auto s = c.db_session_cls()();
    auto lab = build_lab(s, 2, 1);
    auto host = models::make<models::ComputeHost>();
    s.add(host);
    auto n = lab->nodes()[0];
    n->set_libvirt_uuid("uuid-1");
    auto d = models::make<models::NodeDeployment>();
    d->set_compute(host);
    n->set_deployment(d);
    auto dev = models::make<models::NetworkDevice>();
    dev->set_interface(n->interfaces()[0].get());
    dev->set_src_udp_port(21000);
    dev->set_node_deployment(d.get());
    s.commit();
  }
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = lab_utils::get_all_labs(s).at(0);
  EXPECT_EQ(c._lab_event_trackers.size(), 1U);
  EXPECT_EQ(c._state_handlers.size(), 4U);
  int disconnected = 0;
  for (const auto& n : lab->nodes()) disconnected += c._is_node_disconnected(n->id());
  EXPECT_EQ(disconnected, 1);
  EXPECT_TRUE(c._unique_id.has_libvirt_uuid("uuid-1"));
  EXPECT_EQ(c._unique_id.next_udp_port(), 21001);
  lab->nodes()[1]->set_libvirt_uuid("uuid-1");
  auto d2 = models::make<models::NodeDeployment>();
  lab->nodes()[1]->set_deployment(d2);
  s.commit();
  ctl_.reset();
  EXPECT_THROW(make(), common::UUIDAlreadyExists);
}

}  // namespace
}  // namespace orvek_core::controller
