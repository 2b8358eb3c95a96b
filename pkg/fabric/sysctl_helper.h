#pragma once
// The fabric's keeper of one sixoff process, fed one TAP name per line.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/fabric/hooks.h"
#include "pkg/fabric/types.h"
#include "pkg/kit/child_process.h"

namespace pkg::fabric {

inline constexpr char kSixoffPath[] = "/usr/local/bin/sixoff";

class ProcessSysctlHelper : public SysctlHelper {
 public:
  struct Options {
    std::string sudo = "sudo";  // looked up in PATH when it has no "/"
    std::string program = kSixoffPath;
    // A write that sixoff does not take within this time counts as failed.
    std::chrono::milliseconds writeDeadline{2000};
    // How long Stop waits for the process before it kills it.
    std::chrono::milliseconds stopWait{5000};
  };
  ProcessSysctlHelper();
  explicit ProcessSysctlHelper(Options o);
  ~ProcessSysctlHelper() override;

  void start() override;
  void stop() override;
  void disableIPv6(const std::string& name) override;
  bool enabled() const override;

 private:
  Error startHelperLocked();
  void stopLocked();
  bool writeLocked(const std::string& line, std::string& err);

  const Options opts_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::unique_ptr<pkg::kit::ChildProcess> command_;
};

}  // namespace pkg::fabric
