#include <iostream>
#include <string>
#include <vector>

#include "pkg/riveduda/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return pkg::riveduda::Main(argv[0], args, pkg::riveduda::ProcessEnvironment(), std::cout, std::cerr);
}
