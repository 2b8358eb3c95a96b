#pragma once
// sixoff: switches IPv6 off on every interface named on its standard input, one name a line.
#include <string_view>

namespace pkg::fabric {

// The names sixoff acts on: "lnk" followed by 1 to 12 of a-z, 0-9 and "-".
bool SixoffNameAccepted(std::string_view name);

// The longest line sixoff keeps; a longer one cannot be an accepted name and is skipped.
inline constexpr std::size_t kSixoffLineCap = 64;

// The program: banner, flags, then the line loop over standard input.
int SixoffMain(int argc, char** argv);

}  // namespace pkg::fabric
