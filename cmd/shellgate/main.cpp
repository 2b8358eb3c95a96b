// shellgate: the console server's SSH service; users log in with their controller credentials
// and get the terminal-server menu, administrators upload node images into the drop folder.
#include "pkg/shellgate/program.h"

int main(int argc, char** argv) { return shellgate::Main(argc, argv); }
