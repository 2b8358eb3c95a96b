// pktsplit: stores the fabrics' link captures and turns them into live packet summaries.
#include "pkg/pktsplit/daemon.h"

int main(int argc, char** argv) { return pkg::pktsplit::RunDaemon(argc, argv); }
