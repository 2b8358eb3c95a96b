#pragma once
// A network namespace made by a test, entered by the calling thread (so the daemon child, the
// HTTP client and the frame injection all live in it) and always deleted again.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pkg::snooper::testing {

class TestNetns {
 public:
  explicit TestNetns(std::string name) : name_(std::move(name)) {
    Run("ip netns del " + name_ + " 2>/dev/null");
    ok_ = Run("ip netns add " + name_);
    if (!ok_) return;
    origin_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = origin_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    entered_ = ok_;
    ok_ = ok_ && Run("ip link set lo up");
  }
  ~TestNetns() {
    if (entered_) ::setns(origin_, CLONE_NEWNET);
    if (origin_ >= 0) ::close(origin_);
    Run("ip netns del " + name_ + " 2>/dev/null");
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  // Runs a shell command in the namespace (the calling thread is in it already).
  static bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

 private:
  std::string name_;
  int origin_ = -1;
  bool ok_ = false;
  bool entered_ = false;
};

}  // namespace pkg::snooper::testing
