/*
 * Hands the command line to PortkeepMain and exits with its result.
 */
#include "pkg/portkeep/portkeep.h"

int main(int argc, char** argv) { return pkg::portkeep::PortkeepMain(argc, argv); }
