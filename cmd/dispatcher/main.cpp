// dispatcher: the websocket hub of the controller host for consoles, screens and captures.
#include "pkg/dispatcher/daemon.h"

int main(int argc, char** argv) { return pkg::dispatcher::RunDaemon(argc, argv); }
