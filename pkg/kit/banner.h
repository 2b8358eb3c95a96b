#pragma once
// The version banner every daemon and tool writes to standard error at start (and in its usage
// text): product line, purpose lines, program name with version and build tag, build-info block.
#include <cstdio>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::kit {

// The last element of a path ("/usr/bin/fabric" -> "fabric").
std::string BaseName(std::string_view argv0);

// "\n>>> <product>\n<purpose lines>\n\n"
std::string ProductText(std::string_view product, const std::vector<std::string>& purpose);

// "<basename(argv0)> <version> <build tag>\nBuild info:\n  <indented lines>\n".
// An empty version means the project version fixed at build time. with_toolchain adds the
// compiler line for the programs whose block names it.
std::string VersionText(std::string_view argv0, std::string_view version = {},
                        bool with_toolchain = false);

// The whole banner: ProductText, VersionText, then an empty line.
std::string BannerText(std::string_view product, const std::vector<std::string>& purpose,
                       std::string_view argv0, std::string_view version = {});

void PrintBanner(std::ostream& out, std::string_view product,
                 const std::vector<std::string>& purpose, std::string_view argv0,
                 std::string_view version = {});
void PrintBanner(std::FILE* out, std::string_view product, const std::vector<std::string>& purpose,
                 std::string_view argv0, std::string_view version = {});

}  // namespace pkg::kit
