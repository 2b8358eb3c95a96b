#pragma once
// The boot progress monitor: tells the controller when a started node has finished booting.
//
// For each node it watches, the monitor takes the lines that the node's definition names as
// signs of a completed boot and asks the dispatcher to report console lines of the node's first
// serial console that contain one of them (POST /api/progress?uuid=<console key>, one expected
// line per body line). The dispatcher posts matching lines back to the controller's web API,
// which hands them to `handle_event`. The boot is complete at the first matching line (method
// CONSOLE), or when the definition's boot time has passed, checked on every heartbeat (TIMEOUT).
// A node that cannot be watched (no dispatcher configured, no serial console, a definition with
// no boot lines) counts as booted at once (NOT_MONITORED). Each completion is sent as a
// BootProgressCompletedEvent through the emitter, and the dispatcher's watcher is removed
// (DELETE /api/progress?uuid=<console key>) as soon as the node is no longer watched.
//
// Runs on the controller's event loop; the HTTP requests run on the HTTP client's workers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/events.h"

namespace pkg::net {
class AsyncHttpClient;
}
namespace orvek_core::models {
class Node;
}
namespace orvek_core::node_definitions {
class NodeDefinitionManager;
}

namespace orvek_core::boot_progress {

using SteadyClock = std::chrono::steady_clock;

struct BootProgressOptions {
  // Base URL of the dispatcher's HTTP API ("http://[::1]:8006"); none: no dispatcher.
  std::optional<std::string> dispatcher_url;
  // Whole exchange with the dispatcher, per request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
  // The clock boot time-outs are measured on (tests replace it).
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

class BootProgressMonitor {
 public:
  using Emitter = std::function<void(common::EventPtr)>;

  BootProgressMonitor(node_definitions::NodeDefinitionManager& nd_manager,
                      BootProgressOptions options = {});
  ~BootProgressMonitor();
  BootProgressMonitor(const BootProgressMonitor&) = delete;
  BootProgressMonitor& operator=(const BootProgressMonitor&) = delete;

  // Where completions go: the transmitter hooked on the controller's event router.
  void set_emitter(Emitter emitter) { emitter_ = std::move(emitter); }

  // A dispatcher is configured and the last exchange with it did not fail to reach it.
  bool is_dispatcher_present() const noexcept;

  // Starts watching the node's boot (a watch already running for it is replaced).
  // NodeDefinitionNotFound when its definition is unknown.
  common::Awaitable<void> monitor_vm(const models::Node& node);
  // Ends the watch of the node, if any, without a completion.
  common::Awaitable<void> stop_monitor(const models::Node& node);
  // Completes the watches whose boot time has passed.
  common::Awaitable<void> heartbeat(std::int64_t count);
  // One console line the dispatcher reported for a console key.
  common::Awaitable<void> handle_event(std::string node_key, std::string line);

  bool is_monitored(const std::string& node_id) const { return watches_.contains(node_id); }
  std::size_t watch_count() const noexcept { return watches_.size(); }

 private:
  struct Watch {
    std::string node_id;
    std::string console_key;
    std::vector<std::string> expected;
    SteadyClock::time_point deadline;
    std::uint64_t generation = 0;
    bool registered = false;  // the dispatcher holds a watcher for it
  };
  void emit(const std::string& node_id, common::BootProgressCompletedMethod method);
  // Ends a watch: emits (unless `method` is empty) and removes the dispatcher's watcher.
  common::Awaitable<void> finish(Watch watch,
                                 std::optional<common::BootProgressCompletedMethod> method);
  common::Awaitable<bool> register_watcher(const Watch& watch);
  common::Awaitable<void> remove_watcher(const std::string& console_key);
  std::string progress_url(const std::string& console_key) const;

  node_definitions::NodeDefinitionManager& nd_manager_;
  BootProgressOptions options_;
  std::unique_ptr<pkg::net::AsyncHttpClient> http_;
  Emitter emitter_;
  bool dispatcher_reachable_ = true;
  std::uint64_t next_generation_ = 1;
  std::map<std::string, Watch> watches_;            // by node id
  std::map<std::string, std::string> by_console_;   // console key -> node id
};

}  // namespace orvek_core::boot_progress
