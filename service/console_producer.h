#pragma once
// ConsoleProducer: the compute side of the simulated nodes' serial consoles. It holds one
// websocket to the dispatcher's producer endpoint (/ws/dispatch/compute/console), as a compute
// host's console relay does, and carries SimulatedConsoles over it: console frames out (binary:
// the 16 key bytes, then output), typed input in (the 16 key bytes, then the text).
//
// Every scan period it asks `running` for the consoles of the running simulated nodes. While the
// dispatcher cannot be reached it tries again every reconnect delay; consoles keep their state
// meanwhile and what they print then (the newest 1 MiB) goes out first once the link is up, so
// a boot that ends meanwhile still reaches the boot progress watch.
//
// Runs on the controller's loop: `running` and History are called there, so they may touch
// controller state without a lock.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "service/simulated_consoles.h"

namespace service {

class ConsoleProducer {
 public:
  struct Options {
    // The dispatcher's producer endpoint: ws://host:port/ws/dispatch/compute/console.
    std::string url;
    // The compute id the producer names itself by (the `cid` of the endpoint); empty: one of
    // its own, made once. It speaks for every simulated host, so no host's id is its own.
    std::string compute_id;
    std::chrono::milliseconds boot_delay{std::chrono::seconds(1)};
    std::chrono::milliseconds scan_period{std::chrono::milliseconds(200)};
    std::chrono::milliseconds reconnect_delay{std::chrono::seconds(5)};
  };
  using RunningConsoles = std::function<std::map<std::string, SimulatedConsole>()>;

  ConsoleProducer(boost::asio::any_io_executor executor, Options options, RunningConsoles running);
  ~ConsoleProducer();
  ConsoleProducer(const ConsoleProducer&) = delete;
  ConsoleProducer& operator=(const ConsoleProducer&) = delete;

  // Starts the link; on the loop.
  void Start();
  // Ends the link and the scans; on the loop. Nothing runs after it returns but the ends of
  // the pending waits, which touch nothing of the producer.
  void Stop();

  // The console history of a console key (see SimulatedConsoles::History).
  std::string History(const std::string& key, std::int64_t lines) const;

  // The compute id it dials the dispatcher with.
  const std::string& compute_id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The http(s) base URL of a dispatcher's API as the URL of its console producer endpoint
// (ws(s)://host:port/ws/dispatch/compute/console); empty for a URL it cannot read.
std::string producer_url_from_api(const std::string& api_url);

}  // namespace service
