#pragma once
// Helpers of the portkeep suites: a JSON logger whose events the test reads back, and a
// temporary directory.
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/portkeep/log.h"

namespace pkg::portkeep::testing {

class EventLog {
 public:
  explicit EventLog(Level level = Level::kDebug) : log_({.json = true, .level = level, .out = &out_}) {}
  Logger& log() { return log_; }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // The events with this message.
  std::vector<nlohmann::json> with(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (e["message"] == message) out.push_back(e);
    }
    return out;
  }
  std::string text() const { return out_.str(); }
  void clear() { out_.str({}); }

 private:
  std::ostringstream out_;
  Logger log_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "portkeep-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pkg::portkeep::testing
