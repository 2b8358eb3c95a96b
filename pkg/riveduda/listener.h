#pragma once
// Local listeners of started devices: one accept coroutine per listener on a small shared pool
// of threads, a stop flag the device control sets before it closes the listener.
//
//   ListenerPool pool;
//   auto pc = pool.Open("[::1]", 9000, "lab/node/serial0", starter);
//   if (!pc->error().empty()) ...
//   pc->Close();
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace pkg::riveduda {

// The text of an accept error after which accepting again can succeed once the system has
// recovered (descriptors, buffers or memory ran out, the peer gave up); null for any other.
const char* TransientAcceptError(const boost::system::error_code& ec);

// The websocket base of a controller address: "https://" becomes "wss://", "http://" becomes
// "ws://" (scheme compared without regard to case), anything else gets "ws://" in front.
std::string getWSPrefix(const std::string& controller);

// The dispatcher frontend URL of a bridge: the controller's path replaced, its other query
// parameters kept, the key added as `uuid` (console) or `node_key` (screen). Empty with
// *error set when the controller address does not parse.
std::string BridgeUrl(const std::string& controller, bool screen, const std::string& key,
                      std::string* error);

// One started device's listener.
class ProcControl : public std::enable_shared_from_this<ProcControl> {
 public:
  // The listener lives on a strand of the pool: its accept loop and Close() run on different
  // threads of the pool otherwise, and an acceptor takes one operation at a time.
  explicit ProcControl(boost::asio::io_context& io) : ln(boost::asio::make_strand(io)), io_(&io) {}
  std::string error() const;
  void SetError(std::string e);
  // Sets the stop flag, fires the stop signal and closes the listener on its own executor; the
  // accept loop then ends.
  void Close();
  bool stopping() const { return stop.load(); }
  // The listener stop signal: `f` runs once when Close() is called (at once when it already
  // was). Bridges register here to close both their sides, and drop their entry with the
  // returned number when they end, so a long-lived listener holds only its open bridges.
  uint64_t OnStop(std::function<void()> f);
  void DropOnStop(uint64_t id);
  // Entries registered and not dropped (open bridges).
  std::size_t stop_watchers() const;
  // Port the listener is bound to (0 when it did not open).
  uint16_t port() const { return port_; }
  // The bound address as a client dials it ("[::1]:9000", "127.0.0.1:9000"; "[::]:9000" for
  // every address); empty when it did not open.
  const std::string& address() const { return address_; }

  std::atomic<bool> stop{false};
  boost::asio::ip::tcp::acceptor ln;

 private:
  friend class ListenerPool;
  boost::asio::io_context* io_;
  mutable std::mutex mu_;
  std::string err_;
  std::map<uint64_t, std::function<void()>> on_stop_;
  uint64_t next_watcher_ = 0;
  uint16_t port_ = 0;
  std::string address_;
};

// Takes one accepted client; runs on the pool.
using BridgeStarter =
    std::function<void(boost::asio::ip::tcp::socket client, std::shared_ptr<ProcControl> pc)>;

class ListenerPool {
 public:
  explicit ListenerPool(int threads = 2);
  ~ListenerPool();
  ListenerPool(const ListenerPool&) = delete;
  ListenerPool& operator=(const ListenerPool&) = delete;

  // Opens the listener at listen_address:port ("[::1]", "127.0.0.1", a host name, or empty for
  // every address on both families) and starts accepting. The record's error tells whether it
  // opened; a failure is logged as "<device path>: <error>".
  std::shared_ptr<ProcControl> Open(const std::string& listen_address, int64_t port,
                                    const std::string& device_path, BridgeStarter starter);

  // Test hook: the pause before accepting again after a transient accept failure.
  void SetRetryDelay(std::chrono::milliseconds d) { retry_delay_ = d; }
  // Test hook: consulted before each accept; an error it returns is taken as that accept's
  // failure (for failures a test cannot cause on demand, such as ENFILE or ECONNABORTED).
  void SetAcceptFault(std::function<boost::system::error_code()> f) { accept_fault_ = std::move(f); }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::chrono::milliseconds retry_delay_{100};
  std::function<boost::system::error_code()> accept_fault_;
};

}  // namespace pkg::riveduda
