#pragma once
// ttyplex's HTTP API: the routes the compute host's driver calls, the logging level, the
// run-time variables and the screen websocket that the dispatcher opens.
//
//   pkg::net::Router r;
//   pkg::ttyplex::newRouter(t, r);   // t outlives every request the router serves
//
// The API has no authentication of its own: the server listens on loopback unless told
// otherwise (see the program's -bindto and the configuration's muxserver.bind).
#include <boost/asio/awaitable.hpp>

#include "pkg/net/router.h"
#include "pkg/net/websocket.h"
#include "pkg/ttyplex/ttyplex.h"

namespace pkg::ttyplex {

void newRouter(Ttyplex& t, net::Router& r);

// GET /vnc/connect: one screen session from the upgrade to its end.
asio::awaitable<void> vncConnectHandler(Ttyplex& t, net::ws::WsUpgrade& up);

}  // namespace pkg::ttyplex
