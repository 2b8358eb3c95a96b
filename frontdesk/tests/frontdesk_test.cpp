/*
 * Tests a Frontdesk built over a real controller, the shipped node definitions and a database file
 * in a temporary directory. The fixture makes these objects anew for each test, and each test
 * builds its own Frontdesk on them, so nothing set in one test reaches the next. The first tests
 * check which database handler, event router and managers the Frontdesk gives back, mostly by
 * address. The last one creates nodes through the controller, moves them between states and reads
 * the console directory, a coroutine that finishes only while the fixture's io_context is run.
 */
#include "frontdesk/frontdesk.h"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "orvek_core/boot_progress/boot_progress.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/event_stream/event_stream.h"
#include "orvek_core/node_definitions/nd_manager.h"

namespace {

namespace fs = std::filesystem;
namespace oc = orvek_core;

class FrontdeskFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    // Tests of one process share the name, which works because TearDown removes the directory each
    // time.
    dir_ = fs::temp_directory_path() / ("frontdesk-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A fatal failure here skips the test body, but TearDown still runs; resetting the two
    // pointers is harmless while they are null.
    ASSERT_TRUE(nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS).empty());
    db_ = std::make_unique<oc::db::DbHandler>((dir_ / "controller.db").string());
    ctl_ = std::make_unique<oc::controller::CoreController>(io_.get_executor(), nd_, core_driver_,
                                                             monitor_, *db_, nullptr);
  }
  void TearDown() override {
    // The controller was given *db_, so it goes before the handler, and the handler goes before
    // the directory that holds its file.
    ctl_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  boost::asio::io_context io_;
  fs::path dir_;
  // Must stay above monitor_ and core_driver_, which are initialised from it: members are built in
  // the order of their declaration.
  oc::node_definitions::NodeDefinitionManager nd_;
  oc::boot_progress::BootProgressMonitor monitor_{nd_};
  oc::core_driver::BaseDriverAccessor core_driver_{{}, nd_};
  std::unique_ptr<oc::db::DbHandler> db_;
  std::unique_ptr<oc::controller::CoreController> ctl_;
  oc::system_admin::CentralAdminManager cam_;
};

TEST_F(FrontdeskFrame, SessionFactoryFollowsTheHandlerSetting) {
  frontdesk::Frontdesk fd(*ctl_, nd_, monitor_, cam_);
  EXPECT_EQ(fd.db_handler(), nullptr);
  EXPECT_EQ(fd.heartbeat_worker, nullptr);
  // A plain try block instead of EXPECT_THROW, because the message is checked along with the type.
  try {
    (void)fd.db_session_cls();
    ADD_FAILURE() << "no error without a handler";
  } catch (const oc::common::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "no database handler");
  }
  fd.set_db_handler(db_.get());
  auto factory = fd.db_session_cls();
  oc::db::Session s = factory();
  // Compared by address: the session has to work on the graph of this very handler.
  EXPECT_EQ(&s.graph(), &db_->graph());
  // Taking the handler away must bring the error back, so a factory from the earlier call may not
  // be kept and reused.
  fd.set_db_handler(nullptr);
  EXPECT_THROW((void)fd.db_session_cls(), oc::common::RuntimeError);

  frontdesk::Frontdesk with(*ctl_, nd_, monitor_, cam_, db_.get());
  EXPECT_EQ(with.db_handler(), db_.get());
}

TEST_F(FrontdeskFrame, EventRouterIsTheLastOneAdded) {
  frontdesk::Frontdesk fd(*ctl_, nd_, monitor_, cam_);
  EXPECT_EQ(fd.get_event_router(), nullptr);
  oc::event_stream::EventRouter first(io_.get_executor(), "first");
  oc::event_stream::EventRouter second(io_.get_executor(), "second");
  fd.add_event_router(first);
  fd.add_event_router(second);
  EXPECT_EQ(fd.get_event_router(), &second);
}

TEST_F(FrontdeskFrame, ManagersAreReadAnewOnEveryUse) {
  frontdesk::Frontdesk fd(*ctl_, nd_, monitor_, cam_);
  EXPECT_EQ(fd.core_driver(), nullptr);
  // cam_ is changed after fd was built, so fd passes only if it looks the pointer up at each call.
  cam_.core_driver = &core_driver_;
  EXPECT_EQ(fd.core_driver(), &core_driver_);
  // Serves only as a recognisable address to compare; the test never calls through it.
  auto* fake_roles = reinterpret_cast<oc::system_admin::UserRoleManager*>(&cam_);
  cam_.user_role_manager = fake_roles;
  EXPECT_EQ(fd._user_role_manager(), fake_roles);
  cam_.user_role_manager = nullptr;
  EXPECT_EQ(fd._user_role_manager(), nullptr);
  EXPECT_EQ(&fd.image_definition_manager(), &nd_.image_definition_manager());
}

// A node of a new lab on `host`, with serial lines 0 and 1 and an optional screen key.
std::shared_ptr<oc::models::Node> deployed_node(oc::controller::CoreController& ctl, oc::node_definitions::NodeDefinitionManager& nd,
                                                oc::db::Session& s, oc::models::ComputeHost& host, const std::string& label,
                                                std::optional<std::string> vnc_key = std::nullopt) {
  auto lab = ctl.create_lab(s, oc::Dict{{"title", "lab " + label}});
  auto node = ctl._create_node(s, *lab, *nd.get_definition("linux_server"), oc::Dict{{"label", label}});
  auto dep = oc::models::make<oc::models::NodeDeployment>();
  dep->set_compute(&host);
  if (vnc_key) dep->set_vnc_key(*vnc_key);
  node->set_deployment(dep);
  // Label "r1" gives the keys "r1-console-0" and "r1-console-1", under which the directory lists
  // the two lines.
  for (int line = 0; line < 2; ++line) {
    auto serial = oc::models::make<oc::models::SerialDevice>();
    serial->set_device_number(line);
    serial->set_console_key(label + "-console-" + std::to_string(line));
    serial->set_node_deployment(dep);
  }
  return node;
}

TEST_F(FrontdeskFrame, ConsoleDirectoryHoldsRunningNodesOfTheAskedHost) {
  frontdesk::Frontdesk fd(*ctl_, nd_, monitor_, cam_, db_.get());
  auto s = db_->db_session_cls()();
  auto host_a = oc::models::make<oc::models::ComputeHost>();
  host_a->set_hostname("compute-a");
  s.add(host_a);
  auto host_b = oc::models::make<oc::models::ComputeHost>();
  host_b->set_hostname("compute-b");
  s.add(host_b);
  auto running = deployed_node(*ctl_, nd_, s, *host_a, "r1");
  auto stopped = deployed_node(*ctl_, nd_, s, *host_b, "s1");
  ctl_->_force_node_transition(*running, oc::common::NodeState::STARTED);
  ctl_->_force_node_transition(*stopped, oc::common::NodeState::STOPPED);

  // The future is ready only once run() has driven the coroutine to its end. restart() has to come
  // first, because an io_context that ran out of work stays stopped and the next run() would
  // return at once.
  auto directory = [&](std::optional<std::string> cid) {
    auto fut = boost::asio::co_spawn(io_, fd.get_consoles_for_ttyplex(s, cid), boost::asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  };
  const oc::Dict entry0 = {{"node_id", running->id()}, {"compute_id", host_a->id()}, {"lab_id", running->lab_id()},
                           {"label", "r1"}, {"line", 0}, {"driver", nullptr}};
  oc::Dict all = directory(std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin().key(), "serial_consoles");
  // Both entries are the lines of r1; the two of s1 are missing because that node is stopped.
  EXPECT_EQ(all["serial_consoles"].size(), 2u) << all.dump();
  EXPECT_EQ(all["serial_consoles"]["r1-console-0"], entry0);
  EXPECT_EQ(all["serial_consoles"]["r1-console-1"]["line"], 1);
  EXPECT_EQ(all["vnc_consoles"], oc::Dict::object());
  // compute-b has only the stopped node at this point, and both maps are still present, though
  // empty.
  EXPECT_EQ(directory(host_b->id()), oc::Dict({{"serial_consoles", oc::Dict::object()}, {"vnc_consoles", oc::Dict::object()}}));
  EXPECT_EQ(directory(host_a->id())["serial_consoles"].size(), 2u);

  // A running node with a screen key on a host the controller does not hold: the controller
  // leaves its screen out, and the rest of the directory stands.
  auto screened = deployed_node(*ctl_, nd_, s, *host_b, "v1", "5c2d7e10-0000-4000-8000-000000000001");
  ctl_->_force_node_transition(*screened, oc::common::NodeState::BOOTED);
  oc::Dict with_stray = directory(std::nullopt);
  EXPECT_EQ(with_stray["vnc_consoles"], oc::Dict::object());
  EXPECT_EQ(with_stray["serial_consoles"]["r1-console-0"], entry0);
}

}  // namespace
