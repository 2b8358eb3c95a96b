#pragma once
// Running the OpenSSH tools (and other programs) from the SSH service's tests: exact
// environment, given input, collected output, bounded time; and reading a terminal until a text.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/kit/child_process.h"

namespace shellgate_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                           fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

struct ToolRun {
  int code = -1;  // exit status; 128 + signal; -1 when it did not end in time
  std::string out;
  std::string err;
};

// Runs a program with exactly `env`, feeds it `input`, collects its output; bounded in time.
inline ToolRun RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& input = {}, std::chrono::seconds limit = 60s) {
  ToolRun r;
  char errpath[] = "/tmp/shellgate_tool_err_XXXXXX";
  const int errfd = ::mkstemp(errpath);
  pkg::kit::ChildOptions o;
  o.program = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = env;
  o.stderr_fd = errfd;
  std::string error;
  auto child = pkg::kit::ChildProcess::Start(o, error);
  if (!child) {
    r.err = error;
    ::close(errfd);
    ::unlink(errpath);
    return r;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not end the test
  // Fed from a thread of its own: a program that echoes would otherwise fill both pipes.
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(child->stdin_fd(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    child->CloseStdin();
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = child->stdout_fd(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  if (auto st = child->WaitFor(deadline)) {
    feeder.join();
    r.code = st->exited ? st->code : 128 + st->signal;
  } else {
    child->Kill();
    feeder.join();
  }
  r.err = ReadFile(errpath);
  ::close(errfd);
  ::unlink(errpath);
  return r;
}

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Reads a terminal's controller side into `screen` until `needle` shows (30 s at most).
inline bool ReadUntil(int fd, std::string& screen, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!Contains(screen, needle) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 200) != 1) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  return Contains(screen, needle);
}

}  // namespace shellgate_test
