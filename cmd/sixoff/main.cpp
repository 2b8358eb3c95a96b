/*
 * Hands the command line to SixoffMain and returns its result.
 */
#include "pkg/fabric/sixoff.h"

int main(int argc, char** argv) { return pkg::fabric::SixoffMain(argc, argv); }
