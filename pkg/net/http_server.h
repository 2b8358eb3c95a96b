#pragma once
// HTTP/1.1 server of the daemons: TCP and unix-socket listeners, one router, timeouts, a small
// thread pool and a bounded graceful shutdown.
//
//   pkg::net::Router router;  ... routes ...
//   pkg::net::Server server(router, {.threads = 2, .read_timeout = 5s, .write_timeout = 5s,
//                                    .idle_timeout = 60s});
//   if (auto r = server.Listen(ListenSpec::Tcp(":8080")); !r.ok()) {
//     log::Error("webserver runtime error {}", r.error);  // "listen tcp :8080: bind: ..."
//     return 1;
//   }
//   server.Start();
//   ... on signal: std::string err = server.Shutdown(4s);
//
// The router must outlive the server. Routes may not be added after Start. Websocket
// connections accepted through the server run on its context: release them before the server
// is destroyed.
//
// With a handler executor (ServerOptions::handler_executor) the connections still run on the
// server's own threads (or `executor`): accepting, TLS, reading requests, writing replies, the
// caps and the deadlines. Everything of the application runs on the handler executor instead:
// the router's filters, handler and request log, a route's check before the body, the 413
// reply writers and websocket route handlers. The connection hands the request over and waits
// for the handler to finish, then writes the reply itself, so a large reply or body is copied
// to or from its socket off the handler's thread. A request whose handler is still under way
// holds its connection: Shutdown while the handler executor still runs, and destroy the server
// after the handler executor's context (a pending handler then lets its connection go into the
// server's context, which the server's destruction frees).
//
// A refusal sent before the request's body was read (413, or a route's check before the body)
// ends the connection gracefully: the server stops sending, then reads and drops what the
// client still sends, until it closes or for at most 5 s and 64 MiB, so that a client still
// sending its body reads the refusal instead of a reset.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/net/request.h"

namespace boost::asio::ssl {
class context;
}

namespace pkg::net {

class Router;

struct ListenSpec {
  enum class Kind { kTcp, kUnix };
  Kind kind = Kind::kTcp;
  // kTcp: "[host]:port" or "host:port" or ":port" (all addresses, IPv6 and IPv4); port 0 picks
  // a free port (read it back from ListenResult::port).
  // kUnix: the socket file path. A stale file is removed before binding, and the file is
  // removed again when the server stops. A socket on which another process answers is not
  // stale: it is left alone and Listen fails ("address already in use").
  std::string address;
  std::optional<mode_t> mode;  // kUnix: chmod after bind
  std::string group;           // kUnix: chown to this group after bind (name); empty keeps it
  // Serve HTTPS on this listener with this context (certificate and key loaded).
  std::shared_ptr<boost::asio::ssl::context> tls;

  static ListenSpec Tcp(std::string address) { return {Kind::kTcp, std::move(address)}; }
  static ListenSpec Unix(std::string path, std::optional<mode_t> mode = std::nullopt,
                         std::string group = {}) {
    return {Kind::kUnix, std::move(path), mode, std::move(group)};
  }
};

struct ListenResult {
  std::string error;   // empty on success, else "listen tcp :8080: bind: Address already in use"
  std::uint16_t port = 0;  // bound TCP port
  bool ok() const { return error.empty(); }
};

struct ServerOptions {
  // Worker threads of the server's own io_context (ignored with `executor`).
  int threads = 2;
  // Run on this executor instead of an own io_context and threads; the caller runs it.
  std::optional<boost::asio::any_io_executor> executor;
  // Run the application's side of every request here (see above); empty: on the connection's
  // strand, with the connection's I/O.
  std::optional<boost::asio::any_io_executor> handler_executor;
  // Time to read one whole request (headers and body) once its first byte arrived; zero: none.
  std::chrono::milliseconds read_timeout{0};
  // Time to write one response; zero: none.
  std::chrono::milliseconds write_timeout{0};
  // Time a keep-alive connection may wait for its next request; zero: none.
  std::chrono::milliseconds idle_timeout{0};
  // Requests with a larger body are answered 413. Zero: no limit.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  std::size_t max_header_bytes = 64 * 1024;
  // Time to read a request's headers (from the connection's start, or from the first byte of a
  // later request); the body then gets `read_timeout`. Zero: `read_timeout` covers both.
  std::chrono::milliseconds header_timeout{0};
  // Open TCP connections at most, and from one peer address at most; zero: no cap. A connection
  // over a cap is closed as it is accepted, so the newest gives way and those being served stay.
  // Unix-socket connections are not counted (their file mode guards them).
  // When a cap is reached, a connection gives way to the newcomer (of the newcomer's own address
  // when that address is at its cap) if it was answered and waits for its next request with none
  // of it arrived, or if it has been reading a request's headers (from its accept, for the
  // first) for `cap_header_grace` or longer; the one in that state the longest goes first. One
  // with a request under way for less than the grace, or being served, stays. The newcomer is
  // refused only when none gives way.
  std::size_t max_connections = 0;
  std::size_t max_connections_per_peer = 0;
  std::chrono::milliseconds cap_header_grace{2000};
  // Writes the 413 reply to a body over `max_body_bytes` (or a route's own limit that has no
  // reply of its own); it sees the request without its body. Empty: a plain text reply.
  std::function<void(const RequestContext&, Response&)> body_limit_refusal;
};

class Server {
 public:
  Server(const Router& router, ServerOptions opts = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens now (so errors reach the caller); accepting begins with Start.
  // May be called after Start to add a listener.
  ListenResult Listen(const ListenSpec& spec);
  // Starts accepting on every listener and, without `executor`, the worker threads.
  void Start();
  // Blocks until the server has stopped (Shutdown or Stop from another thread).
  void Wait();

  // Graceful stop: listeners close (unix socket files removed), idle connections close,
  // requests in progress get until `grace` to finish; then everything left is closed.
  // Upgraded websockets are not waited for; they are closed at the deadline.
  // Returns an empty string, or "context deadline exceeded" when the grace ran out.
  std::string Shutdown(std::chrono::milliseconds grace);
  // Immediate stop: closes everything and joins the threads. Idempotent.
  void Stop();

  bool running() const;
  // The executor the connections run on (not the handler executor); daemons may spawn their
  // own tasks on it.
  boost::asio::any_io_executor executor() const;
  // Human-readable addresses of the listeners ("127.0.0.1:8080", "/run/x.sock").
  std::string addresses() const;
  // Connections that were answered and now wait for their next request.
  std::size_t waiting_connections() const;

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

// Splits "[::1]:80", "host:80", ":80" into host and port. Empty host means every address.
// Returns false on a malformed address or port.
bool SplitHostPort(std::string_view address, std::string& host, std::uint16_t& port);

}  // namespace pkg::net
