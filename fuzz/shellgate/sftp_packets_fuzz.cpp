// Feeds arbitrary client bytes to the file-transfer server over a temporary drop folder, in
// pieces of a size the input picks, and aborts when anything outside the folder changed: a
// host file or directory beside it (reachable through planted links), or a new name beside the
// folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/shellgate/drop_sandbox.h"
#include "pkg/shellgate/sftp.h"

namespace {

shellgate::fuzzing::DropSandbox& Box() {
  static shellgate::fuzzing::DropSandbox box("sftp_fuzz");
  return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& box = Box();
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
