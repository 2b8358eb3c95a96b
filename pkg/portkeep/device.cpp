#include "pkg/portkeep/device.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include <fmt/format.h>

#include "pkg/kit/spawn.h"

namespace pkg::portkeep {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAcceptTuple = asio::as_tuple(asio::use_awaitable);

std::string localText(const tcp::acceptor& a) {
  error_code ec;
  const auto ep = a.local_endpoint(ec);
  if (ec) return {};
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The listener on every address of the host: one IPv6 socket that takes IPv4 too, or IPv4 alone
// on a host without IPv6.
error_code openListener(tcp::acceptor& a, int port) {
  error_code ec;
  for (const auto& proto : {tcp::v6(), tcp::v4()}) {
    error_code ignored;
    a.close(ignored);
    a.open(proto, ec);
    if (ec) continue;
    if (proto == tcp::v6()) a.set_option(asio::ip::v6_only(false), ignored);
    a.set_option(tcp::acceptor::reuse_address(true), ignored);
    const auto any = proto == tcp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::address(asio::ip::address_v4::any());
    a.bind(tcp::endpoint(any, static_cast<unsigned short>(port)), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return ec;
    // A port in use stays in use whatever the address family.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
  }
  error_code ignored;
  a.close(ignored);
  return ec;
}

}  // namespace

// `device` of a rule. The listener and the retry timer are touched on the device's strand only,
// once the accept task runs; `listen` sets them up before it starts.
struct Device {
  explicit Device(asio::io_context& io, std::size_t maxClients)
      : strand(asio::make_strand(io)), ctx(std::make_shared<ListenerContext>(maxClients)), doneCh(done.get_future()) {}

  asio::strand<asio::io_context::executor_type> strand;
  std::optional<tcp::acceptor> listener;  // none when listening failed
  std::optional<asio::steady_timer> retry;
  std::shared_ptr<ListenerContext> ctx;
  std::promise<void> done;
  std::shared_future<void> doneCh;
};

// What the accept tasks and bridges share with the owner.
struct DevicePorts::Shared {
  Shared(asio::io_context& i, const Config& cfg, Logger l, const Life& lf, PortTimings t)
      : io(i), log(std::move(l)), life(lf), settings{.dispatcher = fmt::format("{}:{}", cfg.Address, cfg.DispatcherPort),
                                               .extraLF = cfg.ExtraLF,
                                               .timings = t} {}
  asio::io_context& io;
  Logger log;
  const Life& life;
  BridgeSettings settings;
  std::mutex mu;
  std::vector<std::weak_ptr<Device>> devices;  // guarded by mu

  void endAll() {
    std::vector<std::shared_ptr<Device>> live;
    {
      std::lock_guard lk(mu);
      for (auto& w : devices) {
        if (auto d = w.lock()) live.push_back(std::move(d));
      }
    }
    for (auto& d : live) d->ctx->end();
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<Device> d, std::shared_ptr<const Rule> rule);
};

namespace {

// The end of an accept task whichever way it comes (its loop left, an exception, the coroutine
// destroyed unfinished): the listener context ends and closeDevice, which waits for the done
// signal, returns. Without it one failure would hold the daemon's main thread for ever.
class AcceptEnd {
 public:
  explicit AcceptEnd(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  AcceptEnd(const AcceptEnd&) = delete;
  AcceptEnd& operator=(const AcceptEnd&) = delete;
  ~AcceptEnd() {
    d_->ctx->end();
    error_code ignored;
    if (d_->listener) d_->listener->close(ignored);
    d_->done.set_value();
  }

 private:
  std::shared_ptr<Device> d_;
};

}  // namespace

asio::awaitable<void> DevicePorts::Shared::acceptLoop(std::shared_ptr<Device> d, std::shared_ptr<const Rule> rule) {
  const AcceptEnd end(d);
  const Fields ids{{"type", RuleTypeText(rule->ruleType)}, {"id", rule->id()}, {"port", rule->port}};
  using pkg::kit::log::RateLimitedLine;
  using pkg::kit::log::Severity;
  RateLimitedLine acceptLine(Severity::kError, [&](Severity, std::string_view text, std::uint64_t held) {
    Fields f = ids;
    if (held > 0) f.push_back({"more", held});
    log.Error(Err{std::string(text)}, "accept", std::move(f));
  });
  RateLimitedLine fullLine(Severity::kWarning, [&](Severity, std::string_view text, std::uint64_t held) {
    Fields f = ids;
    f.push_back({"addr", std::string(text)});
    f.push_back({"limit", kMaxClientsPerListener});
    if (held > 0) f.push_back({"more", held});
    log.Warn("too many clients", std::move(f));
  });

  for (;;) {
    if (life.Ended()) {
      log.Info("done signalled", ids);
      break;
    }
    auto [ec, client] = co_await d->listener->async_accept(asio::make_strand(io), kAcceptTuple);
    if (ec) {
      // Only closing the listener ends the task. Anything else (descriptors or memory running
      // out, a client gone before its accept) passes: the port is served again at the next try.
      if (!d->listener->is_open() || ec == asio::error::operation_aborted) break;
      acceptLine("{}", ec.message());
      d->retry->expires_after(settings.timings.acceptRetry);
      co_await d->retry->async_wait(kAcceptTuple);
      if (!d->listener->is_open()) break;
      continue;
    }
    if (life.Ended()) {
      error_code ignored;
      client.close(ignored);
      log.Info("done signalled", ids);
      break;
    }
    auto bridge = std::make_shared<Bridge>(std::move(client), rule, d->ctx, settings, log);
    const ListenerContext::Join joined = d->ctx->join(bridge);
    if (joined == ListenerContext::Join::kJoined) {
      bridge->start();
      continue;
    }
    if (joined == ListenerContext::Join::kFull) fullLine("{}", bridge->addr());
    bridge->refuse();
  }
  // Every client connection of this listener begins to close.
  d->ctx->end();
  error_code ignored;
  d->listener->close(ignored);
  log.Info("listener closed", ids);
  acceptLine.Flush("further accept failures");
  fullLine.Flush("");
}

DevicePorts::DevicePorts(const Config& cfg, Logger log, const Life& life, PortTimings timings)
    : guard_(io_.get_executor()), shared_(std::make_shared<Shared>(io_, cfg, std::move(log), life, timings)) {
  for (int i = 0; i < kPortThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  onLifeEnd_.emplace(life.token(), [s = shared_] { s->endAll(); });
}

DevicePorts::~DevicePorts() {
  onLifeEnd_.reset();
  std::vector<std::shared_ptr<Device>> live;
  {
    std::lock_guard lk(shared_->mu);
    for (auto& w : shared_->devices) {
      if (auto d = w.lock()) live.push_back(std::move(d));
    }
  }
  for (auto& d : live) {
    if (!d->listener) continue;
    asio::post(d->strand, [d] {
      error_code ignored;
      d->listener->close(ignored);
      d->retry->cancel();
    });
    d->ctx->end();
  }
  // The accept tasks and bridges end on their own now (every wait of theirs is bounded or
  // closed); the threads return once nothing is left.
  guard_.reset();
  for (auto& t : threads_) t.join();
  // Rules may outlive this object: their devices must not keep sockets of a context that goes.
  for (auto& d : live) {
    d->listener.reset();
    d->retry.reset();
  }
}

void DevicePorts::listen(Rule& rule) {
  auto d = std::make_shared<Device>(io_, kMaxClientsPerListener);
  rule.device = d;
  {
    std::lock_guard lk(shared_->mu);
    std::erase_if(shared_->devices, [](const std::weak_ptr<Device>& w) { return w.expired(); });
    shared_->devices.push_back(d);
  }
  tcp::acceptor& a = d->listener.emplace(d->strand);
  if (const error_code ec = openListener(a, rule.port)) {
    d->listener.reset();
    shared_->log.Error(Err{fmt::format("listen tcp :{}: {}", rule.port, ec.message())}, "listen",
                       {{"type", RuleTypeText(rule.ruleType)}, {"id", rule.id()}, {"port", rule.port}});
    return;
  }
  d->retry.emplace(d->strand);
  shared_->log.Info("listening", {{"type", RuleTypeText(rule.ruleType)},
                                  {"id", rule.id()},
                                  {"port", rule.port},
                                  {"address", localText(a)}});
  // The tasks keep the rule as it was added; the device is reached through their own pointer.
  auto stored = std::make_shared<Rule>(rule);
  stored->device.reset();
  asio::co_spawn(d->strand, shared_->acceptLoop(d, std::move(stored)), pkg::kit::LogFailure("portkeep accept"));
}

void DevicePorts::closeDevice(Rule& rule) {
  const std::shared_ptr<Device> d = rule.device;
  if (!d || !d->listener) return;
  const Fields f{{"id", rule.id()}, {"rule", rule.String()}};
  shared_->log.Debug("closing listener", f);
  asio::post(d->strand, [d] {
    error_code ignored;
    d->listener->close(ignored);
    d->retry->cancel();
  });
  d->doneCh.wait();
  rule.device.reset();
  shared_->log.Info("closed", f);
}

std::size_t DevicePorts::clients() const {
  std::size_t n = 0;
  std::lock_guard lk(shared_->mu);
  for (const auto& w : shared_->devices) {
    if (auto d = w.lock()) n += d->ctx->clients();
  }
  return n;
}

}  // namespace pkg::portkeep
