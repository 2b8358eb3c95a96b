#pragma once
// The console and screen ports: for every "console" and "vnc" rule in force, a TCP listener of
// portkeep's own whose clients are bridged to the dispatcher's frontend websockets (bridge.h).
//
// Threads: one io_context served by a fixed pool of kPortThreads; each listener's accept task
// runs on the listener's strand, each client connection on a strand of its own, so threads do
// not grow with clients. `listen` and `closeDevice` are called by the main thread only.
// The daemon's life context ending (a termination signal) ends every client connection at once;
// the listeners stay open until `closeDevice`, which the clean-up calls.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "pkg/portkeep/bridge.h"
#include "pkg/portkeep/config.h"
#include "pkg/portkeep/life.h"
#include "pkg/portkeep/log.h"
#include "pkg/portkeep/rules.h"

namespace pkg::portkeep {

// Threads that serve every listener and client connection.
inline constexpr int kPortThreads = 2;
// Clients of one listener at once. Every client costs a websocket at the dispatcher, and the
// ports face the outside: one more is closed as soon as it is accepted.
inline constexpr std::size_t kMaxClientsPerListener = 64;

class DevicePorts {
 public:
  DevicePorts(const Config& cfg, Logger log, const Life& life, PortTimings timings = {});
  // Closes every listener, ends every client connection and joins the threads.
  ~DevicePorts();
  DevicePorts(const DevicePorts&) = delete;
  DevicePorts& operator=(const DevicePorts&) = delete;

  // Listens on the rule's port, every address of the host. A failure logs "listen" and leaves
  // the rule without listener (still in force, the port not served). Gives the rule a fresh
  // device in either case.
  void listen(Rule& rule);
  // When the rule has a listener: closes it and returns once its accept task has ended (every
  // client connection of it has been told to close, without waiting for them).
  void closeDevice(Rule& rule);

  // Client connections being bridged, over every listener (for tests and diagnostics).
  std::size_t clients() const;

 private:
  struct Shared;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::optional<std::stop_callback<std::function<void()>>> onLifeEnd_;
};

}  // namespace pkg::portkeep
