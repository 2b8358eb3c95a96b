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
};

// The file as YAML text into an empty record (keys it lacks stay empty).
bool ParseConfigText(const std::string& text, DiskwrightConfig& out, std::string& err);
// The effective configuration as YAML.
std::string ConfigYaml(const DiskwrightConfig& c);

// Loads the configuration; ends the process with status 1 on a bad owner or a parse failure.
DiskwrightConfig LoadConfig(const std::string& path);

}  // namespace pkg::diskwright
