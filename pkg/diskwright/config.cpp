#include "pkg/diskwright/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

DiskwrightConfig LoadConfig(const std::string& path) {
  // The caller names the file, and it decides which programs run as root: one open that follows
  // no final link and does not wait on a device or pipe, and every test on what was opened.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  std::string text;
  bool read_ok = fd.ok();
  if (!fd.ok()) {
    if (errno == ELOOP) log::Fatal("configuration file {} is a symbolic link", path);
    if (errno != ENOENT && errno != ENOTDIR) log::Fatal("can't open configuration file: {}", SysError("open", path, errno));
  } else {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) log::Fatal("can't open configuration file: {}", SysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) log::Fatal("configuration file {} is not a regular file", path);
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) log::Fatal("bad owner for configuration file: {}", path);
    if ((st.st_mode & 022) != 0) log::Fatal("configuration file {} is writable by group or others", path);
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
