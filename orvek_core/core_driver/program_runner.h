#pragma once
// Runs a helper program from the controller's event loop without blocking it and without a
// shell: the program gets an argument vector, a minimal environment, /dev/null as input and no
// descriptor of ours except the one passed on purpose. Its output is read as it comes, capped,
// and the run is bounded in time (the program is killed when the time is up or the output
// exceeds the cap). The child is always reaped, also when the awaiting coroutine is cancelled.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "orvek_core/common/async.h"

namespace orvek_core::core_driver {

struct RunOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t max_stdout = 1 << 20;
  std::size_t max_stderr = 16 << 10;
  // Descriptors handed to the program as descriptors 3, 4, ... in this order.
  std::vector<int> pass_fds;
};

struct ProgramResult {
  int exit_code = -1;   // -1 when the program did not exit normally
  int term_signal = 0;  // the signal that ended it, if any
  bool timed_out = false;
  bool output_truncated = false;  // stdout went over the cap; the program was killed
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out && !output_truncated; }
};

// `argv[0]` is the program's path (no search). Throws common::RuntimeError when it cannot be
// started.
common::Awaitable<ProgramResult> run_program(std::vector<std::string> argv, RunOptions options = {});

}  // namespace orvek_core::core_driver
