/*
 * Runs one link coroutine that dials the dispatcher, scans the running consoles and sends what
 * they print, and, for each connection, a read coroutine that feeds typed input to the consoles
 * and sends back their output. They share one State and take turns on the executor: a null conn
 * means the link is down, so output goes to the backlog and the link coroutine dials again. The
 * wake timer paces the scans and is cancelled to cut a wait short when a connection ends or the
 * producer stops.
 */
#include "service/console_producer.h"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/common/console_frame.h"
#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/websocket.h"

namespace service {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
namespace log = pkg::kit::log;

// Held by shared_ptr and passed by value to the coroutines, so a suspended one still has its state
// after the ConsoleProducer is gone.
struct ConsoleProducer::State {
  asio::any_io_executor executor;
  Options options;
  RunningConsoles running;
  SimulatedConsoles consoles;
  asio::steady_timer wake;
  ws::ConnectionPtr conn;
  // Output printed while the link is down, sent first when it is up again (the newest
  // kBacklogCap bytes).
  std::deque<SimulatedConsoles::Output> backlog;
  std::size_t backlog_bytes = 0;
  std::size_t backlog_dropped = 0;
  bool stopped = false;

  // The parameter opts is moved from by the time consoles is built, so the delay is read from the
  // member; options must stay declared before consoles.
  State(asio::any_io_executor ex, Options opts, RunningConsoles run)
      : executor(ex), options(std::move(opts)), running(std::move(run)), consoles(options.boot_delay), wake(ex) {}
};

namespace {

using ProducerState = ConsoleProducer::State;

constexpr std::size_t kBacklogCap = 1024 * 1024;

// Drops whole outputs from the oldest end: 1,048,000 bytes held plus 1,000 new exceed 1,048,576,
// so the front one goes. A single output above the cap ends up dropped itself, leaving the backlog
// empty.
void producer_keep(ProducerState& st, SimulatedConsoles::Output out) {
  st.backlog_bytes += out.data.size();
  st.backlog.push_back(std::move(out));
  while (st.backlog_bytes > kBacklogCap) {
    st.backlog_bytes -= st.backlog.front().data.size();
    st.backlog.pop_front();
    ++st.backlog_dropped;
  }
}

asio::awaitable<void> producer_send(std::shared_ptr<ProducerState> st,
                                    std::vector<SimulatedConsoles::Output> outputs) {
  for (auto& out : outputs) {
    auto key = pkg::common::ParseKey(out.key);
    // Taken anew for each output, since conn can be reset during a write: the copy keeps the
    // connection alive for this write, and the outputs after it go to the backlog.
    ws::ConnectionPtr conn = st->conn;
    if (!key) continue;
    if (!conn) {
      producer_keep(*st, std::move(out));
      continue;
    }
    std::string frame(reinterpret_cast<const char*>(key->data()), key->size());
    frame += out.data;
    // A failed write ends nothing here: the read loop sees the connection go.
    co_await conn->Write(pkg::net::ws::MessageType::kBinary, frame, std::chrono::seconds(10));
  }
}

asio::awaitable<void> producer_sleep(std::shared_ptr<ProducerState> st, std::chrono::milliseconds d) {
  st->wake.expires_after(d);
  boost::system::error_code ec;
  // Cancelling the timer ends the wait with an error; redirected into ec, it wakes the caller
  // normally instead of throwing.
  co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Typed input from the dispatcher, echoed by the consoles, until the connection ends.
asio::awaitable<void> producer_read(std::shared_ptr<ProducerState> st, ws::ConnectionPtr conn) {
  ws::Message m;
  for (;;) {
    auto ec = co_await conn->Read(m);
    if (ec || st->stopped) break;
    auto split = pkg::common::SplitMessage(m.payload);
    if (!split) continue;
    auto outputs = st->consoles.Input(pkg::common::KeyText(split->key), split->rest);
    co_await producer_send(st, std::move(outputs));
  }
  if (st->conn == conn) st->conn.reset();
  st->wake.cancel();  // the link loop reconnects
}

// Scans the running consoles and sends what they print while the link is up; reconnects when
// it is down.
asio::awaitable<void> producer_link(std::shared_ptr<ProducerState> st) {
  // The first pass dials at once. Only a failed dial moves this forward, so a link that was up and
  // drops is redialled without the delay.
  auto next_dial = std::chrono::steady_clock::now();
  while (!st->stopped) {
    auto now = std::chrono::steady_clock::now();
    if (!st->conn && now >= next_dial) {
      ws::DialOptions opts;
      opts.handshake_timeout = std::chrono::seconds(10);
      opts.connection.max_message_size = ws::kDaemonMaxMessage;
      // The id is appended as the query, so the url must not carry one already.
      auto r = co_await ws::Dial(st->executor, st->options.url + "?cid=" + st->options.compute_id, opts);
      // Stop can run during the dial, when this connection is not yet in conn for it to close.
      if (st->stopped) {
        if (r.conn) r.conn->CloseNow();
        break;
      }
      if (r) {
        log::Info("simulated consoles: connected to {}", st->options.url);
        st->conn = r.conn;
        asio::co_spawn(st->executor, producer_read(st, r.conn), pkg::kit::LogFailure("simulated console input"));
        if (st->backlog_dropped > 0)
          log::Warning("simulated consoles: {} outputs printed while the dispatcher was away are lost",
                       st->backlog_dropped);
        // Emptied into a local vector before sending, because producer_send puts outputs back into
        // the backlog if the link drops meanwhile.
        std::vector<SimulatedConsoles::Output> kept(std::make_move_iterator(st->backlog.begin()),
                                                    std::make_move_iterator(st->backlog.end()));
        st->backlog.clear();
        st->backlog_bytes = 0;
        st->backlog_dropped = 0;
        co_await producer_send(st, std::move(kept));
      } else {
        log::Warning("simulated consoles: cannot reach the dispatcher at {}: {}; trying again in {} ms",
                     st->options.url, r.error, st->options.reconnect_delay.count());
        next_dial = std::chrono::steady_clock::now() + st->options.reconnect_delay;
      }
    }
    now = std::chrono::steady_clock::now();
    auto outputs = st->consoles.Update(st->running(), now);
    auto due = st->consoles.Due(now);
    outputs.insert(outputs.end(), due.begin(), due.end());
    co_await producer_send(st, std::move(outputs));
    auto wait = st->options.scan_period;
    if (auto next = st->consoles.NextDue()) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
      // With a 200 ms scan period, output due in 50 ms gives a wait of 50, due in 900 gives 200,
      // and overdue gives 1. std::clamp needs a scan period of at least 1 ms.
      wait = std::clamp(until, std::chrono::milliseconds(1), wait);
    }
    co_await producer_sleep(st, wait);
  }
}

}  // namespace

ConsoleProducer::ConsoleProducer(asio::any_io_executor executor, Options options, RunningConsoles running)
    : state_(std::make_shared<State>(std::move(executor), std::move(options), std::move(running))) {
  // The dispatcher hands a producer the keystrokes of the consoles it streams; an id says which
  // producer this is in its logs.
  if (state_->options.compute_id.empty()) state_->options.compute_id = pkg::kit::Uuid::NewV4().String();
}

const std::string& ConsoleProducer::compute_id() const { return state_->options.compute_id; }

ConsoleProducer::~ConsoleProducer() { Stop(); }

// Call it once: each call spawns another link loop on the same state.
void ConsoleProducer::Start() {
  asio::co_spawn(state_->executor, producer_link(state_), pkg::kit::LogFailure("simulated consoles"));
}

void ConsoleProducer::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  // A link coroutine suspended in a send still finishes its pass and calls running; the
  // replacement lets go of what the caller's function captured and yields no consoles.
  state_->running = [] { return std::map<std::string, SimulatedConsole>(); };
  state_->wake.cancel();
  if (state_->conn) state_->conn->CloseNow();
  state_->conn.reset();
}

std::string ConsoleProducer::History(const std::string& key, std::int64_t lines) const {
  return state_->consoles.History(key, lines);
}

std::string producer_url_from_api(const std::string& api_url) {
  std::string scheme;
  std::string rest;
  if (api_url.starts_with("http://")) {
    scheme = "ws://";
    rest = api_url.substr(7);
  } else if (api_url.starts_with("https://")) {
    scheme = "wss://";
    rest = api_url.substr(8);
  } else {
    return {};
  }
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return {};
  return scheme + rest + "/ws/dispatch/compute/console";
}

}  // namespace service
