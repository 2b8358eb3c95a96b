#include "pkg/jev/splice.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/jev/unix_socket.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::jev {

namespace log = pkg::kit::log;

bool OtherEnd(std::string_view path, std::string& out) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  if (start >= path.size()) return false;
  char first = path[start];
  if (first == 'c') {
    first = 's';
  } else if (first == 's') {
    first = 'c';
  } else {
    return false;
  }
  out.assign(path);
  out[start] = first;
  return true;
}

void SpliceLoop(int listen_fd, int send_fd, const std::string& listen_path,
                const std::string& send_path, const std::atomic<bool>& stop) {
  // A read that fails once fails again at once as a rule; the limiter keeps that from filling
  // the log and the pause from spinning a core.
  log::RateLimitedLine read_failed(log::Severity::kInfo);
  std::vector<char> buf(kSpliceBuffer);
  bool failing = false;
  while (!stop.load(std::memory_order_relaxed)) {
    const ssize_t n = ::recv(listen_fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed("read {} read unixgram {}: {}", listen_path, listen_path, std::strerror(errno));
      if (failing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      failing = true;
      continue;
    }
    failing = false;
    log::Plain("r {} {}", listen_path, n);
    ssize_t w = ::send(send_fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w < 0) {
      log::Plain("write unixgram ->{}: {}", send_path, std::strerror(errno));
      w = 0;
    }
    log::Plain("w {} {}", send_path, w);
  }
}

void DoCopy(const std::string& name, const std::string& listen_path, const std::string& send_path) {
  log::Plain("{} {}", listen_path, send_path);
  struct stat st {};
  if (::lstat(listen_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(listen_path.c_str());
  std::string err;
  const int listen_fd = BindUnixgram(listen_path, err);
  if (listen_fd < 0) log::PlainFatal("{}{}", name, err);
  // A runner's tmp is writable by anyone, and the splice runs as root: the mode and group go to
  // the socket file itself, never to whatever a name swapped in after the bind points at.
  const int node = ::open(listen_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat node_st {};
  if (node < 0 || ::fstat(node, &node_st) != 0) log::PlainFatal("chmod {}: {}", listen_path, std::strerror(errno));
  if (!S_ISSOCK(node_st.st_mode)) log::PlainFatal("chmod {}: not a socket", listen_path);
  const std::string node_path = fmt::format("/proc/self/fd/{}", node);
  if (::chmod(node_path.c_str(), 0770) != 0) {
    log::PlainFatal("chmod {}: {}", listen_path, std::strerror(errno));
  }
  if (::chown(node_path.c_str(), static_cast<uid_t>(-1), kSpliceGroup) != 0) {
    log::PlainFatal("chown {}: {}", listen_path, std::strerror(errno));
  }
  ::close(node);
  const int send_fd = DialUnixgram(send_path, err);
  if (send_fd < 0) log::PlainFatal("{}", err);
  log::Plain("dialled {}", send_path);
  const std::atomic<bool> never{false};
  SpliceLoop(listen_fd, send_fd, listen_path, send_path, never);
  log::PlainFatal("{} ended", name);  // not reached: `never` stays false
}

int SpliceMain(int argc, char** argv) {
  log::SetLineForm(log::LineForm::kDateFileLine);
  pkg::kit::FlagSet flags(pkg::kit::BaseName(argc > 0 ? argv[0] : "jev-splice"));
  flags.ParseOrExit(argc, argv);
  if (flags.NArg() != 2) log::PlainFatal("need to provide source and destination socket");
  const std::string a = flags.Arg(0), b = flags.Arg(1);
  // Both names are checked before either relay creates anything.
  std::string send_one, send_two;
  if (!OtherEnd(b, send_one)) log::PlainFatal("problem: {}", b);
  if (!OtherEnd(a, send_two)) log::PlainFatal("problem: {}", a);
  std::thread one([&] { DoCopy("one", a, send_one); });
  std::thread two([&] { DoCopy("two", b, send_two); });
  // The relays never end; a fatal error or a signal ends the process.
  one.join();
  two.join();
  return 0;
}

}  // namespace pkg::jev
