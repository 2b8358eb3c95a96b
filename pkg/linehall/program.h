#pragma once
// linehall's program: command line, configuration, REST client, welcome text, line editor and
// command loop. Returns the exit status.
namespace linehall {

int Main(int argc, char** argv);

}  // namespace linehall
