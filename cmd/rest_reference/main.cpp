// rest_reference: writes the controller service's REST reference (Markdown) from its route table.
//   rest_reference                 the reference on standard output
//   rest_reference -o docs/rest.md  written to a file
//   rest_reference -check docs/rest.md   exit 1 when the file differs from the table
#include <fstream>
#include <iostream>
#include <sstream>

#include "pkg/kit/flags.h"
#include "service/api/rest_reference.h"

int main(int argc, char** argv) {
  pkg::kit::FlagSet fs("rest_reference");
  auto* output = fs.String("o", "", "write the reference to this file instead of standard output");
  auto* check = fs.String("check", "", "compare this file with the reference; exit 1 when it differs");
  fs.SetUsageHeader([](std::ostream& out) {
    out << "rest_reference: the controller service's REST reference (Markdown), generated from its route table\n"
           "usage: rest_reference [-o FILE | -check FILE]\n";
  });
  fs.ParseOrExit(argc, argv);
  if (fs.NArg() > 0) {
    std::cerr << "unexpected argument " << fs.Arg(0) << "\n";
    fs.Usage();
    return 2;
  }
  const std::string text = service::api::rest_reference();
  if (!check->empty()) {
    std::ifstream in(*check, std::ios::binary);
    std::ostringstream have;
    have << in.rdbuf();
    if (!in || have.str() != text) {
      std::cerr << *check << " differs from the route table; regenerate it: "
                << "cmake --build --preset test --target rest_reference_doc\n";
      return 1;
    }
    return 0;
  }
  if (output->empty()) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(*output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << *output << "\n";
    return 1;
  }
  return 0;
}
