#pragma once
// The ttyplex service object: configuration, the console registry and the libvirt connections.
//
// Threads:
// - the control plane: an io_context with a small pool; each console connection's two pumps
//   are coroutines on one strand of it;
// - the libvirt event-loop thread: every libvirt callback runs there and never blocks on
//   anything but short locks;
// - the reconnect thread: reopens a connection that libvirt reported lost, retrying once a
//   second, so a lost connection never holds up the other connection's events.
//
// Lock order: `mu` (the registry) before a record's `mu`; the connection table's lock is
// taken alone. No operation takes `mu` while holding a record's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "pkg/kit/rate_limit.h"
#include "pkg/kit/uuid.h"
#include "pkg/ttyplex/channels.h"
#include "pkg/ttyplex/config.h"
#include "pkg/ttyplex/device.h"
#include "pkg/ttyplex/libvirt_api.h"
#include "pkg/ttyplex/mux_driver.h"
#include "pkg/ttyplex/result.h"

namespace pkg::net {
class Router;
class Server;
}  // namespace pkg::net

namespace pkg::ttyplex {

struct ConsoleSummary {
  std::string Key;
  std::string NodeID;
  std::string Driver;
  int VMPort = 0;
  nlohmann::ordered_json toJson() const;
};
using ConsoleSummaries = std::vector<ConsoleSummary>;

struct VncAlias {
  std::string Key;
  std::string NodeID;
  nlohmann::ordered_json toJson() const;
};

// The running screen sessions, for the stop's wait.
struct ScreenCount {
  std::mutex mu;
  std::condition_variable cv;
  int sessions = 0;  // under mu
};

// One screen session as counted: from its start until End, or at the latest until the hold
// goes, which may be after the service when the control plane drops the session with it.
class ScreenSessionHold {
 public:
  ScreenSessionHold(std::shared_ptr<ScreenCount> count, std::shared_ptr<SocketMux> rec);
  ScreenSessionHold(ScreenSessionHold&&) noexcept = default;
  ScreenSessionHold& operator=(ScreenSessionHold&&) = delete;
  ~ScreenSessionHold() { End(); }
  void End();

 private:
  std::shared_ptr<ScreenCount> count_;
  std::shared_ptr<SocketMux> rec_;
};

// What the service is built with besides its flags; tests replace the libvirt side and time.
struct TtyplexDeps {
  std::shared_ptr<LibvirtApi> libvirt;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  int controlThreads = 2;
  std::chrono::milliseconds connectRetry = std::chrono::seconds(1);
  // The dispatcher link's wait before it dials again.
  std::chrono::milliseconds linkRetry = std::chrono::seconds(5);
  // The console sync's wait before each of its attempts.
  std::chrono::milliseconds syncRetry = std::chrono::seconds(5);
  // On the stop: how long the consoles' pumps and the screen sessions are waited for, and then
  // how long the control plane's tasks may take to end before they are dropped.
  std::chrono::milliseconds deviceStopLimit = std::chrono::seconds(15);
  std::chrono::milliseconds drainLimit = std::chrono::seconds(2);
};

// Peer-fed sizes: a dispatcher-link message and the console directory the controller sends.
inline constexpr std::size_t kMaxLinkMessage = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxSyncBody = 16 * 1024 * 1024;
inline constexpr std::string_view kConsoleLinkPath = "/ws/dispatch/compute/console";

class Ttyplex {
 public:
  // Reads the compute id and the configuration and applies the overrides; an empty override
  // changes nothing.
  static std::unique_ptr<Ttyplex> NewTtyplex(const std::string& configPath,
                                             const std::string& overrideAddr,
                                             const std::string& bindTo, TtyplexDeps deps);
  // Stops, joins every thread, cleans up every console and closes both connections.
  ~Ttyplex();
  Ttyplex(const Ttyplex&) = delete;
  Ttyplex& operator=(const Ttyplex&) = delete;

  std::optional<kit::Uuid> computeID;
  MuxConfig config;
  // How the console sync reaches the controller's internal paths, which a bare loopback or
  // compute host address does not open: beside the controller its internal unix socket (HTTP
  // goes there, the configured host is only the Host header), elsewhere the compute secret as a
  // bearer token. Set before Run; the secret is never logged.
  std::string controllerSocket;
  std::string computeSecret;

  // The stop: ends reads, queue waits and connection retries. Any thread, idempotent.
  void Stop();
  std::stop_token stopToken() const { return stopSource_.get_token(); }
  asio::io_context& io() { return io_; }
  UpstreamQueue& globalUpstream() { return upstream_; }
  // Set from the start of the stop on: no console is connected or reconnected any more.
  void setDisconnecting() { disconnecting_ = true; }
  bool disconnecting() const { return disconnecting_; }

  // Registry.
  std::shared_ptr<SocketMux> registerConsole(MuxDriver kind, int line, const kit::Uuid& node,
                                             const kit::Uuid& key);
  std::shared_ptr<SocketMux> lookupDevice(const kit::Uuid& key) const;
  // Callers hold `mu` (read or write).
  Error connectDeviceConsole(SocketMux& rec);
  Result<std::shared_ptr<StreamIO>> openConsoleDevice(MuxDriver kind, int line,
                                                      const kit::Uuid& node);
  void cleanup(SocketMux& rec);
  void connectDeviceConsoleByDomainName(const kit::Uuid& node);
  void disconnectDeviceConsoleByDomainName(const kit::Uuid& node);
  void reconnectDeviceConsoles(std::string_view uri);
  // Cleans up the serial consoles of one connection.
  void disconnectDeviceConsoles(std::string_view uri);
  void removeDevice(const kit::Uuid& key);
  void wipeDevice(const kit::Uuid& key);
  ConsoleSummaries consoleGetAllKeys() const;
  nlohmann::ordered_json consoleGetDetails() const;
  std::vector<VncAlias> vncGetAllKeys() const;
  // Pushes console input into a connected console's input pipe; fails at once when it is not
  // connected or its writer pump has ended.
  asio::awaitable<Error> writeToConsole(const kit::Uuid& key, std::string bytes);

  // Dispatcher link (link.cpp). Runs until the service stops; reports its end on `linkEnd()`.
  asio::awaitable<void> runDispatcherWebsocket(std::string path);
  std::string dispatcherURL(std::string_view path) const;
  // One message from the dispatcher: a console key and the console's input. Never waits: the
  // input is queued on the console or dropped and logged.
  void consoleInput(std::string_view message);
  std::shared_ptr<EndSignal> linkEnd() const { return linkEnd_; }
  // Starts the link as a task of the control plane.
  void startDispatcherLink();

  // Console sync (sync.cpp): downloads the console directory and registers and connects its
  // consoles. Blocks the calling thread; the stop ends its waits and its request.
  void syncConsoles();
  std::string consolesURL() const;

  // Screen bridge (screen.cpp).
  Result<int> openVNCDevice(const kit::Uuid& node);
  // Screen sessions running now, and a wait for them all to end.
  int screenSessions() const;
  // Counts a session of the key until the hold ends.
  ScreenSessionHold screenSessionStarted(std::shared_ptr<SocketMux> rec);
  bool waitScreenSessions(std::chrono::milliseconds limit) const;

  // Run and stop (run.cpp): runs the service until Stop; see the order there.
  void Run();
  // Sleeps the time on the calling coroutine; false when the service stopped first.
  asio::awaitable<bool> sleepOrStop(std::chrono::milliseconds d);
  // The same for plain threads.
  bool sleepOrStopSync(std::chrono::milliseconds d);
  // Ends when the service stops; for parallel waits.
  auto& stopChannel() { return stopCh_; }
  // Port the HTTP server listens on once Run has started it (0 before).
  int listeningPort() const { return listeningPort_.load(); }
  asio::thread_pool& blockingPool() { return blocking_; }

  // libvirt.
  // Registers the default event loop (fatal on failure) and starts the loop thread; the
  // signal reports when the loop has ended after the stop.
  std::shared_ptr<EndSignal> startLibvirtEventloop();
  // Opens the URI, retrying until it succeeds or the service stops; then connects its
  // consoles. False when it ends without a connection.
  bool initLibvirtConn(const std::string& uri);
  void libvirtDomainCallback(const std::string& domainName, int event);
  void libvirtCloseCallback(const std::string& uri, const std::shared_ptr<LibvirtConn>& conn,
                            int reason);
  // Closes the URI's connection without cleaning up its consoles and opens it again.
  std::pair<int, Error> libvirtForceClose(const std::string& uri);
  std::shared_ptr<LibvirtConn> lvConn(std::string_view uri) const;
  // Closes a URI's connection with its close handler unregistered first.
  void closeLibvirtConn(const std::string& uri);
  // After the loop has ended and the consoles and connections are closed: runs the loop's
  // last turns on the calling thread so libvirt frees the callbacks they removed.
  void drainLibvirtEvents();

  mutable std::shared_mutex mu;  // over the registry

 private:
  explicit Ttyplex(TtyplexDeps deps);
  asio::awaitable<void> readFromDevice(std::shared_ptr<SocketMux> rec, std::uint64_t conn,
                                       std::shared_ptr<StreamIO> stream,
                                       std::shared_ptr<EndSignal> end);
  asio::awaitable<void> copyFromServer(std::shared_ptr<SocketMux> rec,
                                       std::shared_ptr<InputPipe> pipe,
                                       std::shared_ptr<StreamIO> stream,
                                       std::shared_ptr<EndSignal> end);
  // Cleans up only while the record is still on connection `conn`.
  void cleanupConnection(SocketMux& rec, std::uint64_t conn);
  void cleanupLocked(SocketMux& rec);
  void setConn(const std::string& uri, std::shared_ptr<LibvirtConn> c);
  void reconnectLoop(std::stop_token st);
  enum class Attempt { kConnected, kRetry, kGaveUp };
  // One open of the URI with its handlers; kGaveUp when a handler cannot be registered.
  Attempt tryLibvirtConn(const std::string& uri);
  // Waits the retry interval; false when the service stopped meanwhile.
  bool sleepRetry();

  TtyplexDeps deps_;
  std::stop_source stopSource_;
  // Run()'s HTTP server, kept until the control plane below is gone: a screen session handed to
  // the control plane holds the server's executor until its frame ends, which can be after
  // Run() returns, and a frame the control plane drops at its end goes with it.
  std::unique_ptr<net::Router> router_;
  std::unique_ptr<net::Server> server_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  UpstreamQueue upstream_;
  // Closed by Stop: a receive on it is the coroutine form of the stop.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> stopCh_;
  std::shared_ptr<EndSignal> linkEnd_ = std::make_shared<EndSignal>();
  // A chunk the link took from the upstream queue but could not send; it goes first next time.
  std::optional<MuxData> pendingChunk_;  // the link's own
  std::unique_ptr<kit::log::RateLimitedLine> unknownKeyLine_;
  std::unique_ptr<kit::log::RateLimitedLine> pipeErrorLine_;
  std::atomic<int> listeningPort_{0};
  std::shared_ptr<ScreenCount> screens_ = std::make_shared<ScreenCount>();
  // Workers whose io_.run() has returned; the destructor waits for all of them, bounded.
  std::mutex drainMu_;
  std::condition_variable drainCv_;
  std::size_t workersDone_ = 0;  // under drainMu_
  // Blocking work of HTTP requests (the console sync, forced libvirt reconnections), off the
  // server's threads. Joined first in the destructor: its tasks use everything else.
  asio::thread_pool blocking_{2};
  std::unordered_map<kit::Uuid, std::shared_ptr<SocketMux>> devices_;  // under mu
  std::atomic<bool> disconnecting_{false};

  mutable std::mutex connMu_;
  std::map<std::string, std::shared_ptr<LibvirtConn>, std::less<>> lvConns_;

  std::thread loopThread_;
  std::shared_ptr<EndSignal> loopEnd_;

  std::mutex retryMu_;
  std::condition_variable_any retryCv_;
  std::deque<std::pair<std::string, std::shared_ptr<LibvirtConn>>> reconnects_;  // under retryMu_
  std::thread reconnectThread_;
};

}  // namespace pkg::ttyplex
