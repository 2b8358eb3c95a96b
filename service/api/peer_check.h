#pragma once
// Who may call the internal paths the system's daemons use (console directory, console
// progress, capture checks, diagnostics). These paths carry capabilities (console keys, capture
// stops), so they are open neither to the network nor to other accounts of this host:
//   - a request with any forwarding header (Forwarded, X-Forwarded-*, X-Real-IP, Via...) is
//     refused (a proxy in front hides the real peer);
//   - a peer on the internal unix socket passes (its file mode and group guard it): the daemons
//     beside the controller ask there;
//   - any other peer, loopback or a registered compute host's address included, must present
//     the compute secret as "Authorization: Bearer <secret>". Any local account reaches
//     loopback, and an address says nothing of which process on that host is calling.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/net/request.h"

namespace service::api {

class PeerCheck {
 public:
  // `compute_secret` reads the current secret (none when it is not set up).
  explicit PeerCheck(std::function<std::optional<std::string>()> compute_secret);

  // Throws HttpError 403 when the peer may not call an internal path.
  void check(const pkg::net::RequestContext& ctx) const;

  // Whether a proxy says it forwards this request for someone else.
  static bool carries_forwarding_header(const pkg::net::Request& request);
  // "127.0.0.1:41234", "[::1]:5", "[::ffff:127.0.0.1]:5": loopback; "@" is not an IP peer.
  static bool is_loopback(std::string_view remote);
  // The address part of a remote text, without brackets and port; empty for "@".
  static std::string address_of(std::string_view remote);

 private:
  std::function<std::optional<std::string>()> compute_secret_;
};

// Reads the compute secret file (at most 64 KiB, surrounding white space stripped); none when
// it is missing, empty or unreadable. The content is never logged.
std::optional<std::string> read_secret_file(const std::string& path);

}  // namespace service::api
