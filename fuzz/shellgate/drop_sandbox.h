// A temporary drop folder for the shellgate upload fuzzers, with host things beside it that the
// input must never change: a file (0600), an empty directory, and links from inside the folder
// leading out to them (symbolic ones, and a hard link to the file). CheckOutsideUnchanged aborts, for the fuzzer to report, when any changed or
// a new name appeared beside the folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace shellgate::fuzzing {

struct DropSandbox {
  std::filesystem::path base, drop, outside, outside_dir;
  int root = -1;  // the drop folder, as the servers take it

  explicit DropSandbox(const std::string& name) {
    namespace fs = std::filesystem;
    std::string tmpl = "/tmp/" + name + "_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    drop = base / "drop";
    outside = base / "outside";
    outside_dir = base / "outside_dir";
    fs::create_directory(drop);
    fs::create_directory(outside_dir);
    std::ofstream(outside) << "host file";
    fs::permissions(outside, static_cast<fs::perms>(0600));
    root = ::open(drop.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) std::abort();
    Reset();
  }
  ~DropSandbox() { std::filesystem::remove_all(base); }

  // The folder back to its starting contents: a file, a directory and links leading out.
  void Reset() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(drop, ec)) {
      // Only a directory needs its rights back to be emptied; a file may be the host file's
      // other name.
      if (e.symlink_status(ec).type() == fs::file_type::directory) {
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
      }
      fs::remove_all(e.path(), ec);
    }
    fs::permissions(drop, static_cast<fs::perms>(0755), ec);
    std::ofstream(drop / "a") << "inside";
    fs::create_directory(drop / "d", ec);
    fs::create_symlink(outside, drop / "abs", ec);
    fs::create_symlink("../outside", drop / "rel", ec);
    fs::create_symlink(outside_dir, drop / "dirlink", ec);
    fs::create_symlink("..", drop / "d" / "up", ec);
    fs::create_hard_link(outside, drop / "hard", ec);
  }

  void CheckOutsideUnchanged() const {
    namespace fs = std::filesystem;
    std::ifstream in(outside, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() != "host file") std::abort();
    struct stat st {};
    if (::lstat(outside.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600 || !S_ISREG(st.st_mode)) std::abort();
    if (!fs::is_empty(outside_dir)) std::abort();
    int names = 0;
    for (const auto& e : fs::directory_iterator(base)) {
      (void)e;
      ++names;
    }
    if (names != 3) std::abort();  // only "drop", "outside" and "outside_dir"
  }
};

}  // namespace shellgate::fuzzing
