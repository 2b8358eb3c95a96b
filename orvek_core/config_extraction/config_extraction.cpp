/*
 * Guards and runs the fetching of a node's configuration. The constructor settles once whether the
 * socktty binary is usable; an extraction then checks that result, the extractor and the node's
 * serial console before it awaits the extractor.
 */
#include "orvek_core/config_extraction/config_extraction.h"

#include <unistd.h>

#include <system_error>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/models/models.h"

namespace orvek_core::config_extraction {

namespace {

common::Logger& log() {
  return common::get_logger("orvek_core.config_extraction.config_extraction");
}

bool executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  // A directory can pass the X_OK test too, hence the regular-file check; with ec, a missing path
  // gives false instead of throwing.
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool has_serial_console(const models::Node& node) {
  const models::NodeDeployment* dep = node.deployment();
  if (dep == nullptr) return false;
  for (const auto& serial : dep->serial_devices())
    if (serial->console_key()) return true;
  return false;
}

}  // namespace

ConfigExtractionManager::ConfigExtractionManager()
    : ConfigExtractionManager(ConfigExtractionOptions{}) {}

// The path is read from options_, which is initialised first because it is declared first; the
// parameter has been moved from by then.
ConfigExtractionManager::ConfigExtractionManager(ConfigExtractionOptions options)
    : options_(std::move(options)), socktty_present_(executable_file(options_.socktty_binary)) {}

common::Awaitable<std::string> ConfigExtractionManager::extract_node_config(const models::Node& node,
                                                                            Dict qatra_data) {
  std::string reason;
  if (!socktty_present_) {
    reason = "socktty is not installed at " + options_.socktty_binary.string();
  } else if (!options_.extractor) {
    reason = "no console extractor is configured";
  } else if (!has_serial_console(node)) {
    reason = "the node has no serial console";
  }
  if (!reason.empty()) {
    log().warning("Unable to extract configuration of node %s: %s", node.id(), reason);
    throw common::ConfigExtractionNotPossible(node.label());
  }
  log().info("Extracting configuration of node %s", node.id());
  // node is held by reference, so the caller must keep it alive until this finishes; qatra_data
  // was taken by value and lives in the coroutine frame.
  std::string config = co_await options_.extractor(node, qatra_data);
  co_return config;
}

}  // namespace orvek_core::config_extraction
