// What the dispatcher benchmarks (and the hatchway bridge benchmark, which runs the dispatcher
// program too) need to read a websocket with a bound and to look at the hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/net/http_client.h"
#include "pkg/net/websocket.h"

namespace bench::dispatcher {

// One read with a wait limit; a read that does not complete in time drops the connection and
// fails, so a lost message ends the run instead of hanging it.
inline boost::system::error_code ReadWithin(const pkg::net::ws::ConnectionPtr& c, pkg::net::ws::Message& m,
                                            std::chrono::milliseconds limit) {
  auto f = boost::asio::co_spawn(c->get_executor(), [c, &m]() { return c->Read(m); }, boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a read waited longer than %lld ms\n", static_cast<long long>(limit.count()));
    c->CloseNow();
    f.wait();
    return boost::asio::error::timed_out;
  }
  return f.get();
}

// The hub's state as the dispatcher's /debug/state shows it on its unix socket `socket`:
// "computes [peer/type,...] clients [key/type/n,...]", each key cut to its first 8 digits and
// "..."; empty when it does not answer.
inline std::string HubState(const std::string& socket) {
  using namespace std::chrono_literals;
  pkg::net::HttpClient http({.total_timeout = 2s, .unix_socket = socket});
  auto r = http.Get("http://dispatcher/debug/state");
  return r.ok() ? r.response.body : std::string();
}

// The number of frontend sockets the state lists for a key (its whole text form).
inline int FrontendsOf(const std::string& state, const std::string& key_text) {
  const std::string shown = key_text.substr(0, 8) + "...";
  auto p = state.find(shown + "/");
  if (p == std::string::npos) return 0;
  p = state.find('/', p + shown.size() + 1);
  return p == std::string::npos ? 0 : std::atoi(state.c_str() + p + 1);
}

}  // namespace bench::dispatcher
