// A stand-in for the terminal-server menu in the SSH service's tests: reports how it was started
// (arguments, environment, ids, terminal size) and then does what its command asks.
//
//   (no arguments)   report, then per input line: "size" prints the terminal size, "quit" ends
//                    with status 0, anything else is echoed back as "got: <line>"
//   (flags) -c "exit N"  report, then end with status N (the menu's other flags come first)
//   -c "cat"         report, then copy standard input to standard output until its end
//   -c <other>       report, status 0
#include <grp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

extern char** environ;

namespace {

void Size() {
  winsize ws{};
  if (::ioctl(0, TIOCGWINSZ, &ws) == 0) {
    std::cout << "size: rows=" << ws.ws_row << " cols=" << ws.ws_col << "\n";
  } else {
    std::cout << "size: none\n";
  }
}

void Report(int argc, char** argv) {
  std::cout << "argv:";
  for (int i = 1; i < argc; ++i) std::cout << " [" << argv[i] << "]";
  std::cout << "\nenv:";
  for (char** e = environ; *e != nullptr; ++e) std::cout << " [" << *e << "]";
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  ::getresuid(&ru, &eu, &su);
  ::getresgid(&rg, &eg, &sg);
  std::cout << "\nids: uid=" << ru << "," << eu << "," << su << " gid=" << rg << "," << eg << ","
            << sg << " groups=" << ::getgroups(0, nullptr) << "\n";
  Size();
  std::cout << "ready\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  Report(argc, argv);
  // The command after "-c", wherever the menu's other flags put it.
  int c = 1;
  while (c + 1 < argc && std::string(argv[c]) != "-c") ++c;
  if (c + 1 < argc) {
    const std::string cmd = argv[c + 1];
    if (cmd.rfind("exit ", 0) == 0) return std::atoi(cmd.c_str() + 5);
    if (cmd == "cat") {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) {
        if (::write(1, buf, static_cast<std::size_t>(n)) != n) return 1;
      }
    }
    return 0;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "size") {
      Size();
    } else if (line == "quit") {
      return 0;
    } else {
      std::cout << "got: " << line << "\n";
    }
    std::cout << std::flush;
  }
  return 0;
}
