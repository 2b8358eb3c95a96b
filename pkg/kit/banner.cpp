/*
 * Composes the start banner as one string and then writes it. BannerText joins ProductText and
 * VersionText, and both PrintBanner forms send its result in one piece and flush, so the banner is
 * out before the program goes on.
 */
#include "pkg/kit/banner.h"

#include <ostream>

#include "orvek/buildinfo.h"

namespace pkg::kit {

namespace {
// Windows hands programs their path with either separator ("C:\\Tools\\hatchway.exe").
#if defined(_WIN32)
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif
}  // namespace

// Trailing separators go first, so "/usr/bin/" gives "bin"; the loop stops at one character, which
// keeps "/" as it is.
std::string BaseName(std::string_view argv0) {
  while (argv0.size() > 1 && kSeparators.find(argv0.back()) != std::string_view::npos) argv0.remove_suffix(1);
  // Without the size test a lone separator would be cut down to an empty name.
  if (size_t slash = argv0.find_last_of(kSeparators); slash != std::string_view::npos && argv0.size() > 1)
    argv0.remove_prefix(slash + 1);
  return std::string(argv0);
}

std::string ProductText(std::string_view product, const std::vector<std::string>& purpose) {
  std::string out = "\n>>> ";
  out += product;
  out += '\n';
  for (const auto& line : purpose) {
    out += line;
    out += '\n';
  }
  out += '\n';
  return out;
}

std::string VersionText(std::string_view argv0, std::string_view version, bool with_toolchain) {
  namespace bi = orvek::buildinfo;
  std::string out = BaseName(argv0);
  out += ' ';
  out += version.empty() ? std::string_view(bi::kVersion) : version;
  // An empty build tag adds no space either.
  if (*bi::kBuildTag) {
    out += ' ';
    out += bi::kBuildTag;
  }
  out += "\nBuild info:\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += "  ";
    out += key;
    // Values line up 12 characters after the key starts: "built:" has 6, so 6 spaces follow. A key
    // of 12 or more still gets one space.
    out.append(key.size() < 12 ? 12 - key.size() : 1, ' ');
    out += value;
    out += '\n';
  };
  line("built:", bi::kBuildTime);
  line("revision:", bi::kRevision);
  if (with_toolchain) {
#if defined(__clang__)
    // clang defines __GNUC__ as well, so it has to be tested for first.
    line("toolchain:", "clang " __clang_version__);
#elif defined(__GNUC__)
    line("toolchain:", "g++ " __VERSION__);
#endif
  }
  line("platform:", bi::kPlatform);
  line("build host:", bi::kBuildHost);
  return out;
}

std::string BannerText(std::string_view product, const std::vector<std::string>& purpose,
                       std::string_view argv0, std::string_view version) {
  return ProductText(product, purpose) + VersionText(argv0, version) + "\n";
}

void PrintBanner(std::ostream& out, std::string_view product,
                 const std::vector<std::string>& purpose, std::string_view argv0,
                 std::string_view version) {
  out << BannerText(product, purpose, argv0, version);
  out.flush();
}

void PrintBanner(std::FILE* out, std::string_view product, const std::vector<std::string>& purpose,
                 std::string_view argv0, std::string_view version) {
  std::string text = BannerText(product, purpose, argv0, version);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace pkg::kit
