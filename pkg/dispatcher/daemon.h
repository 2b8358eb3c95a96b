#pragma once
// The dispatcher program: command line, banner, signals, listeners.
#include <optional>
#include <string>

namespace pkg::dispatcher {

// The allocator settings the daemon runs with, given the GLIBC_TUNABLES text it started with
// (null when unset): that text with each of the daemon's settings the operator did not give
// already appended, or nullopt when nothing is missing.
//
// A crowd of sockets that came and went leaves each I/O thread's cache of freed chunks (up to
// seven per size) scattered over the heap, and with an arena per thread, memory the crowd used
// in every arena; each cached chunk keeps its page resident after malloc_trim. The daemon runs
// without the per-thread cache and with two arenas. The allocator reads these only at start.
std::optional<std::string> AllocatorTunables(const char* current);

// Runs the daemon; returns only on a start-up failure, with the exit status.
int RunDaemon(int argc, char** argv);

}  // namespace pkg::dispatcher
