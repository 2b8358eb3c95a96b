#pragma once
// The ttyplex program: banner, flags, stop signals, the service's run.
namespace pkg::ttyplex {

// Runs the program; returns its exit status (0 once the service has stopped).
int RunDaemon(int argc, char** argv);

}  // namespace pkg::ttyplex
