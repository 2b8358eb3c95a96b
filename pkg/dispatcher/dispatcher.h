#pragma once
// The dispatcher service: the hub's websocket endpoints for producers (ttyplex, pktsplit) and
// frontends, the console progress API and its posts to the controller, the screen proxy to
// ttyplex, and the router that carries them all.
//
//   Dispatcher d({.controller = "[::1]:8001", .ttyplex_port = 8002});
//   pkg::net::Server server(d.router(), {...});   // the dispatcher must outlive the server
//   server.Listen(...); d.Start(server.executor()); server.Start();
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/common/consoles.h"
#include "pkg/dispatcher/hub.h"
#include "pkg/net/router.h"

namespace pkg::net {
class AsyncHttpClient;
namespace ws {
class WsUpgrade;
class Connection;
}  // namespace ws
}  // namespace pkg::net

namespace pkg::dispatcher {

struct Settings {
  std::string controller = "ip6-localhost:8001";  // host:port of the controller's internal API
  // The controller's internal unix socket: the internal paths answer a daemon beside the
  // controller there, not on loopback TCP. Empty: TCP to `controller`.
  std::string controller_socket;
  int ttyplex_port = 8002;                        // ttyplex's screen websocket port
  // Pings with "deadbeef" go to every socket at this interval.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(5)};
  // Per-socket send queue bounds.
  OutboxLimits outbox;
  // Whole-exchange limit of every call to the controller (console directory, progress posts).
  std::chrono::milliseconds controller_timeout{std::chrono::seconds(10)};
  // Bounds of the progress API.
  ProgressLimits progress;
  // Progress posts running at once; further matched lines wait in the queue of 32, where a
  // newer line of the same key replaces an older one once the queue is full.
  std::size_t max_posts_in_flight = 8;
  // Opening handshake limit of the screen websocket to ttyplex.
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(45)};
  // Write deadline of the screen relay's pings.
  std::chrono::milliseconds vnc_ping_timeout{std::chrono::seconds(30)};
  // Reactor records made together at start (see reactor_records.h): sockets up to this many
  // at once leave no scattered records behind. Each costs a few hundred bytes for good.
  std::size_t reactor_records = 0;
};

class Dispatcher {
 public:
  explicit Dispatcher(Settings settings);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Every route of the daemon.
  pkg::net::Router& router() { return router_; }
  // Starts the heartbeat and the consumer of matched console lines on `ex`.
  void Start(boost::asio::any_io_executor ex);
  // Cancels the calls to the controller in flight, joins their workers and drops what Start
  // made on the executor. Call it once the executor's threads have stopped and before its
  // context is destroyed.
  void Stop();

  Hub& hub() { return hub_; }
  const Settings& settings() const { return settings_; }

  // The console directory from the controller, or the error text.
  boost::asio::awaitable<std::optional<pkg::common::Consoles>> GetDevicesFromController(
      std::string& error);

 private:
  struct Upstreams;
  void AddRoutes();
  boost::asio::awaitable<void> ComputeHandler(ConnType type, pkg::net::ws::WsUpgrade& up);
  boost::asio::awaitable<void> ComputeLoop(std::shared_ptr<pkg::net::ws::Connection> conn,
                                           std::shared_ptr<ComputeConn> cc, std::string user_agent);
  boost::asio::awaitable<void> FrontendLoop(std::shared_ptr<pkg::net::ws::Connection> conn, Key key,
                                            std::string user_agent);
  boost::asio::awaitable<void> FrontendHandler(ConnType type, pkg::net::ws::WsUpgrade& up);
  boost::asio::awaitable<void> VncFrontendHandler(pkg::net::ws::WsUpgrade& up);
  boost::asio::awaitable<void> VncHeartbeat(std::shared_ptr<pkg::net::ws::Connection> conn);
  void ProgressStart(const pkg::net::RequestContext& ctx, pkg::net::Response& res);
  void ProgressStop(const pkg::net::RequestContext& ctx, pkg::net::Response& res);
  boost::asio::awaitable<void> Heartbeat();
  // Gives freed memory back to the system after many sockets closed; true when it did.
  bool TrimAfterCloses();
  boost::asio::awaitable<void> ConsumeUpstream();
  boost::asio::awaitable<void> PostLine(Upstream u);

  Settings settings_;
  Hub hub_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::AsyncHttpClient> http_;
  std::unique_ptr<Upstreams> upstreams_;
  std::atomic<std::size_t> closed_since_trim_{0};  // sockets closed since the last trim
  bool trimmed_for_crowd_ = false;  // the last heartbeat trimmed after a crowd (heartbeat only)
};

inline constexpr std::string_view kPingText = "deadbeef";

// The URL of ttyplex's screen websocket on a compute host: ws://ADDRESS:PORT/vnc/connect?node_key=KEY
// with an IPv6 address in brackets. Nullopt unless the address is an IP address or a host
// name (letters, digits, hyphens and dots): the directory's text never shapes the URL.
std::optional<std::string> ScreenUrl(std::string_view address, int port, const Key& key);

// The allocator's figures for /debug/memory, one "name bytes" per line: in_use (handed out),
// heap (obtained from the system for small chunks), mmapped (large chunks), free (held, unused).
std::string MemoryText();

// Text of a websocket read failure for logs: "websocket: close 1000 (normal): bye".
std::string CloseErrorText(std::uint16_t code, std::string_view reason);

}  // namespace pkg::dispatcher
