#pragma once
// Every regular file below a folder with its content, keyed by its path relative to the folder:
// equal states before and after a refused request mean it wrote, moved and removed nothing there.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tests::support {

inline std::map<std::string, std::string> folder_state(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out[fs::relative(it->path(), dir).string()] = text.str();
  }
  return out;
}

}  // namespace tests::support
