#pragma once
// Shared pieces of the router-image tool tests: a scratch directory, unix datagram peers, and
// running a program to its end with its output collected.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_program.h"

namespace pkg::jev::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const char* tag) {
    std::string t = std::string("/tmp/") + tag + "-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

inline sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A datagram socket bound at path (a runner's s socket, a router's socket).
inline int BoundDgram(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = UnixAddr(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendDgram(int fd, const std::string& path, const std::string& data) {
  sockaddr_un a = UnixAddr(path);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

// One datagram within the time, or false.
inline bool RecvDgram(int fd, std::string& out, int within_ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, within_ms) <= 0) return false;
  std::vector<char> buf(70000);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return false;
  out.assign(buf.data(), static_cast<std::size_t>(n));
  return true;
}

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program to its end; returns the status and its standard output and error in `out`.
inline int RunToEnd(const std::string& bin, std::vector<std::string> args, const std::filesystem::path& out_file,
                    std::string& out) {
  tests::support::ChildProgram p(bin, std::move(args), out_file);
  const int rc = p.Wait(std::chrono::seconds(30));
  out = p.Output();
  return rc;
}

// Starts a program as jev-runner starts a router: the environment is HOME=/ alone, the working
// directory `cwd`, standard output and error go to `out`. With `chroot_dir` the program runs with
// that directory as its file-system root (cwd is then inside it) and as `ids` (uid, gid).
struct RouterStart {
  std::vector<std::string> args;  // args[0] is the program
  std::string cwd;
  std::string out;
  std::string chroot_dir;
  std::optional<std::pair<uid_t, gid_t>> ids;
};
inline pid_t StartLikeRunner(RouterStart s) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  if (!s.chroot_dir.empty() && ::chroot(s.chroot_dir.c_str()) != 0) ::_exit(126);
  if (::chdir(s.cwd.c_str()) != 0) ::_exit(126);
  if (s.ids && (::setgroups(0, nullptr) != 0 || ::setgid(s.ids->second) != 0 || ::setuid(s.ids->first) != 0)) {
    ::_exit(126);
  }
  std::vector<char*> argv;
  for (auto& a : s.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char home[] = "HOME=/";
  char* envp[] = {home, nullptr};
  ::execve(argv[0], argv.data(), envp);
  ::_exit(127);
}

}  // namespace pkg::jev::testing
