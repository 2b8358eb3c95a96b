// ttyplex: the consoles and screens of this compute host's domains, carried to the dispatcher.
#include "pkg/ttyplex/daemon.h"

int main(int argc, char** argv) { return pkg::ttyplex::RunDaemon(argc, argv); }
