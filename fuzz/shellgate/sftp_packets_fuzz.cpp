// Feeds arbitrary client bytes to the file-transfer server over a temporary drop folder, in
// pieces of a size the input picks, and aborts when anything outside the folder changed: a
// host file beside it (reachable through a planted link), or a new name beside the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/shellgate/sftp.h"

namespace {

namespace fs = std::filesystem;

struct Sandbox {
  fs::path base, drop, outside;
  int root = -1;

  Sandbox() {
    char tmpl[] = "/tmp/sftp_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    base = tmpl;
    drop = base / "drop";
    outside = base / "outside";
    fs::create_directory(drop);
    std::ofstream(outside) << "host file";
    fs::permissions(outside, static_cast<fs::perms>(0600));
    root = ::open(drop.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) std::abort();
    Reset();
  }
  ~Sandbox() { fs::remove_all(base); }

  // The folder back to its starting contents: a file, a directory and links leading out.
  void Reset() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(drop, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
      fs::remove_all(e.path(), ec);
    }
    fs::permissions(drop, static_cast<fs::perms>(0755), ec);
    std::ofstream(drop / "a") << "inside";
    fs::create_directory(drop / "d", ec);
    fs::create_symlink(outside, drop / "abs", ec);
    fs::create_symlink("../outside", drop / "rel", ec);
    fs::create_symlink("..", drop / "d" / "up", ec);
  }

  void CheckOutsideUnchanged() const {
    std::ifstream in(outside, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() != "host file") std::abort();
    struct stat st {};
    if (::lstat(outside.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600 || !S_ISREG(st.st_mode)) std::abort();
    int names = 0;
    for (const auto& e : fs::directory_iterator(base)) {
      (void)e;
      ++names;
    }
    if (names != 2) std::abort();  // only "drop" and "outside"
  }
};

Sandbox& Box() {
  static Sandbox box;
  return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sandbox& box = Box();
  {
    shellgate::SftpServer server(box.root);
    static const char kInit[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    server.Take(kInit, sizeof kInit);
    const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    const char* p = reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0);
    std::size_t left = size > 0 ? size - 1 : 0;
    while (left > 0 && !server.Failed()) {
      const std::size_t n = std::min(piece, left);
      const std::size_t took = server.Take(p, n);
      if (took > n) std::abort();
      p += took;
      left -= took;
      if (server.Output().size() > shellgate::kSftpOutputCap + shellgate::kSftpMaxIo + 4096) std::abort();
      server.Consumed(server.Output().size());
      server.Pump();
    }
  }
  box.CheckOutsideUnchanged();
  box.Reset();
  return 0;
}
