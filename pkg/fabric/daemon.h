#pragma once
// The fabric daemon: banner, flags, start-up in order, serving, and the orderly shutdown.
namespace pkg::fabric {

// Runs the daemon; returns the process exit status (0 after an orderly shutdown, 1 when the bind
// information, the fabric or the API listener cannot be built, 2 on a flag error).
int RunDaemon(int argc, char** argv);

}  // namespace pkg::fabric
