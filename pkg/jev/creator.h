#pragma once
// jev-creator: prepares a router image's root directory for jev-runner.
//
// The root holds etc, tmp, tmp/run (the run user's), dev with a null device, copies of the
// shared libraries of the image and the runner at their resolved paths with relative links at
// the paths the loader lists, copies of the two programs and config.json. It runs as root over
// a root whose own mode is 0777, so nothing below the root is trusted: directories are walked
// with openat(O_NOFOLLOW|O_DIRECTORY), files are written under a fresh name and renamed over
// the target, and an existing dev/null must be the null device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pkg::jev {

// One line of ldd's output: the library path the loader uses ("=> path" when there is one,
// else the first name), or nothing for a line that names no loadable library.
std::optional<std::string> LddLibraryPath(std::string_view line);

// The settings written to config.json.
struct CreatorConfig {
  std::int64_t memory = 0;
  std::int64_t num_eth = 0;
  std::int64_t num_serial = 0;
  std::int64_t local_app = 0;
  std::int64_t remote_app = 0;
  std::string binary;
  std::int64_t user_id = 0;
  std::int64_t group_id = 0;
};
// One JSON line with its line feed; <, > and & in the text are written as \u003c, \u003e, \u0026.
std::string ConfigJson(const CreatorConfig& c);

// The tools' describe-style version text ("v1.2.0-0-gabc1234").
std::string VersionText();

// The program: jev-creator [OPTIONS] rootdir imagename.
int CreatorMain(int argc, char** argv);

}  // namespace pkg::jev
