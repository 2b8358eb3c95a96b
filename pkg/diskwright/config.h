#pragma once
// diskwright's configuration file: read once, from one opened descriptor.
#include <cstdint>
#include <string>

namespace pkg::diskwright {

struct DiskwrightConfig {
  struct {
    std::string QemuImg = "/usr/bin/qemu-img", Move = "/usr/bin/mv", Tar = "/usr/bin/tar", Remove = "/usr/bin/rm";
  } Binaries;
  struct {
    std::string User = "libvirt-qemu", Group = "kvm";
    std::uint32_t Mode = 0644;
  } Clone;
  struct {
    std::string User1 = "tavro2", User2 = "libvirt-qemu", MoveGroup = "tavro2";
    std::uint32_t Mode = 0664;
  } Move;
  struct {
    std::string Dir;  // where the log file goes under sudo ("" for none)
  } Log;
};

// The largest configuration file read.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// The file as YAML text into an empty record (keys it lacks stay empty).
bool ParseConfigText(const std::string& text, DiskwrightConfig& out, std::string& err);
// The effective configuration as YAML.
std::string ConfigYaml(const DiskwrightConfig& c);

// Loads the configuration; ends the process with status 1, before anything runs, unless the file
// is a regular file (reached without following a link), owned by root or the running user, not
// writable by group or others and at most kMaxConfigBytes long, or when it does not parse. A
// missing file gives the defaults.
DiskwrightConfig LoadConfig(const std::string& path);

}  // namespace pkg::diskwright
