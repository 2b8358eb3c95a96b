#include "pkg/diskwright/config.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "pkg/diskwright/logline.h"
#include "pkg/diskwright/paths.h"

namespace pkg::diskwright {

namespace log = logline;

namespace {

// An integer as the file writes it: a leading 0 marks octal, 0x hexadecimal.
std::uint32_t ParseMode(const YAML::Node& n) {
  const std::string s = n.as<std::string>();
  std::size_t used = 0;
  unsigned long v = 0;
  try {
    if (s.starts_with("0o") || s.starts_with("0O")) {
      v = std::stoul(s.substr(2), &used, 8);
      used += 2;
    } else {
      v = std::stoul(s, &used, 0);
    }
  } catch (const std::exception&) {
    throw YAML::TypedBadConversion<std::uint32_t>(n.Mark());
  }
  if (used != s.size() || v > 0xffffffffUL) throw YAML::TypedBadConversion<std::uint32_t>(n.Mark());
  return static_cast<std::uint32_t>(v);
}

void Text(const YAML::Node& section, const char* key, std::string& out) {
  if (section && section.IsMap() && section[key] && !section[key].IsNull()) out = section[key].as<std::string>();
}

void Mode(const YAML::Node& section, const char* key, std::uint32_t& out) {
  if (section && section.IsMap() && section[key] && !section[key].IsNull()) out = ParseMode(section[key]);
}

}  // namespace

bool ParseConfigText(const std::string& text, DiskwrightConfig& c, std::string& err) {
  c = DiskwrightConfig{};
  c.Binaries = {"", "", "", ""};
  c.Clone = {"", "", 0};
  c.Move = {"", "", "", 0};
  c.Log = {""};
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return true;
    if (!root.IsMap()) throw YAML::ParserException(root.Mark(), "the configuration is not a mapping");
    const YAML::Node b = root["binaries"], cl = root["clone"], mv = root["move"];
    Text(b, "image", c.Binaries.QemuImg);
    Text(b, "move", c.Binaries.Move);
    Text(b, "tar", c.Binaries.Tar);
    Text(b, "remove", c.Binaries.Remove);
    Text(cl, "user", c.Clone.User);
    Text(cl, "group", c.Clone.Group);
    Mode(cl, "mode", c.Clone.Mode);
    Text(mv, "user1", c.Move.User1);
    Text(mv, "user2", c.Move.User2);
    Text(mv, "group", c.Move.MoveGroup);
    Mode(mv, "mode", c.Move.Mode);
    Text(root["log"], "dir", c.Log.Dir);
  } catch (const YAML::Exception& e) {
    err = e.what();
    return false;
  }
  return true;
}

std::string ConfigYaml(const DiskwrightConfig& c) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "binaries" << YAML::Value << YAML::BeginMap << YAML::Key << "image" << YAML::Value
    << c.Binaries.QemuImg << YAML::Key << "move" << YAML::Value << c.Binaries.Move << YAML::Key << "tar"
    << YAML::Value << c.Binaries.Tar << YAML::Key << "remove" << YAML::Value << c.Binaries.Remove << YAML::EndMap;
  e << YAML::Key << "clone" << YAML::Value << YAML::BeginMap << YAML::Key << "user" << YAML::Value << c.Clone.User
    << YAML::Key << "group" << YAML::Value << c.Clone.Group << YAML::Key << "mode" << YAML::Value << c.Clone.Mode
    << YAML::EndMap;
  e << YAML::Key << "move" << YAML::Value << YAML::BeginMap << YAML::Key << "user1" << YAML::Value << c.Move.User1
    << YAML::Key << "user2" << YAML::Value << c.Move.User2 << YAML::Key << "group" << YAML::Value
    << c.Move.MoveGroup << YAML::Key << "mode" << YAML::Value << c.Move.Mode << YAML::EndMap;
  e << YAML::Key << "log" << YAML::Value << YAML::BeginMap << YAML::Key << "dir" << YAML::Value << c.Log.Dir
    << YAML::EndMap;
  e << YAML::EndMap;
  return std::string(e.c_str()) + "\n";
}

namespace {

// File systems whose files hold what was written to them. On any other (proc, sysfs and the
// kernel's other views, FUSE and network file systems, whose server decides what a read
// returns) a "file" owned by root and closed to others can still hold what someone else chose:
// /proc/<pid>/cmdline holds a process's arguments. A list of what may hold a configuration, not
// of what may not: a file system it does not know is refused. tmpfs is one of them; its files,
// like a disk's, change only through writes that the directory checks govern.
bool StoresFiles(const struct statfs& fs) {
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3, ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
    case OVERLAYFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// A directory on the way to the configuration: only its owner (root, or the running user) can
// add, remove or rename its entries, or, with the sticky bit, only theirs (as in /tmp).
bool ClosedDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
         ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Opens the configuration file by walking its path from the root directory one element at a
// time, never through a symbolic link, so that each directory checked is the one the next
// element is taken from. A file that is missing gives no descriptor and no error: the defaults
// hold then, and they are no caller's choice.
std::string OpenConfigFile(const std::string& path, Fd& file) {
  std::string abs = path;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return SysError("getcwd", path, errno);
    abs = std::string(cwd) + "/" + path;
  }
  // No link is followed on the way, so ".." is taken lexically, as the element before it gone.
  abs = CleanPath(abs);
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir.ok() || ::fstat(dir.get(), &st) != 0) return SysError("open", "/", errno);
  std::string open_dir;  // the first directory on the way that others can change
  if (!ClosedDirectory(st)) open_dir = "/";
  std::string walked;
  std::size_t i = 1;
  for (;;) {
    const std::size_t slash = abs.find('/', i);
    const std::string elem = abs.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (slash == std::string::npos) {
      file = Fd(::openat(dir.get(), elem.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!file.ok()) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP) return fmt::format("configuration file {} is a symbolic link", path);
        return fmt::format("can't open configuration file: {}", SysError("open", path, errno));
      }
      if (!open_dir.empty())
        return fmt::format("configuration file {} lies in {}, which others than root can change", path, open_dir);
      return {};
    }
    walked += "/" + elem;
    if (::fstatat(dir.get(), elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return fmt::format("can't open configuration file: {}", SysError("stat", walked, errno));
    }
    if (S_ISLNK(st.st_mode))
      return fmt::format("configuration file {} is reached through a symbolic link ({})", path, walked);
    if (!S_ISDIR(st.st_mode)) return {};
    Fd next(::openat(dir.get(), elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok() || ::fstat(next.get(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return fmt::format("can't open configuration file: {}", SysError("open", walked, errno));
    }
    if (open_dir.empty() && !ClosedDirectory(st)) open_dir = walked;
    dir = std::move(next);
    i = slash + 1;
  }
}

}  // namespace

DiskwrightConfig LoadConfig(const std::string& path) {
  // The caller names the file, and it decides which programs run as root. What configures a run
  // is a file that only root could have written and that nobody else can swap: one open at the
  // end of a walk through directories closed to others, on a file system that stores files, and
  // every test on what was opened. A caller's arguments or environment, as /proc shows them,
  // never qualify.
  Fd fd;
  if (auto e = OpenConfigFile(path, fd); !e.empty()) log::Fatal("{}", e);
  std::string text;
  bool read_ok = fd.ok();
  if (fd.ok()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) log::Fatal("can't open configuration file: {}", SysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) log::Fatal("configuration file {} is not a regular file", path);
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) log::Fatal("bad owner for configuration file: {}", path);
    if ((st.st_mode & 022) != 0) log::Fatal("configuration file {} is writable by group or others", path);
    struct statfs sfs {};
    if (::fstatfs(fd.get(), &sfs) != 0) log::Fatal("can't open configuration file: {}", SysError("statfs", path, errno));
    if (!StoresFiles(sfs))
      log::Fatal("configuration file {} is not on a file system that stores files (type {:#x})", path,
                 static_cast<std::uint32_t>(sfs.f_type));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes)
      log::Fatal("configuration file {} is larger than {} bytes", path, kMaxConfigBytes);
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        read_ok = false;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
      // A file that grows after its status was taken is still read only this far.
      if (text.size() > kMaxConfigBytes) log::Fatal("configuration file {} is larger than {} bytes", path, kMaxConfigBytes);
    }
    // YAML text holds no NUL; a parser that stops or skips there would read another text than
    // the one checked.
    if (read_ok && text.find('\0') != std::string::npos) log::Fatal("configuration file {} holds a NUL byte", path);
  }
  DiskwrightConfig c;
  if (!read_ok) {
    log::Warning("can't read configuration file, using defaults");
  } else {
    std::string err;
    if (!ParseConfigText(text, c, err)) log::Fatal("can't parse configuration file: {}, {}", path, err);
  }
  if (log::V(2)) {
    log::Info("configuration:");
    std::istringstream lines(ConfigYaml(c));
    for (std::string line; std::getline(lines, line);) log::Info("{}", line);
  }
  return c;
}

}  // namespace pkg::diskwright
