// fabric: carries frames between node interfaces, across hosts and to outside networks.
#include "pkg/fabric/daemon.h"

int main(int argc, char** argv) { return pkg::fabric::RunDaemon(argc, argv); }
