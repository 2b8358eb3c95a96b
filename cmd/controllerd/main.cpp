// controllerd: the controller service (modules, REST and internal paths, heartbeat).
#include "service/daemon.h"

int main(int argc, char** argv) { return service::RunDaemon(argc, argv); }
