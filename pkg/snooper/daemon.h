#pragma once
// The leasehound program: banner, flags, configuration, HTTP API and orderly shut-down.
namespace pkg::snooper {

// Returns the exit status: 0 after a shut-down by signal, 1 when the API cannot listen, 2 for
// a bad command line (the flag parser exits itself for -h and errors).
int LeasehoundMain(int argc, char** argv);

}  // namespace pkg::snooper
