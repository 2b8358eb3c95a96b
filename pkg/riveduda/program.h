#pragma once
// hatchway's command line: flags, usage text, the password check and the commands.
#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/riveduda/config.h"

namespace pkg::riveduda {

inline constexpr std::string_view kToolVersion = "0.3.1";

// The build text: program name, tool version and build release, then the build block.
std::string BuildText(const std::string& argv0);

// Runs the program with args (without the program name); returns the exit status.
int Main(const std::string& argv0, const std::vector<std::string>& args, const EnvLookup& env,
         std::ostream& out, std::ostream& err);

}  // namespace pkg::riveduda
