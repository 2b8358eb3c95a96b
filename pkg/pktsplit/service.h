#pragma once
// The pktsplit service: capture intake websocket, the capture file API and the dispatcher link.
//
//   Service svc(settings);
//   pkg::net::Server server(svc.router(), ...);   // both listeners serve the same router
//   svc.Start();                                  // dispatcher link
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/net/router.h"

namespace pkg::pktsplit {

struct Settings {
  std::string controller = "http://[::1]:8001";  // base URL of the controller's internal API
  // The controller's internal unix socket, where the internal paths answer a daemon beside the
  // controller (loopback TCP does not pass); empty: TCP to `controller`.
  std::string controller_socket;
  std::string dispatcher = "[::1]:8006";         // host:port
  bool use_tls = false;                          // wss towards the dispatcher
  bool verify = true;                            // check the dispatcher's certificate
  std::string pcap_dir = "/var/local/tavro2/pcaps/";
  std::string tshark = "/usr/bin/tshark";
  std::optional<uid_t> dissector_uid;  // run every dissector as this user
  std::optional<gid_t> dissector_gid;
  // The dissector's environment; empty: ours. Another user needs a HOME of its own, or the
  // dissector stops at files it may not read.
  std::vector<std::string> dissector_env;
  std::size_t dissector_buffer = 16 << 20;
  std::size_t max_live_dissectors = 256;
  int request_runs = 3;  // dissector runs for requests at once; more wait
  bool sync_writes = true;
  std::chrono::milliseconds controller_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(20)};
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(5)};
  std::size_t summary_queue = 1024;  // summaries waiting for the dispatcher link
};

class Service {
 public:
  explicit Service(Settings s);
  ~Service();  // Stop()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pkg::net::Router& router();
  // Starts the dispatcher link.
  void Start();
  // Ends the dispatcher link; captures in progress are closed. Stop the servers that route
  // to this service first.
  void Stop();

  std::size_t live_dissectors() const;
  bool dispatcher_connected() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pkg::pktsplit
