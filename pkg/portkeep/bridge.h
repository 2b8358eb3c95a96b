#pragma once
// One client of a console or screen port, joined to the dispatcher's frontend websocket of that
// console or screen: telnet on console ports (the client's data bytes go through the telnet
// filter as one-byte text messages), the client's bytes unchanged on screen ports (binary
// messages of at most 8192 bytes). Output comes back as binary messages, written unchanged.
//
// Everything of one bridge runs on its own strand: `handleConn` and its two copying tasks, so the
// bridge's state needs no lock. The listener context reaches it from other threads only through
// Signal().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/kit/rate_limit.h"
#include "pkg/net/websocket.h"
#include "pkg/portkeep/log.h"
#include "pkg/portkeep/rules.h"

namespace pkg::portkeep {

// The bounds of the waits on peers; tests shorten them.
struct PortTimings {
  // The websocket handshake with the dispatcher, from name lookup to the upgrade reply.
  std::chrono::milliseconds dial{std::chrono::seconds(10)};
  // One write to a client, or one message to the dispatcher; a peer that does not read for this
  // long ends its bridge.
  std::chrono::milliseconds write{std::chrono::seconds(30)};
  // The pause after a transient accept failure (descriptors or memory exhausted).
  std::chrono::milliseconds acceptRetry{100};
};

class Bridge;

// The listener context: lives as long as a listener's accept task; when it ends (the task ends,
// or the daemon's life ends) every client connection of that listener closes. Thread-safe.
class ListenerContext {
 public:
  enum class Join { kJoined, kFull, kEnded };
  explicit ListenerContext(std::size_t maxClients) : max_(maxClients) {}
  // Counts the bridge among the listener's clients, unless the cap is reached or the context has
  // ended.
  Join join(const std::shared_ptr<Bridge>& b);
  void leave(const Bridge* b);
  // Once; every bridge that joined is signalled.
  void end();
  bool ended() const;
  std::size_t clients() const;

 private:
  const std::size_t max_;
  mutable std::mutex mu_;
  bool ended_ = false;                           // guarded by mu_
  std::vector<std::weak_ptr<Bridge>> bridges_;  // guarded by mu_
};

// What every bridge of a listener shares.
struct BridgeSettings {
  std::string dispatcher;  // "host:port" of the dispatcher
  bool extraLF = false;
  PortTimings timings;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `client` runs on a strand of its own, which becomes the bridge's.
  Bridge(boost::asio::ip::tcp::socket client, std::shared_ptr<const Rule> rule,
         std::shared_ptr<ListenerContext> ctx, const BridgeSettings& settings, Logger log);
  ~Bridge();

  // Starts handleConn on the bridge's strand. Call once, after the context accepted the bridge.
  void start();
  // The listener context ended: the bridge closes both sides. From any thread.
  void signal();
  // The client is not served (the listener is full or ended): closed at once.
  void refuse();

  // The client's address and port.
  const std::string& addr() const { return addr_; }
  // The dispatcher's URL for the rule.
  static std::string url(const Rule& rule, const std::string& dispatcher);

 private:
  enum class First { kNone, kSignal, kClientSide, kWsSide };
  class Writer;

  boost::asio::awaitable<void> handleConn();
  boost::asio::awaitable<pkg::net::ws::DialResult> dial(const std::string& url);
  boost::asio::awaitable<void> clientToWs();
  boost::asio::awaitable<void> wsToClient();
  // Writes all of `data` to the client within the write bound; a missed bound closes the client.
  boost::asio::awaitable<boost::system::error_code> writeClient(std::string_view data);
  // Waits on the strand until the flag is set.
  boost::asio::awaitable<void> waitFor(const bool& flag);
  void note(First what);
  void closeClient();
  void closeWs();
  Fields with(Fields extra) const;

  boost::asio::ip::tcp::socket client_;
  const std::shared_ptr<const Rule> rule_;
  const std::shared_ptr<ListenerContext> ctx_;
  const BridgeSettings settings_;
  Logger log_;
  std::string addr_;
  Fields base_;  // id, port, addr, type
  pkg::net::ws::ConnectionPtr ws_;
  boost::asio::steady_timer wake_;        // cancelled whenever one of the flags below is set
  boost::asio::steady_timer writeTimer_;  // the bound of the write to the client in progress
  std::uint64_t writeGen_ = 0;
  bool signalled_ = false;
  bool clientDone_ = false;  // the client-to-websocket task ended
  bool wsDone_ = false;      // the websocket-to-client task ended
  bool wsClosedByUs_ = false;
  bool writeTimedOut_ = false;
  First first_ = First::kNone;
  pkg::kit::log::RateLimitedLine unknownType_;
};

}  // namespace pkg::portkeep
