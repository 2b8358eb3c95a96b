// The console sync: the controller's console directory for this host, registered and connected.
#include <climits>

#include <fmt/format.h>

#include "pkg/common/consoles.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/ttyplex/ttyplex.h"

namespace pkg::ttyplex {

namespace {
// Counts every request, the first included; only a refused connection leads to another one.
constexpr int kSyncAttempts = 5;
}

std::string Ttyplex::consolesURL() const {
  std::string url = fmt::format("{}://{}:{}/api/internal/consoles", config.Controller.TLS ? "https" : "http",
                                config.Controller.Host, config.Controller.Port);
  // Without a compute ID the query is left off and the request names no host.
  if (computeID) url += "?cid=" + computeID->String();
  return url;
}

// Blocks its caller through all waits and requests. Nothing is registered until a whole body has
// been decoded, so a failed sync is only logged and leaves the registry as it was.
void Ttyplex::syncConsoles() {
  KLOG_V(2, "Downloading list of known consoles from controller");
  net::HttpClient client(net::ClientOptions{.total_timeout = std::chrono::seconds(10),
                                            .verify_tls = !config.Controller.Insecure,
                                            .proxy_mode = net::ProxyMode::kNone,
                                            .bearer_token = computeSecret,
                                            .max_response_bytes = kMaxSyncBody,
                                            .unix_socket = controllerSocket});
  net::ClientRequest req;
  req.method = "GET";
  req.url = consolesURL();
  req.stop = stopToken();

  common::Consoles consoles;
  bool synced = false;
  for (int attempt = 1; attempt <= kSyncAttempts && !synced; ++attempt) {
    // A stop during the wait makes the request below fail at once, as a request bound to the
    // stop does.
    sleepOrStopSync(deps_.syncRetry);
    KLOG_V(2, "making sync call to {}, {}/{}", req.url, attempt, kSyncAttempts);
    auto r = client.Do(req);
    // Must come before the general failure check, which returns: a refusal is the one error worth
    // another attempt. Five refusals leave synced false.
    if (r.kind == net::TransportError::kConnectionRefused) {
      kit::log::Error("sync call connection refused -- trying again");
      continue;
    }
    if (!r.ok()) {
      // The body cap is a transport failure of the client; to the sync it is bad data.
      if (r.error.ends_with("response body too large")) {
        kit::log::Error("Received invalid data from controller {}", r.error);
      } else {
        kit::log::Error("{}", r.error);
      }
      return;
    }
    std::string error;
    if (!common::DecodeConsoles(r.response.body, consoles, error)) {
      kit::log::Error("Received invalid data from controller {}", error);
      return;
    }
    synced = true;
  }
  if (!synced) {
    kit::log::Error("giving up to sync w/ controller");
    return;
  }
  KLOG_V(3, "Found {} serial consoles.", consoles.SerialConsoles.size());
  KLOG_V(3, "Found {} vnc consoles.", consoles.VNCConsoles.size());

  for (const auto& [key, c] : consoles.SerialConsoles) {
    KLOG_V(4, "Connecting console {} for domain {}", c.Line, c.NodeID.String());
    if (c.Line < INT_MIN || c.Line > INT_MAX) {
      kit::log::Error("console {}: line {} out of range", key.String(), c.Line);
      continue;
    }
    auto rec = registerConsole(driverFromString(c.Driver), static_cast<int>(c.Line), c.NodeID, key);
    bool open = false;
    {
      // This lock is released before mu is taken. Run takes mu first and then the record's lock,
      // so nesting them the other way round here could deadlock.
      std::lock_guard rl(rec->mu);
      open = rec->server != nullptr;
    }
    // A record that already has a server keeps it, so repeating the sync does not connect it
    // twice.
    if (open || disconnecting()) continue;
    std::unique_lock lk(mu);
    if (Error e = connectDeviceConsole(*rec)) kit::log::Error("{}", *e);
  }
  // Screens are only registered here, with 0 as the line; the graphics descriptor is opened per
  // websocket session, in connectDeviceVNC.
  for (const auto& [key, c] : consoles.VNCConsoles) {
    KLOG_V(4, "Connecting vnc for domain {}", c.NodeID.String());
    registerConsole(MuxDriver::kVNC, 0, c.NodeID, key);
  }
}

}  // namespace pkg::ttyplex
