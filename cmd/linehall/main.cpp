// linehall: the text menu an SSH user of the console server lands in; lists the user's labs and
// consoles and opens a console through socktty.
#include "pkg/linehall/program.h"

int main(int argc, char** argv) { return linehall::Main(argc, argv); }
