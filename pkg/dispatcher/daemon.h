#pragma once
// The dispatcher program: command line, banner, signals, listeners.
namespace pkg::dispatcher {

// Runs the daemon; returns only on a start-up failure, with the exit status.
int RunDaemon(int argc, char** argv);

}  // namespace pkg::dispatcher
