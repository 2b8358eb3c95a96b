#pragma once
// hatchway's `ui` command: the local web interface and its JSON API.
//
//   UiServer ui(riveduda, std::cout);
//   if (std::string e = ui.Listen(); !e.empty()) ...;   // loopback, ui_server_port
//   ui.Start();  ... ui.Shutdown(2s);
//
// The interface and the API listen on loopback only, whatever `listen_address` says (device
// ports still follow it). Loopback is open to every local account, so each start makes a key of
// its own, printed only in the address the user opens: the page is served only with the key in
// its query ("/?key=..."), and every API request must carry it in the X-Hatchway-Key header
// (the page adds it); anything else is refused (403) before it has any effect. Every reply is
// made for a page of its own origin: a request whose Host names anything but the listener is
// refused (421), a request that can change something and comes from another site is refused
// (403), posted bodies must be JSON, and no reply carries CORS headers.
//
// Concurrency: handlers run on the server's threads. Replacing the lab map (a posted map, a
// load, a refresh) holds the state lock alone; reading it and device control share it, since
// device control changes only device fields, under Riveduda's device lock. Requests to the
// controller hold no lock of this server but that shared one, so a slow controller never holds
// up the configuration, the version or the list. A configuration change has its own lock. A
// refresh also holds the API lock, which a second refresh waits for at most 2 seconds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/net/router.h"
#include "pkg/riveduda/riveduda.h"

namespace pkg::net {
class Server;
}

namespace pkg::riveduda {

// Loopback addresses the interface listens on for a `listen_address`: that address when it is
// a loopback literal ("127.0.0.1", "[::1]"), else both "127.0.0.1" and "::1".
std::vector<std::string> UiListenHosts(const std::string& listen_address);

// True when the interface listens where `listen_address` asks ("localhost" counts as loopback).
bool UiFollowsListenAddress(const std::string& listen_address);

// Whether a request's own X-Request-Id is taken as its identifier: 1 to 64 printable ASCII
// characters. Anything else gets a generated one.
bool UsableRequestId(std::string_view header);

// The request target as the request log shows it: the value of a `key` query parameter is
// replaced, so the log never holds the interface's key.
std::string LoggedTarget(std::string_view target);

class UiServer {
 public:
  // `log` receives the request log, one line per request.
  UiServer(Riveduda& r, std::ostream& log);
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Binds the loopback listeners on `ui_server_port` (0: a free port). Returns the error text
  // of the first listener, empty on success; a further listener that fails is only logged.
  std::string Listen();
  void Start();
  void Shutdown(std::chrono::milliseconds grace);
  // "127.0.0.1:8080" or "[::1]:8080": the first listener.
  std::string address() const { return address_; }
  // What the user opens: "http://127.0.0.1:8080/?key=<this start's key>".
  std::string url() const;
  uint16_t port() const { return port_.load(); }

  const pkg::net::Router& router() const { return router_; }

 private:
  struct Call;
  using ApiHandler = std::function<void(const Call&, pkg::net::Response&)>;
  enum class Effects { kNone, kAlways, kWithLoad };

  // `api`: a route below /api/, which needs the key on every request.
  pkg::net::Handler Wrap(ApiHandler h, Effects effects, std::string_view json_code, bool api = true);
  void LogRefusal(const pkg::net::RequestContext& ctx, pkg::net::Response& res);
  void AddRoutes();
  std::string NextRequestId();
  bool HostAllowed(std::string_view host) const;
  bool KeyGiven(std::string_view given) const;
  // Writes the refusal of a request that may not reach its handler (a Host not ours, no key);
  // false when it may.
  bool Refused(const pkg::net::RequestContext& ctx, bool api, pkg::net::Response& res) const;
  void Log(const pkg::net::RequestContext& ctx, const std::string& id, const pkg::net::Response& res,
           std::chrono::steady_clock::time_point start);

  void StartStop(const Call& c, pkg::net::Response& res, bool start);
  void Version(const Call& c, pkg::net::Response& res);
  void ListAll(const Call& c, pkg::net::Response& res);
  void UpdateAndSave(const Call& c, pkg::net::Response& res);
  void GetConfig(const Call& c, pkg::net::Response& res);
  void StoreAndSaveConfig(const Call& c, pkg::net::Response& res);
  void RefreshAll(const Call& c, pkg::net::Response& res);
  void StaticFile(const pkg::net::RequestContext& ctx, pkg::net::Response& res);

  Riveduda& r_;
  std::ostream& log_;
  std::mutex log_mu_;
  std::shared_mutex state_mu_;  // the lab map: shared to read it or run devices, alone to replace it
  std::mutex config_mu_;        // one configuration change at a time
  std::timed_mutex api_mu_;  // one refresh at a time
  std::string id_prefix_;
  std::string key_;  // hex; empty when the system had no random bytes to give
  std::atomic<uint64_t> id_seq_{0};
  std::atomic<uint16_t> port_{0};
  std::string address_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
};

// The `ui` command: loads the labs file, starts the enabled devices, serves until
// `stop_requested` returns true. Status 0, or 1 when the interface could not listen (the error
// is logged).
int ServeUI(Riveduda& r, std::ostream& out, const std::function<bool()>& stop_requested);

}  // namespace pkg::riveduda
