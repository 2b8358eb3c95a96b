#pragma once
// diskwright: one file operation on node disk images per run, as root through sudo, confined
// to fixed directories (clone, move, copy, untar, remove).
#include <string>
#include <vector>

#include "pkg/diskwright/config.h"

namespace pkg::diskwright {

inline constexpr int kMaxNewSize = 16384;

// Each returns the command's error text, empty on success.
std::string CloneCmd(const DiskwrightConfig& c, const std::string& src, const std::string& dst, int new_size);
std::string CopyCmd(const DiskwrightConfig& c, const std::string& src, const std::string& dst);
std::string MoveCmd(const DiskwrightConfig& c, const std::string& src, const std::string& dst, bool multipart);
std::string UntarCmd(const DiskwrightConfig& c, const std::string& src, const std::string& dst);
std::string RemoveCmd(const DiskwrightConfig& c, const std::vector<std::string>& paths);

// The decompression option tar needs for an archive starting with these bytes ("" for none).
std::string TarCompressionOption(std::string_view head);

int DiskwrightMain(int argc, char** argv);

}  // namespace pkg::diskwright
