// The allocator settings the daemon starts itself with: its own added to whatever the operator
// gave, an operator's value of the same setting kept, and nothing to do once all are present.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/dispatcher/daemon.h"

namespace pkg::dispatcher {
namespace {

TEST(AllocatorTunables, AddsOnlyWhatIsMissing) {
  const std::string ours =
      "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=131072";
  struct Case {
    const char* given;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {nullptr, ours},
      {"", ours},
      {"glibc.malloc.check=3", "glibc.malloc.check=3:" + ours},
      // The operator's own values win.
      {"glibc.malloc.arena_max=8",
       "glibc.malloc.arena_max=8:glibc.malloc.tcache_count=0:glibc.malloc.trim_threshold=131072"},
      {"glibc.malloc.tcache_count=7:glibc.malloc.mxfast=0",
       "glibc.malloc.tcache_count=7:glibc.malloc.mxfast=0:glibc.malloc.arena_max=2:"
       "glibc.malloc.trim_threshold=131072"},
      {"glibc.malloc.trim_threshold=1048576:glibc.malloc.arena_max=4",
       "glibc.malloc.trim_threshold=1048576:glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0"},
      // A name that only starts like ours is another setting.
      {"glibc.malloc.tcache_count_x=1", "glibc.malloc.tcache_count_x=1:" + ours},
      // Everything present: no restart (this is also what ends the restart).
      {"glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=65536:glibc.malloc.tcache_count=0", std::nullopt},
      {ours.c_str(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllocatorTunables(c.given), c.want) << (c.given ? c.given : "(unset)");
  }
}

}  // namespace
}  // namespace pkg::dispatcher
