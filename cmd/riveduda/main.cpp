#include <iostream>
#include <string>
#include <vector>

#include "pkg/riveduda/platform.h"
#include "pkg/riveduda/program.h"

// On Windows the program's manifest makes UTF-8 the process's code page, so arguments and
// environment arrive here in UTF-8 as they do elsewhere.
int main(int argc, char** argv) {
  pkg::riveduda::platform::PrepareConsole();
  std::vector<std::string> args(argv + 1, argv + argc);
  return pkg::riveduda::Main(argv[0], args, pkg::riveduda::ProcessEnvironment(), std::cout, std::cerr);
}
