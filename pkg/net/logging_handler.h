#pragma once
// The shared PATCH /logging/{loggingLevel} handler of the daemons: sets the kit logger's
// verbosity when the level is one of min..max written as a plain decimal ("1" .. "6"), and
// answers 200 "Logging set to <n>"; anything else answers 400 "Invalid log level".
#include <string_view>

#include "pkg/net/router.h"

namespace pkg::net {

Handler LoggingLevelHandler(int min_level, int max_level);

// Adds PATCH <path> (default "/logging/{loggingLevel}") with LoggingLevelHandler.
Route AddLoggingRoute(Router& router, int min_level, int max_level,
                      std::string_view path = "/logging/{loggingLevel}");

}  // namespace pkg::net
