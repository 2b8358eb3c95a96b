/*
 * Keeps two maps in step, one from node id to watch and one from console key back to node id, and
 * carries each watch from registration to its end. `monitor_vm` enters the watch in both maps
 * before it sends the request; `stop_monitor`, `heartbeat` and `handle_event` end it through
 * `finish`, which clears the maps first and talks to the dispatcher last. Other calls may change
 * the maps during a co_await, so `monitor_vm` and `heartbeat` look a watch up again and compare
 * its generation before they act on it.
 */
#include "orvek_core/boot_progress/boot_progress.h"

#include <regex>

#include "orvek_core/common/logging.h"
#include "orvek_core/models/models.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "pkg/net/async_http_client.h"

namespace orvek_core::boot_progress {

using common::BootProgressCompletedMethod;

namespace {

common::Logger& log() { return common::get_logger("orvek_core.boot_progress.boot_progress"); }

// Console keys go into the dispatcher's query text: only a UUID is accepted as one.
bool is_uuid_text(const std::string& s) {
  // regex_match has to cover the whole text, so a UUID followed by "&x=1" is refused and cannot
  // add a query parameter.
  static const std::regex re("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return std::regex_match(s, re);
}

// The console key of the node's first serial console, if it has one.
std::optional<std::string> first_console_key(const models::Node& node) {
  const models::NodeDeployment* dep = node.deployment();
  if (dep == nullptr) return std::nullopt;
  // Only device number 0 counts: a node whose keys sit on other devices yields nullopt and ends up
  // NOT_MONITORED.
  for (const auto& serial : dep->serial_devices()) {
    if (serial->device_number() == 0 && serial->console_key() &&
        is_uuid_text(*serial->console_key()))
      return serial->console_key();
  }
  return std::nullopt;
}

std::string describe(const pkg::net::ClientResult& r) {
  if (!r.ok()) return r.error;
  return std::to_string(r.response.status) + " " + r.response.body;
}

}  // namespace

BootProgressMonitor::BootProgressMonitor(node_definitions::NodeDefinitionManager& nd_manager,
                                         BootProgressOptions options)
    : nd_manager_(nd_manager), options_(std::move(options)) {
  if (options_.dispatcher_url) {
    // `progress_url` appends a path that starts with a slash, so trailing ones are dropped to
    // avoid a double slash.
    while (!options_.dispatcher_url->empty() && options_.dispatcher_url->back() == '/')
      options_.dispatcher_url->pop_back();
    pkg::net::ClientOptions client;
    client.total_timeout = options_.request_timeout;
    client.connect_timeout = options_.request_timeout;
    http_ = std::make_unique<pkg::net::AsyncHttpClient>(client, 1);
  }
}

// Defined here because the header only forward-declares AsyncHttpClient, and unique_ptr needs the
// complete type to delete it.
BootProgressMonitor::~BootProgressMonitor() = default;

bool BootProgressMonitor::is_dispatcher_present() const noexcept {
  // The flag starts out true, so a configured dispatcher counts as present until a first exchange
  // fails.
  return http_ != nullptr && dispatcher_reachable_;
}

std::string BootProgressMonitor::progress_url(const std::string& console_key) const {
  // Needs a configured URL; callers get here only when `http_` exists, which implies one.
  return *options_.dispatcher_url + "/api/progress?uuid=" + console_key;
}

void BootProgressMonitor::emit(const std::string& node_id, BootProgressCompletedMethod method) {
  log().info("Boot of node %s complete (%s)", node_id, std::string(common::enum_name(method)));
  if (!emitter_) {
    log().warning("No event transmitter for boot progress of node %s", node_id);
    return;
  }
  emitter_(std::make_shared<common::BootProgressCompletedEvent>(node_id, method));
}

common::Awaitable<bool> BootProgressMonitor::register_watcher(const Watch& watch) {
  std::string body;
  for (const auto& line : watch.expected) body += line + "\n";
  // At most two rounds: a 406 for an existing entry leads to POST, DELETE, POST, and a second
  // refusal is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built before the await: GCC 12 cannot keep braced string arrays in a coroutine frame.
    pkg::net::ClientRequest req;
    req.method = "POST";
    req.url = progress_url(watch.console_key);
    req.headers.emplace_back(std::string("Content-Type"), std::string("text/plain"));
    req.body = body;
    req.send_body = true;
    auto r = co_await http_->Do(std::move(req));
    // Any HTTP answer counts as reached, even a 406; only a failed exchange clears the flag.
    dispatcher_reachable_ = r.ok();
    if (r.ok() && r.response.status == 200) co_return true;
    // A watcher left from an earlier start of the node: replace it once.
    if (attempt == 0 && r.ok() && r.response.status == 406 &&
        r.response.body.find("entry already exists") != std::string::npos) {
      co_await remove_watcher(watch.console_key);
      continue;
    }
    log().warning("Unable to register boot progress watcher for node %s: %s", watch.node_id,
                  describe(r));
    break;
  }
  co_return false;
}

common::Awaitable<void> BootProgressMonitor::remove_watcher(const std::string& console_key) {
  pkg::net::ClientRequest req;
  req.method = "DELETE";
  req.url = progress_url(console_key);
  auto r = co_await http_->Do(std::move(req));
  dispatcher_reachable_ = r.ok();
  // 404: the dispatcher no longer holds it (it restarted); nothing left to remove.
  if (!r.ok() || (r.response.status != 200 && r.response.status != 404))
    log().warning("Unable to remove boot progress watcher %s: %s", console_key, describe(r));
}

common::Awaitable<void> BootProgressMonitor::finish(
    Watch watch, std::optional<BootProgressCompletedMethod> method) {
  // `watch` is a by-value copy because callers pass the very map entry erased here. Erasing before
  // the emit and the await means that a console line or heartbeat arriving during the DELETE finds
  // nothing, so a watch completes at most once.
  watches_.erase(watch.node_id);
  by_console_.erase(watch.console_key);
  if (method) emit(watch.node_id, *method);
  // While the POST is still out `registered` is false and nothing is sent; `monitor_vm` removes
  // the late watcher when it resumes.
  if (watch.registered && http_) co_await remove_watcher(watch.console_key);
}

common::Awaitable<void> BootProgressMonitor::monitor_vm(const models::Node& node) {
  const std::string node_id = node.id();
  // Looked up before the old watch is ended, so an unknown definition throws and leaves a running
  // watch untouched.
  auto nd = nd_manager_.get_definition(node.node_definition());
  if (auto old = watches_.find(node_id); old != watches_.end())
    co_await finish(old->second, std::nullopt);

  auto console_key = first_console_key(node);
  if (!http_ || !console_key || nd->boot_completed().empty()) {
    log().info("Boot progress of node %s not monitored", node_id);
    emit(node_id, BootProgressCompletedMethod::NOT_MONITORED);
    co_return;
  }
  Watch watch;
  watch.node_id = node_id;
  watch.console_key = *console_key;
  watch.expected = nd->boot_completed();
  // Boot time runs from here, so the time spent registering counts towards it.
  watch.deadline = options_.now() + std::chrono::seconds(nd->boot_timeout());
  watch.generation = next_generation_++;
  // Two nodes may carry the same console key; the earlier watch ends without a completion, since
  // `by_console_` can name only one node per key.
  if (auto other = by_console_.find(watch.console_key); other != by_console_.end())
    co_await finish(watches_.at(other->second), std::nullopt);
  // Entered before the POST goes out, so that a stop or a matching line during the request already
  // finds the watch.
  watches_[node_id] = watch;
  by_console_[watch.console_key] = node_id;
  log().info("Monitoring boot progress of node %s", node_id);

  const bool registered = co_await register_watcher(watch);
  // The watch may have ended (stopped, completed, replaced) while the request was out.
  auto it = watches_.find(node_id);
  // The node id alone is not enough: a restart during the await leaves a new watch under the same
  // id, and only the generation tells them apart.
  if (it == watches_.end() || it->second.generation != watch.generation) {
    if (registered) co_await remove_watcher(watch.console_key);
    co_return;
  }
  // Without a watcher the boot completes when its time is up.
  it->second.registered = registered;
}

common::Awaitable<void> BootProgressMonitor::stop_monitor(const models::Node& node) {
  auto it = watches_.find(node.id());
  if (it == watches_.end()) co_return;
  log().info("Stopped monitoring boot progress of node %s", node.id());
  co_await finish(it->second, std::nullopt);
}

common::Awaitable<void> BootProgressMonitor::heartbeat(std::int64_t /*count*/) {
  const auto now = options_.now();
  // Copied out first, because `finish` erases from `watches_` and would break an iteration over
  // it.
  std::vector<Watch> expired;
  for (const auto& [id, w] : watches_)
    if (now >= w.deadline) expired.push_back(w);
  for (auto& w : expired) {
    // An earlier finish may have awaited; the watch may be gone or replaced by now.
    auto it = watches_.find(w.node_id);
    if (it == watches_.end() || it->second.generation != w.generation) continue;
    co_await finish(it->second, BootProgressCompletedMethod::TIMEOUT);
  }
}

common::Awaitable<void> BootProgressMonitor::handle_event(std::string node_key, std::string line) {
  auto key = by_console_.find(node_key);
  if (key == by_console_.end()) {
    log().debug("Ignoring console line of unwatched console %s", node_key);
    co_return;
  }
  const Watch& watch = watches_.at(key->second);
  for (const auto& expected : watch.expected) {
    // A substring match, so prompts with padding or a host name in front still count.
    if (line.find(expected) != std::string::npos) {
      co_await finish(watch, BootProgressCompletedMethod::CONSOLE);
      co_return;
    }
  }
  log().debug("Console line of %s is no boot sign: %s", node_key, line);
}

}  // namespace orvek_core::boot_progress
