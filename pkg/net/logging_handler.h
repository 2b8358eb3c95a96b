#pragma once
// The shared PATCH /logging/{loggingLevel} handler of the daemons: sets the kit logger's
// verbosity when the level is one of min..max written as a plain decimal ("1" .. "6"), and
// answers 200 "Logging set to <n>"; anything else answers 400 "Invalid log level".
//
// The route has no authentication of its own. A daemon whose detail lines could carry what its
// peers send, or that listens beyond loopback, restricts it to local peers (kLocalOnly): then
// only the unix socket and loopback addresses may change the level; others get 403.
#include <string_view>

#include "pkg/net/router.h"

namespace pkg::net {

// kUnixSocketOnly: for a daemon whose high levels log secrets, where any account of the host
// reaches its loopback port but only the platform's group reaches its socket.
enum class LoggingAccess { kAnyPeer, kLocalOnly, kUnixSocketOnly };

Handler LoggingLevelHandler(int min_level, int max_level, LoggingAccess access = LoggingAccess::kAnyPeer);

// Adds PATCH <path> (default "/logging/{loggingLevel}") with LoggingLevelHandler.
Route AddLoggingRoute(Router& router, int min_level, int max_level,
                      std::string_view path = "/logging/{loggingLevel}",
                      LoggingAccess access = LoggingAccess::kAnyPeer);

// True for a request from the unix socket or a loopback address, with no X-Forwarded-For
// naming anything but loopback (a proxy on the unix socket speaks for someone else).
bool IsLocalPeer(const RequestContext& ctx);

}  // namespace pkg::net
