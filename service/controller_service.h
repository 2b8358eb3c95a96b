#pragma once
// The controller service host: one io_context run by one thread for everything controller-side
// (modules, REST and internal paths, heartbeat). The HTTP server runs its handlers on the loop,
// so they touch controller state with no lock, and its connections on two threads of its own,
// so that reading a large body or writing a large reply does not hold the loop.
//
// State directory layout:
//   controller.db        the controller database (WAL)
//   definitions/         node and image definition files
//   images/              the image store
//   dropfolder/          uploaded disk images waiting to be placed, unless the drop folder is
//                        elsewhere (controllerd: the SSH service's, /var/local/tavro2/dropfolder)
//   secrets/             compute_secret and other secrets (mode 0700)
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pkg/net/router.h"
#include "service/accounts.h"
#include "service/api/pipeline.h"

namespace service {

struct ServiceOptions {
  std::filesystem::path state_dir;
  // Where uploaded disk images wait; empty: <state_dir>/dropfolder. The SSH service writes there
  // under its own group, so the folder (and that folder only) belongs to `dropfolder_group` with
  // mode 2770; empty: the folder's group stays and only its owner and group may use it.
  std::filesystem::path dropfolder_dir;
  std::string dropfolder_group;
  std::vector<std::string> listen = {"127.0.0.1:8001"};  // TCP listeners of the REST and internal paths
  std::string internal_socket;                           // unix socket of the internal paths; empty: none
  std::string internal_socket_group;                     // group of the socket file; empty: unchanged
  std::string tls_cert;
  std::string tls_key;
  std::chrono::milliseconds heartbeat_period{std::chrono::seconds(1)};
  // Requests in progress at a stop get this long to finish; then their connections close.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(5)};
  std::optional<std::string> dispatcher_url;  // the boot progress monitor's dispatcher
  // Mock mode: the mock settings text (see service/mock_mode.h); none: real compute hosts only.
  std::optional<std::string> mock;
  // The console client configuration extraction needs; extraction is off when it is missing.
  std::filesystem::path socktty_binary = "/usr/local/bin/socktty";
  AccountOptions accounts;
};

// How many client connections the REST listeners hold at once, in all and from one address,
// for a process allowed `open_files` descriptors.
struct ConnectionCaps {
  std::size_t total;
  std::size_t per_peer;
};
ConnectionCaps connection_caps(std::size_t open_files);

// Raises this process's soft limit on open files to its hard limit (a service started with the
// usual soft limit of 1,024 would otherwise cap its clients far below what it may open).
// Returns the error text, empty on success or when there was nothing to raise.
std::string raise_open_file_limit();

class ControllerService {
 public:
  // Creates the state directory layout, opens the database and builds the modules. Throws
  // std::runtime_error with the reason.
  explicit ControllerService(ServiceOptions options);
  ~ControllerService();
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;

  // Before listen(): replaces the token resolver of the accounts (tests; null: user routes answer 401).
  void set_auth_resolver(api::AuthResolver* resolver);
  // Before listen(): extra routes of the same server (benchmarks, tests).
  pkg::net::Router& router();

  // Binds every listener; empty on success, else the first error. TCP ports read back by ports().
  std::string listen();
  std::vector<std::uint16_t> ports() const;

  // Runs the loop on the calling thread until stop() has finished.
  void run();
  // Safe from any thread but the loop's own; blocks up to the shutdown grace while requests finish, then stops the
  // heartbeat and the controller and ends run().
  void stop();

  boost::asio::io_context& io() noexcept;
  const ServiceOptions& options() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace service
