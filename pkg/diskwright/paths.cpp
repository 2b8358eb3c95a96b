/*
 * Decides whether a path may be used and pins down what was checked. CheckDestination and
 * CheckSource first judge the text and the status of the path, then CheckParent compares the
 * parent with its resolved form, finds the allowed directory above it and has HoldDirectory open
 * it without following links. Both then look at the last element again through that descriptor, so
 * a swap between the two looks is noticed. CheckRootOnly is a separate step that takes a path
 * already held. Callers must look at the error text first, since a late failure can leave the held
 * fields filled.
 */
#include "pkg/diskwright/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace pkg::diskwright {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Keeps a stack of elements and does not touch the file system. "/a/../../b" gives "/b",
// "../a/./b//" gives "../a/b", and "a/.." gives ".". The checks below compare a path with this
// result to refuse other spellings.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it, unless that is itself a ".." kept from the start of
      // a relative path. Above the root it has no effect and is dropped.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("{} {}: {}", op, path, reason);
}

namespace {

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The allowed directory that `dir` is or lies below, element by element; empty when none.
std::string AllowedRoot(const std::string& dir, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    // The slash test stops a mere prefix from matching: "/data/img2" is not below "/data/img".
    // Entries in `allowed` must therefore carry no trailing slash.
    if (dir == a || (dir.size() > a.size() && dir.compare(0, a.size(), a) == 0 && dir[a.size()] == '/')) return a;
  }
  return {};
}

// Opens `dir` (which is or lies below `root`) from `root` without following any symbolic link.
Fd HoldDirectory(const std::string& root, const std::string& dir, std::string& err) {
  Fd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.ok()) {
    err = SysError("open", root, errno);
    return {};
  }
  // For root "/data" and dir "/data/a/b" this is "a/b". The caller must have established that dir
  // lies at or below root, or the substr would cut in the wrong place.
  const std::string rel = dir == root ? "." : dir.substr(root.size() + 1);
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // The kernel applies these rules to each element during the lookup itself, so a link put in
  // place after the realpath comparison makes the open fail. ELOOP then reports a link, EXDEV a
  // step out of root.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  Fd held(static_cast<int>(::syscall(SYS_openat2, top.get(), rel.c_str(), &how, sizeof how)));
  if (!held.ok()) {
    err = errno == ELOOP || errno == EXDEV ? fmt::format("linked path '{}'", dir) : SysError("open", dir, errno);
    return {};
  }
  return held;
}

// The textual checks shared by destinations and sources, up to the held parent. `st` and
// `exists` are the status of the path itself.
std::string CheckParent(const std::string& path, const std::vector<std::string>& allowed, HeldPath& held) {
  const std::string parent = ParentOf(path);
  // A relative path can never lie below an allowed directory, wherever the caller stands.
  if (!parent.starts_with('/')) return fmt::format("illegal path '{}'", path);
  char resolved[PATH_MAX];
  if (!::realpath(parent.c_str(), resolved)) return SysError("lstat", parent, errno);
  // realpath returns a different text when any element of the parent is a symbolic link, so
  // equality means there was none at that moment.
  if (parent != resolved) return fmt::format("linked path '{}'", path);
  const std::string root = AllowedRoot(parent, allowed);
  if (root.empty()) return fmt::format("illegal path '{}'", path);
  std::string err;
  held.parent = HoldDirectory(root, parent, err);
  // HoldDirectory names the parent in its message; the text is rebuilt to name the path that was
  // passed.
  if (!held.parent.ok()) return err.starts_with("linked path") ? fmt::format("linked path '{}'", path) : err;
  held.path = path;
  held.name = path.substr(path.rfind('/') + 1);
  return {};
}

}  // namespace

CheckResult CheckDestination(const std::string& path, bool must_exist, const std::vector<std::string>& allowed) {
  CheckResult r;
  if (CleanPath(path) != path) {
    r.error = fmt::format("unclean path '{}'", path);
    return r;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence is what a new destination needs, so ENOENT passes when must_exist is false. Other
    // failures are errors in both modes.
    if (errno != ENOENT || must_exist) {
      r.missing = errno == ENOENT;
      r.error = SysError("lstat", path, errno);
      return r;
    }
  } else if (!must_exist) {
    r.error = fmt::format("present path '{}'", path);
    // lstat does not follow links, so a symbolic link ends up here as well, along with devices and
    // pipes.
    return r;
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    r.error = fmt::format("special path '{}'", path);
    return r;
  }
  r.error = CheckParent(path, allowed, r.held);
  if (!r.error.empty()) return r;
  // The same test again through the held parent: what passed above is what will be used.
  struct stat again {};
  const bool present = ::fstatat(r.held.parent.get(), r.held.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0;
  if (!must_exist && present) {
    r.error = fmt::format("present path '{}'", path);
  } else if (must_exist && !present) {
    r.missing = errno == ENOENT;
    r.error = SysError("lstat", path, errno);
  } else if (must_exist && (again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
    r.error = fmt::format("special path '{}'", path);
  }
  return r;
}

SourceResult CheckSource(const std::string& path, const std::vector<std::string>& allowed, bool follow_link,
                         bool not_regular_is_illegal) {
  SourceResult r;
  if (CleanPath(path) != path) {
    r.error = fmt::format("unclean path '{}'", path);
    return r;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    r.error = SysError("lstat", path, errno);
    return r;
  }
  std::string target = path;
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!follow_link || !::realpath(path.c_str(), resolved)) {
      r.error = fmt::format("illegal path '{}'", path);
      return r;
    }
    target = resolved;
    // From here on st describes the link's target, which the type test and the comparison after
    // opening rely on.
    if (::lstat(target.c_str(), &st) != 0) {
      r.error = SysError("lstat", target, errno);
      return r;
    }
  }
  const std::string parent_err = CheckParent(target, allowed, r.held);
  if (!parent_err.empty()) {
    // A link whose target lies elsewhere is refused under the name passed.
    r.error = target == path ? parent_err : fmt::format("illegal path '{}'", path);
    return r;
  }
  // Messages keep the name the caller passed, while held.parent and held.name refer to the link's
  // target.
  r.held.path = path;
  if (!S_ISREG(st.st_mode)) {
    r.error = not_regular_is_illegal ? fmt::format("illegal path '{}'", path)
                                     : fmt::format("{} is not a regular file", path);
    return r;
  }
  // O_NOFOLLOW makes a link swapped in under this name fail with ELOOP, and O_NONBLOCK keeps the
  // open from hanging on a pipe put in its place.
  r.file = Fd(::openat(r.held.parent.get(), r.held.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!r.file.ok()) {
    r.error = errno == ELOOP ? fmt::format("illegal path '{}'", path) : SysError("open", path, errno);
    return r;
  }
  struct stat opened {};
  // The opened descriptor must be the very file lstat saw; otherwise it is closed below, so that
  // no caller reads from it.
  if (::fstat(r.file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    r.error = fmt::format("illegal path '{}'", path);
    r.file = Fd();
  }
  return r;
}

std::string CheckRootOnly(const HeldPath& held, const std::vector<std::string>& allowed) {
  std::vector<std::pair<dev_t, ino_t>> roots;
  for (const auto& a : allowed) {
    struct stat st {};
    // Allowed directories are recognised by device and inode during the climb, not by name. One
    // that cannot be examined is left out and so cannot end the climb successfully.
    if (::stat(a.c_str(), &st) == 0) roots.emplace_back(st.st_dev, st.st_ino);
  }
  const std::string unsafe = fmt::format("unsafe path '{}': a directory on its way can be changed by others than root", held.path);
  // Upwards from the held parent, through "..", never by name from the top: what is checked is
  // the very chain of directories the file was reached through.
  Fd cur(::openat(held.parent.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; cur.ok() && depth < 256; ++depth) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) break;
    // Mask 022 covers the write bits of group and others: mode 0755 passes, 0775 does not. The
    // test comes before the comparison with the roots, so the allowed directory itself must pass
    // it too.
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) return unsafe;
    for (const auto& [dev, ino] : roots) {
      if (st.st_dev == dev && st.st_ino == ino) return {};
    }
    Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat ust {};
    // At the top of the file system ".." leads back to the same directory. Arriving there without
    // having met an allowed directory ends in the illegal path error.
    if (!up.ok() || ::fstat(up.get(), &ust) != 0 || (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino)) break;
    cur = std::move(up);
  }
  return fmt::format("illegal path '{}'", held.path);
}

}  // namespace pkg::diskwright
