#include "pkg/jev/creator.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "orvek/buildinfo.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/child_process.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"

namespace pkg::jev {

namespace log = pkg::kit::log;
namespace fs = std::filesystem;
using log::Where;

namespace {

constexpr char kLdd[] = "/usr/bin/ldd";
constexpr std::int64_t kMaxApp = 65535;  // the ids travel in 16-bit header fields
constexpr std::int64_t kMaxSlots = 16;   // the slot travels in four bits of the port byte

// The three fatal-error forms; the line is the calling statement's.
[[noreturn]] void FailUser(std::string_view text, Where w = Where::Here()) {
  log::FatalLineAt(w, fmt::format("user error: {}, lineNo: {}", text, w.line));
}
[[noreturn]] void FailPath(std::string_view op, std::string_view path, int err, Where w = Where::Here()) {
  log::FatalLineAt(w, fmt::format("{} {}: {}, lineNo: {}, errno: {}", op, path, std::strerror(err), w.line, err));
}
[[noreturn]] void FailOther(std::string_view text, Where w = Where::Here()) {
  log::FatalLineAt(w, fmt::format("other error: {}, lineNo: {}", text, w.line));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens (creating when missing, with `mode` as created) the directory `rel` below `base`, one
// component at a time, never following a link. -1 with the failing call, path and errno set.
struct WalkError {
  const char* op = "";
  std::string path;
  int err = 0;
};
Fd OpenDirBelow(int base, const fs::path& rel, mode_t mode, const std::string& shown_base, WalkError& e) {
  Fd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  fs::path shown = shown_base;
  for (const auto& part : rel.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    shown /= part;
    if (name == "..") {
      e = {"open", shown.string(), EINVAL};
      return Fd();
    }
    if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      e = {"mkdir", shown.string(), errno};
      return Fd();
    }
    Fd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      e = {"open", shown.string(), errno};
      return Fd();
    }
    cur = std::move(next);
  }
  return cur;
}

Fd DirBelowOrDie(int base, const fs::path& rel, mode_t mode, const std::string& shown_base,
                 Where w = Where::Here()) {
  WalkError e;
  Fd d = OpenDirBelow(base, rel, mode, shown_base, e);
  if (d.get() < 0) FailPath(e.op, e.path, e.err, w);
  return d;
}

// Writes a file at dir/name through a fresh name that is then renamed over it: whatever was
// planted at the name (a link included) is replaced, never followed or truncated.
class FreshFile {
 public:
  FreshFile(int dir, std::string name, std::string shown, mode_t mode, int extra_flags,
            Where w = Where::Here())
      : dir_(dir), name_(std::move(name)), shown_(std::move(shown)) {
    std::random_device rd;
    for (int i = 0; i < 16 && fd_.get() < 0; ++i) {
      tmp_ = fmt::format(".{}.{:08x}", name_, rd());
      fd_ = Fd(::openat(dir_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra_flags,
                        mode));
      if (fd_.get() < 0 && errno != EEXIST) break;
    }
    if (fd_.get() < 0) FailPath("open", shown_, errno, w);
  }
  ~FreshFile() {
    if (!done_) ::unlinkat(dir_, tmp_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  void Write(const char* p, std::size_t n, Where w = Where::Here()) {
    while (n > 0) {
      const ssize_t k = ::write(fd_.get(), p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) FailPath("write", shown_, errno, w);
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  void Commit(Where w = Where::Here()) {
    if (::renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) FailPath("rename", shown_, errno, w);
    done_ = true;
  }

 private:
  int dir_;
  std::string name_, shown_, tmp_;
  Fd fd_;
  bool done_ = false;
};

// File copy: the destination gets mode 0555 before its bytes are written.
void CopyFile(const std::string& src, int dir, const std::string& name, const std::string& shown,
              Where w = Where::Here()) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) FailPath("open", src, errno, w);
  FreshFile out(dir, name, shown, 0666, 0, w);
  if (::fchmod(out.fd(), 0555) != 0) FailPath("chmod", shown, errno, w);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailPath("read", src, errno, w);
    if (n == 0) break;
    out.Write(buf.data(), static_cast<std::size_t>(n), w);
  }
  out.Commit(w);
}

bool ExistsNoFollow(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Creates dev/null, or accepts one that is already the null device; then mode 0666 on that
// very object (a name swapped after the check is not the one changed).
void MakeNullDevice(int dev, const std::string& shown) {
  const dev_t null_dev = ::makedev(1, 3);
  if (::mknodat(dev, "null", S_IFCHR | 0666, null_dev) != 0 && errno != EEXIST) {
    FailPath("mknod", shown, errno);
  }
  Fd node(::openat(dev, "null", O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (node.get() < 0) FailPath("open", shown, errno);
  struct stat st {};
  if (::fstat(node.get(), &st) != 0) FailPath("stat", shown, errno);
  if (!S_ISCHR(st.st_mode) || st.st_rdev != null_dev) {
    FailOther(fmt::format("{} exists and is not the null device", shown));
  }
  // An O_PATH descriptor takes no fchmod; its /proc link names exactly the opened object.
  const std::string proc = fmt::format("/proc/self/fd/{}", node.get());
  if (::chmod(proc.c_str(), 0666) != 0) FailPath("chmod", shown, errno);
}

// The fixed directories; a failed mode or owner change of these is ignored.
void MakeFixedDirs(int root, const std::string& root_path, uid_t run_uid, gid_t run_gid) {
  struct Dir {
    const char* rel;
    mode_t mode;
    bool run_owner;
  };
  // tmp is everyone's, as a system's /tmp, and sticky: another account may add its own files
  // but never remove or replace the runner's console log and sockets or the router's.
  for (const Dir& d : {Dir{"etc", 0755, false}, Dir{"tmp", 01777, false}, Dir{"tmp/run", 0755, true},
                       Dir{"dev", 0755, false}}) {
    Fd fd = DirBelowOrDie(root, d.rel, 0755, root_path);
    (void)!::fchmod(fd.get(), d.mode);
    if (d.run_owner) (void)!::fchown(fd.get(), run_uid, run_gid);
  }
}

std::string ReadAll(int fd, Where w = Where::Here()) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailOther(fmt::format("read ldd output: {}", std::strerror(errno)), w);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Copies the libraries ldd lists for `program` into the root, each with a relative link at the
// path the loader uses. A library already copied (by this pass or an earlier run) is skipped.
void CopyLibraries(const std::string& program, int root, const std::string& root_path) {
  pkg::kit::ChildOptions o;
  o.program = kLdd;
  o.args = {program};
  o.pipe_stdin = false;
  o.merge_stderr = true;
  std::string err;
  auto child = pkg::kit::ChildProcess::Start(o, err);
  if (!child) FailOther(err);
  const std::string output = ReadAll(child->stdout_fd());
  const auto status = child->Wait();
  if (!status.ok()) {
    std::string_view shown = output;
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.remove_suffix(1);
    log::Plain("{} {}", shown, program);
    FailOther(status.Text());
  }

  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    const std::string_view line(output.data() + pos, nl - pos);
    pos = nl + 1;
    const auto lib = LddLibraryPath(line);
    if (!lib) continue;
    struct stat st {};
    if (::lstat(lib->c_str(), &st) != 0) continue;  // the kernel's virtual library, as a rule
    std::error_code ec;
    const fs::path real = fs::canonical(*lib, ec);
    if (ec) FailPath("lstat", *lib, ec.value());

    Fd dir = DirBelowOrDie(root, real.parent_path(), 0755, root_path);
    const std::string base = real.filename().string();
    const std::string target = (fs::path(root_path) / real.relative_path()).string();
    if (ExistsNoFollow(dir.get(), base)) continue;
    CopyFile(real.string(), dir.get(), base, target);
    log::Plain("Copied {} to {}", real.string(), target);

    const fs::path libpath = fs::path(*lib).lexically_normal();
    if (libpath == real) {
      log::Plain("no symlink!? {} {}", real.string(), libpath.string());
      continue;
    }
    const fs::path rel = real.lexically_relative(libpath.parent_path());
    if (rel.empty()) FailOther(fmt::format("Rel: can't make {} relative to {}", real.string(), libpath.parent_path().string()));
    WalkError we;
    Fd link_dir = OpenDirBelow(root, libpath.parent_path(), 0755, root_path, we);
    if (link_dir.get() < 0) FailPath(we.op, we.path, we.err);
    const std::string link_name = libpath.filename().string();
    if (::symlinkat(rel.c_str(), link_dir.get(), link_name.c_str()) != 0) {
      log::Plain("symlink {} {}: {}", rel.string(), (fs::path(root_path) / libpath.relative_path()).string(),
                 std::strerror(errno));
    }
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string VersionText() {
  return fmt::format("v{}-0-g{}", orvek::buildinfo::kVersion, orvek::buildinfo::kRevision);
}

std::optional<std::string> LddLibraryPath(std::string_view line) {
  // '+' joins the name class so that libstdc++ is copied: without it a C++ image's root lacks
  // its runtime and the image cannot start there.
  static const std::regex pattern(R"(^([\w\/.+-]+)( => ([\w\/.+-]+))? \(0x[0-9a-f]+\)$)");
  const auto ws = " \t\r\n\v\f";
  const std::size_t b = line.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t e = line.find_last_not_of(ws);
  const std::string trimmed(line.substr(b, e - b + 1));
  std::smatch m;
  if (!std::regex_match(trimmed, m, pattern)) return std::nullopt;
  return m[3].matched ? m[3].str() : m[1].str();
}

std::string ConfigJson(const CreatorConfig& c) {
  std::string out = fmt::format(R"({{"memory":{},"num-eth":{},"num-serial":{},"local-app":{},"remote-app":{},"binary":)",
                                c.memory, c.num_eth, c.num_serial, c.local_app, c.remote_app);
  AppendJsonString(out, c.binary);
  out += fmt::format(R"(,"user-id":{},"group-id":{}}})", c.user_id, c.group_id);
  out.push_back('\n');
  return out;
}

int CreatorMain(int argc, char** argv) {
  log::SetLineForm(log::LineForm::kDateFileLine);
  std::printf(">>> JEV creator\n    Version:\t%s\n    Build time:\t%s\n", VersionText().c_str(),
              orvek::buildinfo::kBuildTime);
  std::fflush(stdout);

  const std::string argv0 = argc > 0 ? argv[0] : "jev-creator";
  pkg::kit::FlagSet flags(pkg::kit::BaseName(argv0));
  auto* runner = flags.String("runner", "/usr/sbin/jev-runner", "path to runner binary");
  auto* user = flags.String("user", "libvirt-qemu", "user name to run as");
  auto* eths = flags.Int("eths", 4, "number of ethernet interfaces");
  auto* serials = flags.Int("serials", 0, "number of serial interfaces");
  auto* memory = flags.Int("memory", 256, "memory in megabytes");
  auto* local = flags.Int("local", 10, "local app id");
  auto* remote = flags.Int("remote", 1023, "remote app id");
  flags.Bool("copy", true, "copy libs and binaries instead of linking (deprecated, always copy)");
  flags.SetUsage([&](std::ostream& out) {
    std::printf("\nUsage: %s [OPTIONS] rootdir imagename\n\nKnown flags:\n", argv0.c_str());
    std::fflush(stdout);
    flags.PrintDefaults(out);
  });
  flags.ParseOrExit(argc, argv);
  if (flags.NArg() != 2) {
    flags.Usage();
    return 1;
  }
  const std::string root_path = flags.Arg(0), image = flags.Arg(1);

  errno = 0;
  const passwd* pw = ::getpwnam(user->c_str());
  if (pw == nullptr) FailUser(fmt::format("user: unknown user {}", *user));
  const uid_t run_uid = pw->pw_uid;
  const gid_t run_gid = pw->pw_gid;
  // The runner refuses to run a router as root; a root made for it would never start.
  if (run_uid == 0) FailUser(fmt::format("user: {} has user id 0, the router must not run as root", *user));

  // Larger ids or slot counts would mis-route frames without a word; refuse them up front.
  if (*local < 1 || *local > kMaxApp) FailOther(fmt::format("local app id {} outside 1..{}", *local, kMaxApp));
  if (*remote < 1 || *remote > kMaxApp) FailOther(fmt::format("remote app id {} outside 1..{}", *remote, kMaxApp));
  if (*eths < 0 || *serials < 0) FailOther(fmt::format("negative interface count {}/{}", *eths, *serials));
  const std::int64_t slots = (*eths + 3) / 4 + (*serials + 3) / 4;
  if (slots < 1 || slots > kMaxSlots) {
    FailOther(fmt::format("{} slots for {} ethernet and {} serial interfaces outside 1..{}", slots, *eths,
                          *serials, kMaxSlots));
  }

  std::error_code ec;
  fs::create_directories(root_path, ec);
  if (ec) FailPath("mkdir", root_path, ec.value());
  Fd root(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) FailPath("open", root_path, errno);

  MakeFixedDirs(root.get(), root_path, run_uid, run_gid);
  {
    Fd dev = DirBelowOrDie(root.get(), "dev", 0755, root_path);
    MakeNullDevice(dev.get(), (fs::path(root_path) / "dev/null").string());
  }

  CopyLibraries(image, root.get(), root_path);
  CopyLibraries(*runner, root.get(), root_path);

  for (const std::string& program : {*runner, image}) {
    const std::string base = fs::path(program).filename().string();
    CopyFile(program, root.get(), base, (fs::path(root_path) / base).string());
  }
  // Writable by its owner only: whoever could write here could replace config.json, the runner
  // or a library the runner loads as root before it gives its rights up.
  if (::fchmod(root.get(), 0755) != 0) FailPath("chmod", root_path, errno);

  CreatorConfig c;
  c.memory = *memory;
  c.num_eth = *eths;
  c.num_serial = *serials;
  c.local_app = *local;
  c.remote_app = *remote;
  c.binary = (fs::path("/") / fs::path(image).filename()).string();
  c.user_id = run_uid;
  c.group_id = run_gid;
  const std::string json = ConfigJson(c);
  FreshFile config(root.get(), "config.json", (fs::path(root_path) / "config.json").string(), 0644, O_SYNC);
  config.Write(json.data(), json.size());
  config.Commit();
  return 0;
}

}  // namespace pkg::jev
