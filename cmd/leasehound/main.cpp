/*
 * Runs LeasehoundMain on the command line; its result is the exit status.
 */
#include "pkg/snooper/daemon.h"

int main(int argc, char** argv) { return pkg::snooper::LeasehoundMain(argc, argv); }
