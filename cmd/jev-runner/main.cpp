/*
 * Forwards the arguments to RunnerMain and returns its status.
 */
#include "pkg/jevrunner/runner.h"

int main(int argc, char** argv) { return pkg::jevrunner::RunnerMain(argc, argv); }
