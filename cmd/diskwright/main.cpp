/*
 * Passes the command line to DiskwrightMain and exits with its result.
 */
#include "pkg/diskwright/diskwright.h"

int main(int argc, char** argv) { return pkg::diskwright::DiskwrightMain(argc, argv); }
