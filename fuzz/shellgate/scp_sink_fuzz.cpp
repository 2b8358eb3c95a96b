// Feeds arbitrary client bytes to the legacy-protocol upload receiver over a temporary drop
// folder, with options and a target the input picks, in pieces of a size it picks, and aborts
// when anything outside the folder changed: a host file and a host directory beside it (reached
// through planted links), or a new name beside the folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/shellgate/drop_sandbox.h"
#include "pkg/shellgate/scp_sink.h"

namespace {

shellgate::fuzzing::DropSandbox& Box() {
  static shellgate::fuzzing::DropSandbox box("scp_sink_fuzz");
  return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& box = Box();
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
