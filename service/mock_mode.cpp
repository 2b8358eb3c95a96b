/*
 * Turns the -mock text into checked settings and supplies what the service needs to run without
 * real compute hosts: host rows, simulated host accessors, an image store that tolerates missing
 * images, and the list of consoles to simulate. The parsed MockMode feeds both the stored rows and
 * the accessors. An accessor takes its identity and roles from the database row but its resources
 * and delays from the mode, so a restart with another text changes the latter for rows that
 * already exist.
 */
#include "service/mock_mode.h"

#include <set>
#include <stdexcept>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_drivers/testing/simulated_compute_host.h"
#include "pkg/kit/log.h"
#include "testing/mock_compute_hosts.h"

namespace service {

namespace m = orvek_core::models;
namespace log = pkg::kit::log;
using orvek_testing::MockSettings;
using orvek_testing::MockValue;

namespace {

// Both bounds are allowed values. A value of another type, such as a T/F flag, fails with the same
// message as a number out of range.
std::int64_t mock_integer(const MockValue& v, std::string_view name, std::int64_t low, std::int64_t high) {
  const auto* n = std::get_if<std::int64_t>(&v);
  if (n == nullptr || *n < low || *n > high)
    throw std::runtime_error("-mock: " + std::string(name) + " must be an integer from " + std::to_string(low) +
                             " to " + std::to_string(high) + ", not " + orvek_testing::describe(v));
  return *n;
}

}  // namespace

MockMode parse_mock_mode(const std::string& text) {
  // The seventh value is a password: refused before anything reads it.
  std::size_t colons = 0;
  // Index just after the sixth colon. In "2:F:1:4:8:bob:pw" that is 14, where "pw" begins, so the
  // text is refused; "2:F:1:4:8:bob:" ends there, its field is empty and parsing goes on.
  std::size_t seventh = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') continue;
    if (++colons == 6) seventh = i + 1;
  }
  if (seventh != std::string::npos && seventh < text.size() && text[seventh] != ':')
    throw std::runtime_error(
        "-mock: the password field is refused (a command line is visible to every user of the machine); "
        "give the administrator's password with -admin-secret-file, or let the service write a random one");
  MockMode mode;
  try {
    // The parser's std::invalid_argument is turned into the std::runtime_error that callers of
    // this function are promised.
    mode.settings = MockSettings::from_config(text);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("-") + e.what());
  }
  const MockSettings& s = mode.settings;
  mode.computes = mock_integer(s.computes, "computes", 0, kMaxMockComputes);
  // Only checked here: the value has no field of its own in MockMode and stays in `settings`, from
  // which the host rows are made.
  if (!std::holds_alternative<bool>(s.controller_sim))
    throw std::runtime_error("-mock: controller_sim must be T or F, not " + orvek_testing::describe(s.controller_sim));
  // A scale of 10 gives 100 ms for an operation and 1,000 ms for a boot, and the limit of 1000
  // gives 10 s and 100 s.
  const std::int64_t scale = mock_integer(s.scale_time, "scale_time", 0, 1000);
  mode.operation_delay = std::chrono::milliseconds(scale * 10);
  mode.boot_delay = std::chrono::milliseconds(scale * 100);
  mode.cpu_count = mock_integer(s.cpu_count, "cpu_count", 1, 4096);
  mode.ram_gib = mock_integer(s.ram, "ram", 1, 65536);
  // A name equal to the settings' own default counts as not given, which leaves MockMode's "admin"
  // in place.
  if (s.username != MockSettings{}.username) mode.admin_username = s.username;
  return mode;
}

// Rows are matched by id alone, and one that exists is left as it is even when the settings now
// differ. All additions share one commit, so a failure before it stores none of them.
std::size_t register_mock_hosts(orvek_core::db::DbHandler& db, const MockMode& mode) {
  auto session = db.db_session_cls()();
  std::set<std::string> stored;
  for (const auto& row : session.all<m::ComputeHost>()) stored.insert(row->id());
  std::size_t added = 0;
  for (auto& host : orvek_testing::mock_compute_hosts(mode.settings)) {
    if (stored.contains(host->id())) continue;
    session.add(host);
    ++added;
  }
  session.commit();
  return added;
}

std::vector<orvek_drivers::BaseLldAccessor::Bridge> mock_connector_bridges() {
  return {{.device_name = "bridge0", .label = "NAT", .up = true},
          {.device_name = "bridge1", .label = "System Bridge", .up = true}};
}

orvek_core::controller::LldFactory mock_lld_factory(
    boost::asio::any_io_executor executor, const MockMode& mode,
    std::function<std::string(const std::string& console_key, std::int64_t lines)> history) {
  // The factory outlives this call, so it captures copies of the mode and the history function
  // rather than references.
  return [executor, mode, history](const m::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
    auto host = std::make_shared<orvek_drivers::testing::SimulatedComputeHost>(executor, row.id());
    host->hostname_value = row.hostname();
    host->server_address_value = row.server_address();
    host->connector = row.is_connector();
    // The bridges a connector host offers its external-connector nodes from the start.
    if (row.is_connector()) host->bridges = mock_connector_bridges();
    host->simulator = row.is_simulator();
    host->admission_state_value = row.admission_state();
    host->send_node_events = true;
    host->operation_delay = mode.operation_delay;
    host->set_resources(mode.cpu_count, mode.ram_gib);
    host->refuse_captures("packet captures are not available on a simulated compute host");
    // A host that runs for days: no call log.
    host->script().set_recording(false);
    host->console_history_source = history;
    return host;
  };
}

orvek_core::common::Awaitable<orvek_core::Dict> MockImageStore::get_image_info(std::string name, bool dropfolder) {
  // An upload is looked for in the drop folder: one that is not there is missing, here as
  // anywhere, so that the reply names the places looked in.
  if (dropfolder) co_return co_await BaseDriverAccessor::get_image_info(name, dropfolder);
  // Only the image-not-found error is replaced by the made-up answer; any other failure reaches
  // the caller. The size is 1 << 30, or 1,073,741,824 bytes, computed as a 64-bit integer.
  try {
    co_return co_await BaseDriverAccessor::get_image_info(name, dropfolder);
  } catch (const orvek_core::common::ReferencePlatformImageNotFound&) {
  }
  co_return orvek_core::Dict{{"format", "raw"}, {"virtual-size", std::int64_t{1} << 30}, {"filename", name}};
}

// Builds a fresh snapshot on each call. SimulatedConsoles::Update compares such a map with the
// consoles it holds, so a key missing here makes it drop that console and its history.
std::map<std::string, SimulatedConsole> running_simulated_consoles(
    orvek_core::controller::CoreController& controller, orvek_core::db::DbHandler& db,
    orvek_core::node_definitions::NodeDefinitionManager& nd) {
  std::map<std::string, SimulatedConsole> out;
  auto session = db.db_session_cls()();
  const orvek_core::Dict keys = controller.get_all_console_keys(session);
  for (const auto& [key, entry] : keys.items()) {
    SimulatedConsole console;
    console.label = entry.value("label", "");
    console.line = entry.value("line", std::int64_t{0});
    // A missing node_id, node or definition costs only the boot line, not the console. Of several
    // boot-completed lines just the first is used, as printing one is meant to mark the boot as
    // done.
    try {
      auto node = orvek_core::controller::lab_utils::get_node(session, entry.at("node_id").get<std::string>());
      const auto& lines = nd.get_definition(node->node_definition())->boot_completed();
      if (!lines.empty()) console.boot_line = lines.front();
    } catch (const std::exception& e) {
      // Its prompt still comes; its boot then ends by the definition's time-out.
      if (log::V(2)) log::Info("simulated console {}: no boot line: {}", key, e.what());
    }
    out.emplace(key, std::move(console));
  }
  return out;
}

// The account and its details are set in one session with a single commit, so an exception on the
// way leaves no half-filled administrator behind.
orvek_core::common::Awaitable<void> ServiceAdminHandler::create_admin_user(std::string username, std::string password,
                                                                           std::string fullname,
                                                                           std::string description,
                                                                           std::string email) {
  auto session = db_.db_session_cls()();
  auto user = users_.create_admin_user(session, username, password);
  user->set_fullname(fullname);
  user->set_description(description);
  user->set_email(email);
  session.commit();
  co_return;
}

}  // namespace service
