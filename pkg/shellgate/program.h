#pragma once
// shellgate's program: command line, host key, user and group, listening socket, the drop of
// rights, then serving. Returns the exit status.
namespace shellgate {

int Main(int argc, char** argv);

}  // namespace shellgate
