#pragma once
// The session handler: what a shell or exec request on a logged-in connection runs.
//
// A terminal or command session runs the terminal-server menu (-linehall) as the user, with the
// user's controller token, on a pseudo-terminal when one was asked for, else on pipes; an upload
// (administrators only) is received into the drop folder by the service itself (scp_sink.h).
// Every child is reaped and its exit status (or signal) reaches the client before the channel
// closes.
#include <memory>
#include <optional>
#include <string>

#include <libssh/libssh.h>

#include "pkg/shellgate/channel.h"

namespace shellgate {

struct SessionSettings {
  std::string linehall = "/usr/local/bin/linehall";
  // Handed to the menu: the controller the logins were checked against, and the folder for its
  // users' logs and line histories (empty: none, the menu keeps neither).
  std::string controller;
  bool noverify = false;
  std::string log_folder;
};

// The menu's arguments before its command: "-controller" (and "-noverify") and "-logfolder"
// with their values, each when set.
std::vector<std::string> MenuArguments(const SessionSettings& settings);

// The child's environment: exactly USER, TOKEN and, with a terminal, TERM.
std::vector<std::string> ChildEnvironment(const Peer& peer, const std::optional<PtyRequest>& pty);

// Starts what the request asks for on `channel`. `command` is the exec request's text, nullopt
// for a shell request. Never null: a refusal is a service that tells the client and closes.
std::unique_ptr<ChannelService> StartSession(const SessionSettings& settings, const Peer& peer,
                                             ssh_channel channel,
                                             const std::optional<PtyRequest>& pty,
                                             const std::optional<std::string>& command);

}  // namespace shellgate
