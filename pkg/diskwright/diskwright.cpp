#include "pkg/diskwright/diskwright.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "pkg/diskwright/logline.h"
#include "pkg/diskwright/multipart.h"
#include "pkg/diskwright/paths.h"
#include "pkg/diskwright/qcow2.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/child_process.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"

namespace pkg::diskwright {

namespace log = logline;

namespace {

const std::vector<std::string>& SourceDirs() {
  static const std::vector<std::string> dirs = {kImagesDir, kDropFolder, kLibvirtImagesDir};
  return dirs;
}

// Where a clone's source and every file of its backing chain must lie. The overlay names its
// backing file, and every later reader of the node's disk opens that name: it must stay the
// file that was checked, so it lies in a directory only root can change (never the drop folder,
// whose group renames what it likes).
const std::vector<std::string>& CloneSourceDirs() {
  static const std::vector<std::string> dirs = {kImagesDir, kLibvirtImagesDir};
  return dirs;
}

// A clone's source or backing file: the source checks, then the root-only directory chain.
SourceResult CheckCloneSource(const std::string& path) {
  SourceResult r = CheckSource(path, CloneSourceDirs(), false, true);
  if (r.error.empty()) r.error = CheckRootOnly(r.held, CloneSourceDirs());
  return r;
}

bool UnderSudo() { return ::getuid() != 0 || std::getenv("SUDO_UID") != nullptr; }

// Tests plant names at a named step of a run ("check": once the checks passed; "placeholder":
// once clone holds its destination's name). The pause exists only for a direct root caller (never
// under sudo), and waits for one byte on standard input.
void PauseAt(std::string_view step) {
  const char* want = std::getenv("DISKWRIGHT_TEST_PAUSE");
  if (UnderSudo() || want == nullptr) return;
  if (step != (std::string_view(want) == "1" ? std::string_view("check") : std::string_view(want))) return;
  const std::string line = fmt::format("paused after {}\n", step);
  [[maybe_unused]] auto w = ::write(2, line.data(), line.size());
  char c;
  [[maybe_unused]] auto r = ::read(0, &c, 1);
}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return name;
}

struct RunOptions {
  int cwd_fd = -1;
  int stdin_fd = -1;
  std::vector<int> inherit_fds;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// Runs a program directly (no shell), standard output and error collected together. Returns
// the failure text ("exit status 1", "fork/exec ...") or empty; `output` gets what it wrote.
std::string RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& ro,
                       std::string& output) {
  pkg::kit::ChildOptions o;
  o.program = LookPath(program);
  o.args = args;
  o.pipe_stdin = false;
  o.stdin_fd = ro.stdin_fd;
  o.merge_stderr = true;
  o.cwd_fd = ro.cwd_fd;
  o.inherit_fds = ro.inherit_fds;
  o.uid = ro.uid;
  o.gid = ro.gid;
  std::string err;
  auto child = pkg::kit::ChildProcess::Start(o, err);
  if (!child) return err;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  const auto st = child->Wait();
  return st.ok() ? std::string() : st.Text();
}

std::string LookupUser(const std::string& name, uid_t& uid) {
  struct passwd pw {}, *res = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) return fmt::format("user: unknown user {}", name);
  uid = pw.pw_uid;
  return {};
}

std::string LookupGroup(const std::string& name, gid_t& gid) {
  struct group gr {}, *res = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) return fmt::format("group: unknown group {}", name);
  gid = gr.gr_gid;
  return {};
}

std::string LookupIds(const std::string& user, const std::string& group, uid_t& uid, gid_t& gid) {
  if (auto e = LookupUser(user, uid); !e.empty()) return e;
  return LookupGroup(group, gid);
}

std::string ModifyFileAttrs(int fd, const std::string& path, std::uint32_t mode, uid_t uid, gid_t gid) {
  log::Info("Changing file mode bits");
  if (::fchmod(fd, mode & 0777) != 0) return SysError("chmod", path, errno);
  log::Info("Changing ownership user/group");
  if (::fchown(fd, uid, gid) != 0) return SysError("chown", path, errno);
  return {};
}

std::string TempName(const std::string& base) {
  static std::mt19937_64 rng(std::random_device{}());
  return fmt::format(".{}.diskwright-{:016x}", base, rng());
}

// A file created next to the destination under a temporary name; it becomes the destination
// only when complete, and goes again otherwise.
class PendingFile {
 public:
  PendingFile(int dirfd, const std::string& name) : dirfd_(dirfd), name_(name), tmp_(TempName(name)) {
    fd_ = Fd(::openat(dirfd_, tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  ~PendingFile() {
    if (fd_.ok() && !committed_) ::unlinkat(dirfd_, tmp_.c_str(), 0);
  }
  bool ok() const { return fd_.ok(); }
  int fd() const { return fd_.get(); }
  // Renames into place unless something took the destination's name meanwhile.
  std::string Commit(const std::string& path) {
    if (::renameat2(dirfd_, tmp_.c_str(), dirfd_, name_.c_str(), RENAME_NOREPLACE) != 0) {
      return errno == EEXIST ? fmt::format("present path '{}'", path) : SysError("rename", path, errno);
    }
    committed_ = true;
    return {};
  }

 private:
  int dirfd_;
  std::string name_, tmp_;
  Fd fd_;
  bool committed_ = false;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string CopyFd(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::strerror(errno);
    break;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    if (!WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return std::strerror(errno);
  }
}

// Removes `name` below dirfd and everything in it, never following a symbolic link.
void RemoveTree(int dirfd, const std::string& name) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* d = ::fdopendir(fd);
    if (d) {
      std::vector<std::string> names;
      while (auto* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      }
      for (const auto& n : names) {
        if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0) RemoveTree(::dirfd(d), n);
      }
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// Whether `name` below dirfd is, itself and not through a link, the file `held` describes.
bool SameFile(int dirfd, const std::string& name, const struct stat& held) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.st_dev &&
         st.st_ino == held.st_ino;
}

mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The multipart extraction of move. `extracted` tells whether a file was written (and the
// source removed); an error is returned only for a failure that ends the move.
std::string ExtractMultipart(const SourceResult& src, const HeldPath& dst, uid_t uid2, gid_t gid, bool& extracted) {
  extracted = false;
  const int in = src.file.get();
  auto reader = [in](char* buf, std::size_t n) { return ::read(in, buf, n); };
  const std::string boundary = FirstLineBoundary(reader);
  if (boundary.empty()) {
    log::Info("no boundary found in file, doing regular move");
    return {};
  }
  log::Info("boundary: {}", boundary);
  if (::lseek(in, 0, SEEK_SET) != 0) return SysError("seek", src.held.path, errno);

  PendingFile out(dst.parent.get(), dst.name);
  if (!out.ok()) {
    const std::string e = fmt::format("can't open output: {}", SysError("open", dst.path, errno));
    log::Error("{}", e);
    return e;
  }
  MultipartReader mr(reader, boundary);
  MultipartPart part;
  std::string err;
  bool have_file = false, have_named = false;
  std::uint64_t written = 0;
  while (mr.NextPart(part, err)) {
    log::Info("Part name {}, Form name {}.", part.file_name, part.form_name);
    // The file is the first part that carries a file name; without one anywhere, the first part.
    const bool take = !have_file || (!have_named && !part.file_name.empty());
    if (!take) {
      log::Info("skipping part {}", part.file_name);
      if (!mr.ReadBody([](std::string_view) { return true; }, err)) break;
      continue;
    }
    if (have_file && (::ftruncate(out.fd(), 0) != 0 || ::lseek(out.fd(), 0, SEEK_SET) != 0)) {
      err = std::strerror(errno);
      break;
    }
    written = 0;
    int write_errno = 0;
    const bool ok = mr.ReadBody(
        [&](std::string_view chunk) {
          if (!WriteAll(out.fd(), chunk)) {
            write_errno = errno;
            return false;
          }
          written += chunk.size();
          return true;
        },
        err);
    if (!ok) {
      if (write_errno != 0) {
        const std::string e = fmt::format("could not copy: {}", std::strerror(write_errno));
        log::Error("{}", e);
        return e;
      }
      break;
    }
    have_file = true;
    have_named = !part.file_name.empty();
  }
  if (!err.empty()) {
    const std::string e = fmt::format("No Next part: {}", err);
    log::Error("{}", e);
    return e;
  }
  if (!have_file) {
    const std::string e = fmt::format("no part in multipart body of {}", src.held.path);
    log::Error("{}", e);
    return e;
  }
  if (::fchmod(out.fd(), 0666 & ~CurrentUmask()) != 0) return SysError("chmod", dst.path, errno);
  if (::fchown(out.fd(), uid2, gid) != 0) return SysError("chown", dst.path, errno);
  if (auto e = out.Commit(dst.path); !e.empty()) return e;
  log::Info("success, {} bytes written", written);
  if (::unlinkat(src.held.parent.get(), src.held.name.c_str(), 0) != 0) return SysError("remove", src.held.path, errno);
  extracted = true;
  return {};
}

// The checks that clone, copy and untar share: destination in the images directory, a source in
// the image directories (copy follows a link that stays there and names a non-file as such), and
// the ids of clone.user and clone.group.
struct CheckedPair {
  CheckResult dst;
  SourceResult src;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::string CheckPair(const DiskwrightConfig& c, const std::string& src, const std::string& dst, bool dst_must_exist,
                      bool copy_source, CheckedPair& out, bool clone_source = false) {
  out.dst = CheckDestination(dst, dst_must_exist, {kImagesDir});
  if (!out.dst.error.empty()) return out.dst.error;
  out.src = clone_source ? CheckCloneSource(src) : CheckSource(src, SourceDirs(), copy_source, !copy_source);
  if (!out.src.error.empty()) return out.src.error;
  if (auto e = LookupIds(c.Clone.User, c.Clone.Group, out.uid, out.gid); !e.empty()) return e;
  PauseAt("check");
  return {};
}

// Moves the checked source to the checked destination name, from held directory to held
// directory, never replacing a name that appeared meanwhile; across file systems the bytes go
// through a temporary file in the destination directory. Only the file that was checked and
// opened moves: a source name swapped meanwhile is refused (or its file put back). The moved file
// gets owner uid2 and group gid.
std::string MoveHeld(const SourceResult& s, const HeldPath& d, uid_t uid2, gid_t gid) {
  const int sdir = s.held.parent.get(), ddir = d.parent.get();
  struct stat held {};
  if (::fstat(s.file.get(), &held) != 0) return SysError("stat", s.held.path, errno);
  const std::string changed = fmt::format("source '{}' changed after its check", s.held.path);
  if (!SameFile(sdir, s.held.name, held)) return changed;
  if (::renameat2(sdir, s.held.name.c_str(), ddir, d.name.c_str(), RENAME_NOREPLACE) == 0) {
    if (!SameFile(ddir, d.name, held)) {
      ::renameat2(ddir, d.name.c_str(), sdir, s.held.name.c_str(), RENAME_NOREPLACE);
      return changed;
    }
    log::Info("Changing ownership user/group to user2");
    if (::fchown(s.file.get(), uid2, gid) != 0) return SysError("chown", d.path, errno);
    return {};
  }
  if (errno == EEXIST) return fmt::format("present path '{}'", d.path);
  if (errno != EXDEV) return fmt::format("moving failed {}", SysError("rename", d.path, errno));

  PendingFile out(ddir, d.name);
  if (!out.ok()) return fmt::format("moving failed {}", SysError("open", d.path, errno));
  if (::lseek(s.file.get(), 0, SEEK_SET) != 0) return fmt::format("moving failed {}", SysError("seek", s.held.path, errno));
  if (auto e = CopyFd(s.file.get(), out.fd()); !e.empty()) return fmt::format("moving failed copy {}: {}", d.path, e);
  if (::fchmod(out.fd(), held.st_mode & 0777) != 0) return SysError("chmod", d.path, errno);
  log::Info("Changing ownership user/group to user2");
  if (::fchown(out.fd(), uid2, gid) != 0) return SysError("chown", d.path, errno);
  if (auto e = out.Commit(d.path); !e.empty()) return e;
  if (!SameFile(sdir, s.held.name, held)) return changed;
  if (::unlinkat(sdir, s.held.name.c_str(), 0) != 0) return SysError("remove", s.held.path, errno);
  return {};
}

constexpr int kMaxBackingChain = 16;

// Whether the image program would take `name` for a protocol ("nbd:...", "json:{...}") rather
// than a file: a colon before the first slash.
bool NamesProtocol(std::string_view name) {
  const std::size_t stop = name.find_first_of(":/");
  return stop != std::string_view::npos && name[stop] == ':';
}

// A name stored in an image, as the image program resolves it: relative to the image's directory.
std::string StoredPath(const std::string& image, const std::string& name) {
  return name.starts_with('/') ? name : image.substr(0, image.rfind('/') + 1) + name;
}

// Follows a clone source's backing chain by reading each image's header from a held descriptor,
// never by opening what it names through the image program: every backing and external data file
// must pass the clone source checks (a regular file, reached without links, in an image directory
// only root can change). The source itself must be a qcow2 image; `virtual_size` is its size.
std::string CheckBackingChain(const SourceResult& src, std::uint64_t& virtual_size) {
  std::deque<SourceResult> chain;
  const SourceResult* cur = &src;
  std::string format = "qcow2";  // the clone reads its source as qcow2
  std::string head(kQcow2HeadBytes, '\0');
  for (int depth = 0;; ++depth) {
    const std::string& name = cur->held.path;
    const std::string refused = fmt::format("backing file of '{}': ", name);
    const ssize_t got = ::pread(cur->file.get(), head.data(), head.size(), 0);
    if (got < 0) return refused + SysError("read", name, errno);
    Qcow2Refs refs;
    if (auto e = ParseQcow2Refs(std::string_view(head.data(), static_cast<std::size_t>(got)), refs); !e.empty())
      return refused + e;
    if (depth == 0) {
      // The overlay is made without the image program opening its source: what it records
      // about the source is what was read here.
      if (!refs.is_qcow2) return fmt::format("disk clone failed: '{}' is not a qcow2 image", name);
      virtual_size = refs.virtual_size;
    }
    // Read as raw, or as a qcow2 that is none (which a reader then refuses), an image names
    // nothing. Any other format may name files of its own.
    if (format == "raw" || (format == "qcow2" && !refs.is_qcow2)) return {};
    if (!refs.is_qcow2) return refused + "no qcow2 image, and no format was named for it";
    if (refs.external_data || !refs.data_file.empty()) {
      if (refs.data_file.empty() || NamesProtocol(refs.data_file))
        return refused + fmt::format("external data file '{}' names no file", refs.data_file);
      const auto data = CheckCloneSource(StoredPath(name, refs.data_file));
      if (!data.error.empty()) return refused + data.error;
    }
    if (refs.backing.empty()) return {};
    if (depth + 1 >= kMaxBackingChain) return refused + fmt::format("chain longer than {} images", kMaxBackingChain);
    if (NamesProtocol(refs.backing)) return refused + fmt::format("'{}' names no file", refs.backing);
    if (!refs.backing_format.empty() && refs.backing_format != "qcow2" && refs.backing_format != "raw")
      return refused + fmt::format("backing format '{}' not supported", refs.backing_format);
    chain.push_back(CheckCloneSource(StoredPath(name, refs.backing)));
    if (!chain.back().error.empty()) return refused + chain.back().error;
    format = refs.backing_format;
    cur = &chain.back();
  }
}

}  // namespace

std::string TarCompressionOption(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x1f\x8b")) return "-z";
  if (starts("BZh")) return "-j";
  if (starts(std::string_view("\xfd" "7zXZ\x00", 6))) return "-J";
  if (starts("\x28\xb5\x2f\xfd")) return "--zstd";
  return {};
}

std::string CloneCmd(const DiskwrightConfig& c, const std::string& src, const std::string& dst, int new_size) {
  log::Info("Source: [{}], Destination: [{}], size GB: [{}]", src, dst, new_size);
  CheckedPair p;
  if (auto e = CheckPair(c, src, dst, false, false, p, true); !e.empty()) return e;
  std::uint64_t size = 0;
  if (auto e = CheckBackingChain(p.src, size); !e.empty()) return e;
  size = std::max(size, static_cast<std::uint64_t>(new_size) << 30);
  const auto& d = p.dst;
  log::Info("Cloning disk {}", new_size);
  // The name is taken (never through a link), and the image program writes the file so taken
  // through this process's descriptor: a name swapped meanwhile leads it nowhere else.
  Fd placeholder(::openat(d.held.parent.get(), d.held.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!placeholder.ok())
    return errno == EEXIST ? fmt::format("present path '{}'", dst) : SysError("open", dst, errno);
  struct stat made {};
  if (::fstat(placeholder.get(), &made) != 0) return SysError("stat", dst, errno);
  PauseAt("placeholder");
  // The overlay gets its size at once (the source's, or the new size when that is larger), and
  // -u keeps the image program from opening the backing chain: it writes the header and opens
  // nothing by name, so a name swapped after the checks is never read as root.
  if (new_size > 0) log::Info("Resizing disk");
  const std::string image = fmt::format("/proc/self/fd/{}", placeholder.get());
  RunOptions ro{.cwd_fd = d.held.parent.get(), .inherit_fds = {placeholder.get()}};
  std::string out;
  if (auto e = RunProgram(c.Binaries.QemuImg,
                          {"create", "-f", "qcow2", "-u", "-b", src, "-F", "qcow2", image, std::to_string(size)}, ro,
                          out);
      !e.empty()) {
    if (SameFile(d.held.parent.get(), d.held.name, made)) ::unlinkat(d.held.parent.get(), d.held.name.c_str(), 0);
    return fmt::format("disk clone failed: {} {}", e, out);
  }
  // The file made is what the destination's name must still be before it is handed over.
  if (!SameFile(d.held.parent.get(), d.held.name, made))
    return fmt::format("destination '{}' changed while the clone was made", dst);
  return ModifyFileAttrs(placeholder.get(), dst, c.Clone.Mode, p.uid, p.gid);
}

std::string CopyCmd(const DiskwrightConfig& c, const std::string& src, const std::string& dst) {
  CheckedPair p;
  if (auto e = CheckPair(c, src, dst, false, true, p); !e.empty()) return e;
  const CheckResult& d = p.dst;
  const SourceResult& s = p.src;
  PendingFile out(d.held.parent.get(), d.held.name);
  if (!out.ok()) return SysError("open", dst, errno);
  if (auto e = CopyFd(s.file.get(), out.fd()); !e.empty()) return fmt::format("copy {}: {}", dst, e);
  if (auto e = ModifyFileAttrs(out.fd(), dst, c.Clone.Mode, p.uid, p.gid); !e.empty()) return e;
  return out.Commit(dst);
}

std::string MoveCmd(const DiskwrightConfig& c, const std::string& src, const std::string& dst, bool multipart) {
  auto d = CheckDestination(dst, false, {kImagesDir, kDropFolder, kLibvirtImagesDir});
  if (!d.error.empty()) return d.error;
  uid_t uid1 = 0, uid2 = 0;
  gid_t gid = 0;
  if (auto e = LookupIds(c.Move.User1, c.Move.MoveGroup, uid1, gid); !e.empty()) return e;
  if (auto e = LookupUser(c.Move.User2, uid2); !e.empty()) return e;
  auto s = CheckSource(src, SourceDirs(), false, true);
  if (!s.error.empty()) return s.error;
  PauseAt("check");
  if (auto e = ModifyFileAttrs(s.file.get(), src, c.Move.Mode, uid1, gid); !e.empty()) return e;
  bool extracted = false;
  if (multipart) {
    if (auto e = ExtractMultipart(s, d.held, uid2, gid, extracted); !e.empty()) return e;
  }
  if (extracted) {
    // The extracted file got its owner before it took the destination's name.
    log::Info("Changing ownership user/group to user2");
    return {};
  }
  log::Info("Moving file");
  return MoveHeld(s, d.held, uid2, gid);
}

std::string UntarCmd(const DiskwrightConfig& c, const std::string& src, const std::string& dst) {
  log::Info("Untar file {} -> {}", src, dst);
  CheckedPair p;
  if (auto e = CheckPair(c, src, dst, true, false, p); !e.empty()) return e;
  const CheckResult& d = p.dst;
  const SourceResult& s = p.src;
  const uid_t uid = p.uid;
  const gid_t gid = p.gid;
  Fd target(::openat(d.held.parent.get(), d.held.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.ok()) return fmt::format("untar failed: {}, ", SysError("open", dst, errno));

  // tar runs unprivileged into a fresh directory of its own, so an archive can neither restore
  // owners, setuid bits or device nodes nor reach outside through names or links it carries.
  const std::string tmp = TempName("untar");
  if (::mkdirat(target.get(), tmp.c_str(), 0700) != 0) return fmt::format("untar failed: {}, ", SysError("mkdir", dst, errno));
  Fd work(::openat(target.get(), tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!work.ok() || ::fchown(work.get(), uid, gid) != 0 || ::fchmod(work.get(), 0700) != 0) {
    const int e = errno;
    RemoveTree(target.get(), tmp);
    return fmt::format("untar failed: {}, ", SysError("prepare", dst, e));
  }
  char head[8] = {};
  const ssize_t got = ::pread(s.file.get(), head, sizeof head, 0);
  std::vector<std::string> args = {"-x", "-f", "-"};
  if (const auto z = TarCompressionOption(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0));
      !z.empty())
    args.push_back(z);
  args.insert(args.end(), {"-C", ".", "--no-same-owner", "--no-same-permissions"});
  std::string out;
  const std::string e =
      RunProgram(c.Binaries.Tar, args, {.cwd_fd = work.get(), .stdin_fd = s.file.get(), .uid = uid, .gid = gid}, out);
  if (!e.empty()) {
    RemoveTree(target.get(), tmp);
    return fmt::format("untar failed: {}, {}", e, out);
  }
  DIR* dir = ::fdopendir(::dup(work.get()));
  if (!dir) {
    const int err = errno;
    RemoveTree(target.get(), tmp);
    return fmt::format("untar failed: {}, ", SysError("read", dst, err));
  }
  std::string failure;
  while (auto* ent = ::readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if (::renameat(work.get(), ent->d_name, target.get(), ent->d_name) != 0 && failure.empty())
      failure = SysError("rename", dst + "/" + ent->d_name, errno);
  }
  ::closedir(dir);
  RemoveTree(target.get(), tmp);
  if (!failure.empty()) return fmt::format("untar failed: {}, ", failure);
  return {};
}

std::string RemoveCmd(const DiskwrightConfig& c, const std::vector<std::string>& paths) {
  std::vector<HeldPath> held;
  for (const auto& p : paths) {
    auto r = CheckDestination(p, true, {kImagesDir, kLibvirtImagesDir, kLxcRunDir});
    if (r.missing) continue;
    if (!r.error.empty()) return r.error;
    log::Info("will remove {}", p);
    held.push_back(std::move(r.held));
  }
  if (held.empty()) return {};
  PauseAt("check");
  // Each path through its held parent: rm then sees the directory that was checked.
  std::vector<std::string> args = {"-rf", "--one-file-system"};
  RunOptions ro;
  for (const auto& h : held) {
    args.push_back(fmt::format("/proc/self/fd/{}/{}", h.parent.get(), h.name));
    ro.inherit_fds.push_back(h.parent.get());
  }
  std::string out;
  if (auto e = RunProgram(c.Binaries.Remove, args, ro, out); !e.empty())
    return fmt::format("remove failed: {}, {}", e, out);
  return {};
}

namespace {

void PrintUsage(std::ostream& out, const std::string& argv0, const pkg::kit::FlagSet& flags) {
  const std::string base = pkg::kit::BaseName(argv0);
  out << pkg::kit::VersionText(argv0, "0.1.0") << "\n"
      << "Usage:\n"
      << "\t" << base << " [flags] <cmd> sourcePath destinationPath\n\n"
      << "Clone or move a disk file from source to destination path\n"
      << "or copy a file from source to destination via command line\n"
      << "options.\n\n"
      << "Handles multipart MIME encoded files and can set a new size\n"
      << "for copy and clone.\n\n"
      << "Also runs tar and rm and restricts them to the images dir\n"
      << "so that diskwright can be added to the sudo config.\n"
      << "All destination paths must be absolute and canonical.\n\n"
      << "<cmd> is [clone|move|copy|untar|remove]\n\n"
      << "Flags:\n";
  flags.PrintDefaults(out);
}

// The log file `program`.log in dir, when root alone can change the directory; the file in it is
// never reached through a symbolic link.
void OpenLogFile(const std::string& dir, const std::string& program) {
  const int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (dirfd < 0 || ::fstat(dirfd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    if (dirfd >= 0) ::close(dirfd);
    log::Warning("log directory {} is not owned by root or is writable by others; logging to standard error only", dir);
    return;
  }
  const std::string file = program + ".log";
  const int fd = ::openat(dirfd, file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat fst {};
  if (fd < 0 || ::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    if (fd >= 0) ::close(fd);
    ::close(dirfd);
    log::Warning("log file {}/{} is no regular file; logging to standard error only", dir, file);
    return;
  }
  ::close(fd);
  // The held directory (kept open for the run): nobody but root can swap the file's name in it.
  if (!pkg::kit::log::SetLogDir(fmt::format("/proc/self/fd/{}", dirfd), program))
    log::Warning("cannot open a log file in {}; logging to standard error only", dir);
}

// The logger's flags as given, except that under sudo the caller's -log_dir is set aside: root's
// configuration names the log directory (OpenConfiguredLog, once it is loaded).
void ApplyCallerLogFlags(pkg::kit::FlagSet& flags) {
  const pkg::kit::Flag* f = flags.Lookup("log_dir");
  const std::string dir = f ? f->value->String() : std::string();
  if (dir.empty() || !UnderSudo()) {
    pkg::kit::ApplyLogFlags();
    return;
  }
  (void)flags.Set("log_dir", "");
  pkg::kit::ApplyLogFlags();
  log::Warning("ignoring -log_dir {} under sudo; the configuration names the log directory", dir);
}

// The configuration's log directory, unless a direct caller chose one with -log_dir.

void OpenConfiguredLog(const pkg::kit::FlagSet& flags, const DiskwrightConfig& c, const std::string& program) {
  const pkg::kit::Flag* f = flags.Lookup("log_dir");
  const bool caller_dir = f && !f->value->String().empty();
  if (c.Log.Dir.empty() || caller_dir) return;
  OpenLogFile(c.Log.Dir, program);
}

bool ParseNewSize(const std::string& s, int& out) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return false;
  if (neg) n = -n;
  if (n < 0 || n > kMaxNewSize) return false;
  out = static_cast<int>(n);
  return true;
}

}  // namespace

int DiskwrightMain(int argc, char** argv) {
  const std::string argv0 = argc > 0 ? argv[0] : "diskwright";
  const std::string program = pkg::kit::BaseName(argv0);
  pkg::kit::FlagSet flags(program);
  std::string* config = flags.String("config", "diskwright-config.yml", "configuration file");
  bool* multipart = flags.Bool("multipart", false, "Handle multipart mime encoding and extract file");
  std::string* newsize = flags.String("newsize", "0", "Set new disk size");
  pkg::kit::AddLogFlags(flags);
  flags.SetOutput(std::cerr);
  flags.SetUsage([&](std::ostream& out) { PrintUsage(out, argv0, flags); });

  const char* base_dir = std::getenv("BASE_DIR");
  flags.ParseOrExit(argc, argv);
  ApplyCallerLogFlags(flags);
  if (!base_dir) log::Warning("BASE_DIR environment variable not found, reverting to default {}", kBaseDir);

  const std::string cmd = flags.Arg(0), src = flags.Arg(1), dst = flags.Arg(2);
  int new_size = 0;
  if (!ParseNewSize(*newsize, new_size)) {
    PrintUsage(std::cerr, argv0, flags);
    log::Error("size must be a positive integer between 0 and {}", kMaxNewSize);
    return 1;
  }
  const bool two_paths = cmd == "clone" || cmd == "move" || cmd == "copy" || cmd == "untar";
  if (cmd.empty() || (two_paths && flags.NArg() < 3) || (cmd == "remove" && flags.NArg() < 2)) {
    PrintUsage(std::cerr, argv0, flags);
    return 1;
  }
  const DiskwrightConfig c = LoadConfig(*config);
  OpenConfiguredLog(flags, c, program);

  std::string err;
  if (cmd == "clone") {
    err = CloneCmd(c, src, dst, new_size);
  } else if (cmd == "move") {
    err = MoveCmd(c, src, dst, *multipart);
  } else if (cmd == "copy") {
    err = CopyCmd(c, src, dst);
  } else if (cmd == "untar") {
    err = UntarCmd(c, src, dst);
  } else if (cmd == "remove") {
    err = RemoveCmd(c, std::vector<std::string>(flags.Args().begin() + 1, flags.Args().end()));
  } else {
    err = fmt::format("unknown command {}", cmd);
  }
  log::Info("Done.");
  if (!err.empty()) {
    log::Error("{}", err);
    return 1;
  }
  return 0;
}

}  // namespace pkg::diskwright
