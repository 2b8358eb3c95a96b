/*
 * Carries one TCP client's traffic to and from a websocket at the dispatcher. handleConn dials,
 * then runs clientToWs and wsToClient side by side until one ends or the listener signals; it then
 * closes what is still open, waits for the remaining task and leaves the ListenerContext. The
 * bridge's flags and its timer wake_ are used on the client socket's executor, which is why signal
 * and refuse post there instead of acting at once. ListenerContext guards its list with a mutex
 * and holds weak pointers, while the running coroutines keep the bridge alive.
 */
#include "pkg/portkeep/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "pkg/kit/spawn.h"
#include "pkg/telnetfsm/telnetfsm.h"

namespace pkg::portkeep {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as values, so a cancelled timer wait or a closed socket resumes the coroutine
// instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A screen client's bytes go on in reads of at most this many bytes, one binary message each.
constexpr std::size_t kScreenRead = 8192;
// Reads of a console client; the filter turns each data byte into a message of its own.
constexpr std::size_t kConsoleRead = 4096;

// Unreserved characters pass, everything else is percent-encoded (a query value).
std::string queryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes from 0x80
    // up, hence the cast. A slash comes out as %2F.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    // A v4-mapped address is shown in plain IPv4 form; other IPv6 texts get brackets so that the
    // port's colon stands apart from theirs.
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

// The telnet filter's output: the data bytes of one chunk, sent as messages after the chunk.
class Bridge::Writer : public pkg::telnetfsm::MessageWriter {
 public:
  // The filter calls this as a plain function, so it cannot await a websocket write; it collects
  // the bytes and leaves the sending to clientToWs.
  std::error_code WriteText(std::span<const uint8_t> payload) override {
    bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return {};
  }
  std::string bytes;
};

ListenerContext::Join ListenerContext::join(const std::shared_ptr<Bridge>& b) {
  std::lock_guard lk(mu_);
  // Tested before the limit and under the same lock, so a full context that has ended answers
  // kEnded, and no bridge can join after end has taken the list.
  if (ended_) return Join::kEnded;
  if (bridges_.size() >= max_) return Join::kFull;
  bridges_.push_back(b);
  return Join::kJoined;
}

void ListenerContext::leave(const Bridge* b) {
  std::lock_guard lk(mu_);
  std::erase_if(bridges_, [b](const std::weak_ptr<Bridge>& w) {
    auto p = w.lock();
    return p == nullptr || p.get() == b;
  });
}

void ListenerContext::end() {
  std::vector<std::weak_ptr<Bridge>> bridges;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    // Taking the list here lets the signalling run without holding mu_. clients() drops to zero at
    // this point, though bridges may still be closing.
    bridges.swap(bridges_);
  }
  for (auto& w : bridges) {
    if (auto b = w.lock()) b->signal();
  }
}

bool ListenerContext::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::size_t ListenerContext::clients() const {
  std::lock_guard lk(mu_);
  return bridges_.size();
}

Bridge::Bridge(tcp::socket client, std::shared_ptr<const Rule> rule, std::shared_ptr<ListenerContext> ctx,
               const BridgeSettings& settings, Logger log)
    : client_(std::move(client)),
      rule_(std::move(rule)),
      ctx_(std::move(ctx)),
      settings_(settings),
      log_(std::move(log)),
      wake_(client_.get_executor(), asio::steady_timer::time_point::max()),
      writeTimer_(client_.get_executor()),
      unknownType_(pkg::kit::log::Severity::kWarning,
                   [this](pkg::kit::log::Severity, std::string_view text, std::uint64_t held) {
                     // Read delivers data messages only, so what is not binary is text.
                     Fields f{{"type", static_cast<int>(ws::MessageType::kText)}};
                     if (held > 0) f.push_back({"more", held});
                     log_.Warn(text, with(std::move(f)));
                   }) {
  error_code ec;
  const auto remote = client_.remote_endpoint(ec);
  if (!ec) addr_ = endpointText(remote);
  base_ = {{"id", rule_->id()},
           {"port", rule_->port},
           {"addr", addr_},
           {"type", RuleTypeText(rule_->ruleType)}};
}

Bridge::~Bridge() = default;

std::string Bridge::url(const Rule& rule, const std::string& dispatcher) {
  // Console rules pass their id as uuid, others as node_key.
  const bool console = rule.ruleType == RuleType::kConsole;
  return fmt::format("ws://{}/ws/dispatch/frontend/{}?{}={}", dispatcher, RuleTypeText(rule.ruleType),
                     console ? "uuid" : "node_key", queryEscape(rule.id()));
}

Fields Bridge::with(Fields extra) const {
  Fields f = base_;
  for (auto& e : extra) f.push_back(std::move(e));
  return f;
}

void Bridge::start() {
  asio::co_spawn(client_.get_executor(), [self = shared_from_this()] { return self->handleConn(); },
                 pkg::kit::LogFailure("portkeep client connection"));
}

void Bridge::signal() {
  asio::post(client_.get_executor(), [self = shared_from_this()] {
    // Cancelling a timer only reaches waits already begun, so the flag tells dial and handleConn
    // of a signal that came while nothing was waiting.
    self->signalled_ = true;
    self->note(First::kSignal);
  });
}

void Bridge::refuse() {
  asio::post(client_.get_executor(), [self = shared_from_this()] { self->closeClient(); });
}

void Bridge::note(First what) {
  // Only the first cause is kept, since it picks the shutdown path in handleConn. The cancel runs
  // every time, because later notes must wake waitFor to read its flag again; wake_ is set to
  // time_point::max() and is not meant to expire.
  if (first_ == First::kNone) first_ = what;
  wake_.cancel();
}

void Bridge::closeClient() {
  error_code ignored;
  if (!client_.is_open()) return;
  client_.shutdown(tcp::socket::shutdown_both, ignored);
  client_.close(ignored);
}

void Bridge::closeWs() {
  // Set before the close, so that wsToClient takes the read error that follows as a normal end.
  wsClosedByUs_ = true;
  if (ws_) ws_->CloseNow();
}

asio::awaitable<void> Bridge::waitFor(const bool& flag) {
  while (!flag) co_await wake_.async_wait(kTuple);
}

asio::awaitable<ws::DialResult> Bridge::dial(const std::string& url) {
  using namespace asio::experimental::awaitable_operators;
  ws::DialOptions o;
  o.handshake_timeout = settings_.timings.dial;
  o.connection.max_message_size = ws::kDaemonMaxMessage;
  o.connection.write_timeout = settings_.timings.write;
  o.connection.release_idle_buffer = true;
  // The listener context ending abandons the handshake: the flag is read and the wait begun in
  // one step of the strand, so a signal cannot slip in between.
  auto untilSignalled = [self = shared_from_this()]() -> asio::awaitable<void> {
    if (self->signalled_) co_return;
    co_await self->wake_.async_wait(kTuple);
  };
  // The dial runs on this coroutine's own strand: when the wait wins, the dial's cancellation
  // then runs inline, before this frame and its signal go away, never later on another thread.
  auto r = co_await (ws::Dial(co_await asio::this_coro::executor, url, o) || untilSignalled());
  // Index 0 means the dial finished first, with or without success. Otherwise the signal won, and
  // handleConn treats the result built below like a failed dial.
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  ws::DialResult abandoned;
  abandoned.error = "listener closed during the websocket handshake";
  co_return abandoned;
}

asio::awaitable<error_code> Bridge::writeClient(std::string_view data) {
  // A timer handler that is already queued can no longer be cancelled, so the number disarms it: a
  // write started as 1 raises the count to 2 when it completes, and a late handler sees that 1 is
  // not 2 and leaves the socket open.
  const std::uint64_t gen = ++writeGen_;
  writeTimer_.expires_after(settings_.timings.write);
  writeTimer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->writeGen_) return;
    self->writeTimedOut_ = true;
    self->closeClient();
  });
  auto [ec, n] = co_await asio::async_write(client_, asio::buffer(data.data(), data.size()), kTuple);
  ++writeGen_;
  writeTimer_.cancel();
  // The timer's close makes the write fail with an abort error; the caller is given the timeout as
  // the cause instead.
  if (writeTimedOut_) ec = asio::error::timed_out;
  co_return ec;
}

asio::awaitable<void> Bridge::handleConn() {
  auto self = shared_from_this();
  const bool console = rule_->ruleType == RuleType::kConsole;
  const std::string target = url(*rule_, settings_.dispatcher);
  log_.Debug("connecting", with({{"url", target}}));

  auto r = co_await dial(target);
  if (!r.conn) {
    log_.Error(Err{r.error}, "dial", base_);
    closeClient();
    ctx_->leave(this);
    co_return;
  }
  ws_ = r.conn;
  if (signalled_) closeWs();  // the context ended as the handshake completed

  if (console && settings_.extraLF && !wsClosedByUs_) {
    co_await ws_->Write(ws::MessageType::kText, "\n");
  }
  log_.Info("connect", base_);
  // Written before either task starts, so it can never interleave with console output; a
  // failure is the client-side task's to see.
  if (console) {
    const auto& p = pkg::telnetfsm::kPreamble;
    (void)co_await writeClient(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  }

  // Both tasks start even after an early signal, because the shutdown below waits for their done
  // flags. The completion handlers set those flags after an exception too, so a task that throws
  // also ends the wait.
  asio::co_spawn(client_.get_executor(), [self] { return self->clientToWs(); },
                 [self](std::exception_ptr e) {
                   pkg::kit::LogFailure("portkeep socket->WS")(e);
                   self->clientDone_ = true;
                   self->note(First::kClientSide);
                 });
  asio::co_spawn(client_.get_executor(), [self] { return self->wsToClient(); },
                 [self](std::exception_ptr e) {
                   pkg::kit::LogFailure("portkeep WS->socket")(e);
                   self->wsDone_ = true;
                   self->note(First::kWsSide);
                 });
  while (first_ == First::kNone) co_await wake_.async_wait(kTuple);

  // Closing a side makes the task reading from it fail and finish. Waiting for that task before
  // leaving means neither task is still running when the bridge drops off the context's list.
  switch (first_) {
    case First::kSignal:
      log_.Debug("signalled", base_);
      closeWs();
      co_await waitFor(wsDone_);
      log_.Debug("WS closed", base_);
      closeClient();
      co_await waitFor(clientDone_);
      log_.Debug("conn closed", base_);
      break;
    case First::kClientSide:
      log_.Debug("TCP connection closed", base_);
      closeWs();
      co_await waitFor(wsDone_);
      break;
    case First::kWsSide:
    case First::kNone:
      log_.Debug("websocket closed", base_);
      closeClient();
      co_await waitFor(clientDone_);
      break;
  }
  unknownType_.Flush("unknown message types held back");
  log_.Info("disconnect", base_);
  ctx_->leave(this);
}

asio::awaitable<void> Bridge::clientToWs() {
  if (rule_->ruleType == RuleType::kConsole) {
    pkg::telnetfsm::TelnetFSM fsm(pkg::telnetfsm::Options{.diagnostics = false});
    Writer out;
    std::array<std::uint8_t, kConsoleRead> buf;
    for (;;) {
      auto [ec, n] = co_await client_.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        out.bytes.clear();
        (void)fsm.Feed(std::span<const std::uint8_t>(buf.data(), n), out);
        // In order, each before the next read; a failed write drops the rest of the chunk.
        for (char b : out.bytes) {
          if (co_await ws_->Write(ws::MessageType::kText, std::string_view(&b, 1))) break;
        }
      }
      // Looked at after the data, so bytes that arrive together with an error are still passed on.
      if (ec) break;
    }
  } else {
    std::array<char, kScreenRead> buf;
    for (;;) {
      auto [ec, n] = co_await client_.async_read_some(asio::buffer(buf), kTuple);
      // A failed write ends this loop, whereas the console loop goes on reading until the client
      // socket fails.
      if (n > 0 && co_await ws_->Write(ws::MessageType::kBinary, std::string_view(buf.data(), n))) break;
      if (ec) break;
    }
  }
  log_.Debug("done socket->WS", base_);
  closeClient();
}

asio::awaitable<void> Bridge::wsToClient() {
  ws::Message m;
  for (;;) {
    const error_code ec = co_await ws_->Read(m);
    if (ec) {
      // Our own close is the normal end; so is the dispatcher's close message.
      if (!wsClosedByUs_ && ec != ws::error::closed) log_.Error(Err{ec.message()}, "WS read message", base_);
      break;
    }
    // Such a message is dropped and the connection goes on; handleConn flushes the held-back
    // reports at the end.
    if (m.type != ws::MessageType::kBinary) {
      unknownType_("unknown message type");
      continue;
    }
    // writeClient only borrows the payload, so m must stay unchanged until the write is over; the
    // next Read comes after that.
    if (const error_code wec = co_await writeClient(m.payload)) {
      log_.Error(Err{wec.message()}, "conn write", base_);
      break;
    }
    if (log_.Enabled(Level::kDebug)) log_.Debug("written", with({{"bytes", m.payload.size()}}));
  }
  log_.Debug("done WS->socket", base_);
  // After a failed client write the websocket is still open, so it is closed from here as well.
  closeWs();
}

}  // namespace pkg::portkeep
