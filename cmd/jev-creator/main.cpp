/*
 * Leaves all work to CreatorMain, whose return value becomes the exit status.
 */
#include "pkg/jev/creator.h"

int main(int argc, char** argv) { return pkg::jev::CreatorMain(argc, argv); }
