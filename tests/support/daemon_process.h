#pragma once
// Runs a daemon binary as a child process on free loopback ports and stops it again.
//
//   auto d = tests::support::DaemonProcess::Start({
//       .binary = ORVEK_BIN_DIR "/dispatcher",
//       .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock"},
//       .ports = 1,
//   });
//   ASSERT_TRUE(d) << d.error;
//   ... talk to 127.0.0.1:d->port(0) ...
//   int status = d->Stop();  // SIGTERM, then SIGKILL after the grace; exit status or -signal
//
// In arguments and environment values, "{portN}" becomes the N-th free port and "{tmp}" a
// temporary directory removed with the object. The child's standard output and error go to
// files that stdout_text()/stderr_text() read. The child is killed if the test process dies.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tests::support {

// A TCP port that was free a moment ago on every address, picked as FreePortRun picks.
std::uint16_t FreeLoopbackPort();

// The same for a UDP port.
std::uint16_t FreeUdpPort();

// The first of `n` consecutive TCP ports that are free now on every address (IPv4 and IPv6),
// between 20000 and 32700: below the kernel's ephemeral range, so no outgoing connection takes
// one between this probe and the bind of the program under test; only ports picked the same way
// can collide, and the pick is random. 0 when none was found.
std::uint16_t FreePortRun(int n);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

// Sends `text` on a new connection to 127.0.0.1:port and returns what comes back until the peer
// closes it or `timeout` passes without a byte; "connect failed" when nothing listens.
std::string RawExchange(std::uint16_t port, std::string_view text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct DaemonOptions {
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the test's environment
  int ports = 0;  // free ports to allocate ({port0} ...)
  // Wait until this port index accepts connections before Start returns (-1: do not wait).
  int wait_port = 0;
  // Generous: a sanitizer build on a machine busy with the whole suite can take many seconds to
  // listen, and a daemon that fails to start ends the wait at once.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(30)};
  std::string stdin_text;  // written to the child's standard input, which is then closed
};

class DaemonProcess {
 public:
  struct StartResult {
    std::unique_ptr<DaemonProcess> process;
    std::string error;  // why it did not start (with the child's stderr when it exited)
    explicit operator bool() const { return process != nullptr; }
    DaemonProcess* operator->() const { return process.get(); }
  };
  static StartResult Start(DaemonOptions opts);

  ~DaemonProcess();  // Stop() when still running
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port(int i = 0) const { return ports_.at(static_cast<std::size_t>(i)); }
  const std::filesystem::path& tmp_dir() const { return tmp_; }
  bool running();
  // Sends `sig` and waits up to `grace`; then SIGKILL. Returns the exit status, or minus the
  // signal number when the child died of a signal.
  int Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
  void Signal(int sig);
  // Waits for the child to exit on its own; returns its status as Stop does, or nullopt-like
  // INT32_MIN on timeout.
  int Wait(std::chrono::milliseconds timeout);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  DaemonProcess() = default;
  bool Reap(bool block, int& status);
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::vector<std::uint16_t> ports_;
  std::filesystem::path tmp_;
};

}  // namespace tests::support
