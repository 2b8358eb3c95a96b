#pragma once
// NewRouter: the fabric's HTTP routes with their request-log rules.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "pkg/fabric/fabric.h"
#include "pkg/net/router.h"

namespace pkg::fabric {

struct RouterOptions {
  bool nocolor = false;
  // Mounted under /api/pcapmux when the capture multiplexer exists.
  const pkg::net::Router* pcapmux = nullptr;
  // Further route tables of the fabric (captures under /api/pcap, conditions under /api/tc).
  std::vector<std::pair<std::string, const pkg::net::Router*>> mounts;
  // Adds further run-time variables to /debug/vars (the captures' dropped frames).
  std::function<void(nlohmann::ordered_json&)> debugVars;
  // Where the requests run that may wait for a port's setup (start, and stop, update and delete,
  // which wait for a start under way), so that the wait holds no server thread. Its owner joins
  // it once the server has stopped and before the fabric goes; null: a pool of the router's own.
  boost::asio::thread_pool* setupPool = nullptr;
  // The same for the requests on links with a port that waits for its peer (and the delete of
  // every link, which waits for every start); kept apart from setupPool so that starts with
  // nothing to wait for never queue behind them. Null: a pool of the router's own.
  boost::asio::thread_pool* peerWaitPool = nullptr;
};

// Fills router with every route of the fabric's API. The fabric must outlive the router.
void NewRouter(Fabric& f, pkg::net::Router& router, const RouterOptions& opts);

// Whether GET /api/links is written to the request log: at verbosity 3 or more, and never for
// the user interface's poll (a URL ending in "/api/links?sort&ui").
bool LogLinkList(std::string_view target, int verbosity);

}  // namespace pkg::fabric
