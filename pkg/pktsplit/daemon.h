#pragma once
// The pktsplit program: command line, banner, socket file, listeners, signals.
#include <string>
#include <vector>

namespace pkg::pktsplit {

// A bare port ("8004") gets ":" put in front; anything with a ":" is used as given.
std::string FixURL(const std::string& address);
// The TCP addresses the API listens on: the loopback addresses for the default (empty) value,
// else the one address after FixURL.
std::vector<std::string> ApiBindAddresses(const std::string& flag_value, int default_port = 8004);

// Runs the daemon; returns only on a start-up failure, with the exit status.
int RunDaemon(int argc, char** argv);

}  // namespace pkg::pktsplit
