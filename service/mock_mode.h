#pragma once
// The service's mock mode (`controllerd -mock TEXT`): simulated compute hosts and their
// consoles on this one machine, no virtual machine anywhere.
//
// TEXT is the mock settings text "computes:controller_sim:scale_time:cpu_count:ram:username"
// (every value optional; see testing/mock_settings.h). Here:
//   computes     0 to kMaxMockComputes simulated hosts, registered at start when their rows are
//                absent (a restart keeps the rows and what they hold);
//   scale_time   0 to 1000: a node operation on a simulated host takes scale_time x 10 ms and a
//                node boots (its console prints its boot line) scale_time x 100 ms after it
//                runs; 0 makes both instant;
//   cpu_count    processors of each simulated host (1 to 4096);
//   ram          GiB of memory of each simulated host (1 to 65536);
//   username     the first administrator's login name (default "admin"). It is made only when
//                no administrator exists, with the password of -admin-secret-file or a random
//                one written to secrets/admin_password. The seventh field, a password, is
//                refused: a command line is visible to every user of the machine.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "orvek_core/controller/core_controller.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/db/db_handler.h"
#include "orvek_core/system_admin/user_management.h"
#include "service/simulated_consoles.h"
#include "testing/mock_settings.h"

namespace service {

inline constexpr std::int64_t kMaxMockComputes = 100;

struct MockMode {
  orvek_testing::MockSettings settings;
  std::int64_t computes = 1;
  std::int64_t cpu_count = 32;
  std::int64_t ram_gib = 32;
  std::chrono::milliseconds operation_delay{100};
  std::chrono::milliseconds boot_delay{1000};
  std::string admin_username = "admin";
};

// Parses and checks the -mock text. std::runtime_error with the reason.
MockMode parse_mock_mode(const std::string& text);

// Stores the rows of the mock hosts that the database lacks; returns how many were added.
std::size_t register_mock_hosts(orvek_core::db::DbHandler& db, const MockMode& mode);

// The bridge devices every simulated connector host starts with.
std::vector<orvek_drivers::BaseLldAccessor::Bridge> mock_connector_bridges();

// The accessor of every compute host row in mock mode: a simulated host with the mode's
// resources and delays, node events sent as a real host sends them, captures refused, console
// history from `history`.
orvek_core::controller::LldFactory mock_lld_factory(
    boost::asio::any_io_executor executor, const MockMode& mode,
    std::function<std::string(const std::string& console_key, std::int64_t lines)> history);

// The image store of the mock mode: a disk image missing from the store is reported as a 1 GiB
// raw image, since no simulated node reads its disk; every other answer is the store's own (a
// file missing from the drop folder is missing).
class MockImageStore final : public orvek_core::core_driver::BaseDriverAccessor {
 public:
  using BaseDriverAccessor::BaseDriverAccessor;
  orvek_core::common::Awaitable<orvek_core::Dict> get_image_info(std::string name, bool dropfolder) override;
};

// The consoles of running nodes now, as the console producer wants them.
std::map<std::string, SimulatedConsole> running_simulated_consoles(
    orvek_core::controller::CoreController& controller, orvek_core::db::DbHandler& db,
    orvek_core::node_definitions::NodeDefinitionManager& nd);

// The controller service's database handler as the mock settings' administrator sink: one
// administrator account with the given name, full name, description and e-mail, committed.
// The user management refuses a name in use, an empty or placeholder name or password.
class ServiceAdminHandler final : public orvek_testing::AdminUserHandler {
 public:
  ServiceAdminHandler(orvek_core::db::DbHandler& db, orvek_core::system_admin::UserManagement& users)
      : db_(db), users_(users) {}
  orvek_core::common::Awaitable<void> create_admin_user(std::string username, std::string password,
                                                        std::string fullname, std::string description,
                                                        std::string email) override;

 private:
  orvek_core::db::DbHandler& db_;
  orvek_core::system_admin::UserManagement& users_;
};

}  // namespace service
