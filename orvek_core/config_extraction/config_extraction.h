#pragma once
// The configuration extraction manager: fetches the running configuration of a booted node
// over its serial console. Extraction needs the console client socktty installed; whether it
// is decides `socktty_binary_present`, which the controller reports at start and in its
// diagnostics.
//
// The console dialogue itself (log in with the node's test-automation credentials, ask for the
// configuration, collect the answer) is the extractor, a strategy given to the manager. Without
// an extractor, or without socktty, every extraction is refused with
// ConfigExtractionNotPossible.
#include <filesystem>
#include <functional>
#include <string>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"

namespace orvek_core::models {
class Node;
}

namespace orvek_core::config_extraction {

// Given the node and its test-automation data, the node's running configuration.
using Extractor =
    std::function<common::Awaitable<std::string>(const models::Node& node, const Dict& qatra_data)>;

struct ConfigExtractionOptions {
  std::filesystem::path socktty_binary = "/usr/local/bin/socktty";
  Extractor extractor;
};

class ConfigExtractionManager {
 public:
  ConfigExtractionManager();
  explicit ConfigExtractionManager(ConfigExtractionOptions options);

  // socktty is installed: an executable regular file (checked once, at construction).
  bool socktty_binary_present() const noexcept { return socktty_present_; }

  // The node's running configuration. ConfigExtractionNotPossible (with the node's label) when
  // socktty is missing, no extractor is set, or the node has no serial console; the
  // extractor's own failures reach the caller unchanged.
  common::Awaitable<std::string> extract_node_config(const models::Node& node, Dict qatra_data);

 private:
  ConfigExtractionOptions options_;
  bool socktty_present_ = false;
};

}  // namespace orvek_core::config_extraction
