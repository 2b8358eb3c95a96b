/*
 * Takes interface names from standard input, one a line, and writes "1\n" to the disable_ipv6
 * entry of each accepted one. SixoffMain opens the conf directory, then cuts the raw input into
 * lines and hands them to SixoffHandleLine, which checks the name before SixoffWriteOne opens the
 * entry relative to that directory. A refused name or a failed write is logged and the loop goes
 * on with the next line.
 */
#include "pkg/fabric/sixoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

constexpr char kSixoffConfDir[] = "/proc/sys/net/ipv6/conf";
constexpr char kSixoffItem[] = "disable_ipv6";
constexpr char kSixoffValue[] = "1\n";

// Writes "1\n" to <name>/disable_ipv6 below the directory; false with the cause otherwise.
bool SixoffWriteOne(int dirfd, const std::string& name, std::string& cause) {
  // SixoffMain carries on when the directory can't be opened, so the descriptor may be -1 here.
  if (dirfd < 0) {
    cause = fmt::format("{} is not open", kSixoffConfDir);
    return false;
  }
  const std::string rel = name + "/" + kSixoffItem;
  int fd = ::openat(dirfd, rel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    cause = fmt::format("open {}/{}: {}", kSixoffConfDir, rel, std::strerror(errno));
    return false;
  }
  const std::size_t len = std::strlen(kSixoffValue);
  ssize_t n = ::write(fd, kSixoffValue, len);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(len)) {
    // A short write sets no errno, so it gets its own text.
    cause = fmt::format("write {}/{}: {}", kSixoffConfDir, rel, n < 0 ? std::strerror(err) : "short write");
    return false;
  }
  return true;
}

void SixoffHandleLine(int dirfd, const std::string& line, bool overlong) {
  if (overlong || !SixoffNameAccepted(line)) {
    log::Error("Item mismatched validation pattern, was skipped");
    return;
  }
  std::string cause;
  if (!SixoffWriteOne(dirfd, line, cause)) log::Error("Failed to write item {}: {}", line, cause);
}

}  // namespace

bool SixoffNameAccepted(std::string_view name) {
  // "lnk" alone (3) is too short; the "lnk" plus up to 11 seed characters that TapPort builds (14)
  // fits.
  if (name.size() < 4 || name.size() > 15 || name.substr(0, 3) != "lnk") return false;
  // Neither "/" nor "." is allowed, so an accepted name stays a single path component.
  for (char c : name.substr(3)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

int SixoffMain(int argc, char** argv) {
  const std::string argv0 = argc > 0 ? argv[0] : "sixoff";
  pkg::kit::PrintBanner(stderr, "Quelm2 Sysctl writer", {"control same procfs flag for all items read from stdin"},
                        argv0, "1.0.0");

  pkg::kit::FlagSet flags(pkg::kit::BaseName(argv0));
  pkg::kit::AddLogFlags(flags);
  flags.SetUsage([&flags](std::ostream& out) {
    out << "\n\nUsage:\n";
    flags.PrintDefaults(out);
  });
  flags.ParseOrExit(argc, argv);
  // Said only when it is about to be done, not for a help request.
  std::fprintf(stderr, "Will push text to %s for items under %s: %s", kSixoffItem, kSixoffConfDir, kSixoffValue);
  pkg::kit::ApplyLogFlags();

  // Opened once: every write is relative to it, so a name can only ever reach an entry below.
  const int dirfd = ::open(kSixoffConfDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0 || ::fchdir(dirfd) != 0) log::Error("cannot open {}: {}", kSixoffConfDir, std::strerror(errno));

  // Kept across reads: "ln" at the end of one buffer and "k0\n" at the start of the next still
  // give "lnk0".
  std::string line;
  bool overlong = false;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;  // characters after the last line feed are dropped
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Fatal("Failed to read stdin: {}", std::strerror(errno));
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        SixoffHandleLine(dirfd, line, overlong);
        line.clear();
        overlong = false;
      } else if (line.size() < kSixoffLineCap) {
        line.push_back(c);
      } else {
        // The 65th character lands here; the rest is consumed unstored until the line feed resets
        // both.
        overlong = true;
      }
    }
  }
  if (dirfd >= 0) ::close(dirfd);
  return 0;
}

}  // namespace pkg::fabric
