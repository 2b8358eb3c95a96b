/*
 * Calls SpliceMain with the unchanged arguments and exits with what it returns.
 */
#include "pkg/jev/splice.h"

int main(int argc, char** argv) { return pkg::jev::SpliceMain(argc, argv); }
