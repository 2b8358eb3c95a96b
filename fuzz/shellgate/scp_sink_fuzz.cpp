// Feeds arbitrary client bytes to the legacy-protocol upload receiver over a temporary drop
// folder, with options and a target the input picks, in pieces of a size it picks, and aborts
// when anything outside the folder changed: a host file and a host directory beside it (reached
// through planted links), or a new name beside the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/shellgate/scp_sink.h"

namespace {

namespace fs = std::filesystem;

struct Sandbox {
  fs::path base, drop, outside, outside_dir;
  int root = -1;

  Sandbox() {
    char tmpl[] = "/tmp/scp_sink_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    base = tmpl;
    drop = base / "drop";
    outside = base / "outside";
    outside_dir = base / "outside_dir";
    fs::create_directory(drop);
    fs::create_directory(outside_dir);
    std::ofstream(outside) << "host file";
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
    fs::create_symlink(outside_dir, drop / "dirlink", ec);
    fs::create_symlink("..", drop / "d" / "up", ec);
  }

  void CheckOutsideUnchanged() const {
    std::ifstream in(outside, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() != "host file") std::abort();
    if (!fs::is_empty(outside_dir)) std::abort();
    int names = 0;
    for (const auto& e : fs::directory_iterator(base)) {
      (void)e;
      ++names;
    }
    if (names != 3) std::abort();  // only "drop", "outside" and "outside_dir"
  }
};

Sandbox& Box() {
  static Sandbox box;
  return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sandbox& box = Box();
  if (size < 1) return 0;
  static const char* const kTargets[] = {".", "a", "d", "abs", "dirlink", "new", "..", "d/up"};
  const std::uint8_t pick = data[0];
  shellgate::ScpSinkOptions o{.target = kTargets[pick & 7],
                              .recursive = (pick & 8) != 0,
                              .preserve = (pick & 16) != 0,
                              .target_dir = (pick & 32) != 0};
  const std::size_t piece = 1 + (pick >> 6) * 17;
  {
    shellgate::ScpSink sink(box.root, o);
    const char* p = reinterpret_cast<const char*>(data) + 1;
    std::size_t left = size - 1;
    while (left > 0 && !sink.Finished()) {
      const std::size_t n = std::min(piece, left);
      sink.Take(p, n);
      p += n;
      left -= n;
      // Answers are a byte or one short line per line taken.
      if (sink.Output().size() > 2 * (size + shellgate::kScpMaxLine)) std::abort();
      sink.Consumed(sink.Output().size());
    }
  }
  box.CheckOutsideUnchanged();
  box.Reset();
  return 0;
}
