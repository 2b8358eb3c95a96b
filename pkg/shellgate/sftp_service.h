#pragma once
// The subsystem "sftp": file transfer for administrators, confined to the drop folder, served
// on the session worker that owns the connection (the protocol itself is in sftp.h).
#include "pkg/shellgate/channel.h"

namespace shellgate {

// Logs the new session and makes its service: for a non-administrator or an unusable drop
// folder, one that only closes the channel.
std::unique_ptr<ChannelService> StartSftp(const Peer& peer, ssh_channel channel);

}  // namespace shellgate
