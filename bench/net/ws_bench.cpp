// Websocket message throughput and round-trip latency over loopback, beside a raw TCP baseline
// measured in the same run: length-prefixed messages on the same Asio machinery, read through
// one buffer per connection. The end of the run prints the websocket/raw ratios.
//
// Throughput: one iteration streams a batch of messages one way and waits for the receiver's
// acknowledgement. "up" is client to server (masked frames), "down" server to client.
// Round trip: one iteration is a batch of echo exchanges, one message in flight.
//
// On a busy machine, pin and interleave so that both sides see the same load (one command line):
//   taskset -c 6,7 net_ws_bench --benchmark_enable_random_interleaving=true
//       --benchmark_repetitions=6 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"

namespace {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
using asio::ip::tcp;
using boost::system::error_code;

// Small messages get larger batches so that the closing acknowledgement weighs little: 4000 x 64
// is 256000 bytes per iteration, 2000 x 1024 is 2048000 and 400 x 16384 is 6553600.
int BatchFor(std::size_t size) { return size <= 64 ? 4000 : size <= 1024 ? 2000 : 400; }
constexpr int kRoundTrips = 200;

// ----- websocket side -----

class WsFixture {
 public:
  // Registers the three endpoints before the server is built and started, so none is missing when
  // the first client dials. Each handler serves one connection and loops until Read reports an
  // error, which is also how a closed connection ends it.
  WsFixture() {
    router_.SetRequestLogger({});
    // Counts messages; answers "ack" to the text message "sync".
    router_.HandleWebSocket("/sink", [](ws::WsUpgrade& up) -> asio::awaitable<void> {
      auto c = co_await up.Accept();
      if (!c) co_return;
      ws::Message m;
      std::size_t n = 0;
      while (!co_await c->Read(m)) {
        if (m.type == ws::MessageType::kText && m.payload == "sync") {
          co_await c->Write(ws::MessageType::kText, "ack");
          // Makes the count observable, so the compiler cannot drop the counting.
          benchmark::DoNotOptimize(n);
        } else {
          ++n;
        }
      }
    });
    router_.HandleWebSocket("/echo", [](ws::WsUpgrade& up) -> asio::awaitable<void> {
      auto c = co_await up.Accept();
      if (!c) co_return;
      ws::Message m;
      while (!co_await c->Read(m)) {
        // The echo is written in full before the next Read reuses `m`, and keeps the message's
        // type.
        if (co_await c->Write(m.type, m.payload)) break;
      }
    });
    // On "<count> <size>" sends count binary messages of size, then "done".
    router_.HandleWebSocket("/source", [](ws::WsUpgrade& up) -> asio::awaitable<void> {
      auto c = co_await up.Accept();
      if (!c) co_return;
      ws::Message m;
      std::string payload;
      while (!co_await c->Read(m)) {
        // For "4000 64", stoi stops at the space and gives 4000, and the text after the space
        // gives 64.
        std::string cmd(m.payload);
        int count = std::stoi(cmd);
        std::size_t size = std::stoul(cmd.substr(cmd.find(' ') + 1));
        // Filled once per command, so building the payload is not part of the cost per message.
        payload.assign(size, 'd');
        for (int i = 0; i < count; ++i) co_await c->Write(ws::MessageType::kBinary, payload);
        co_await c->Write(ws::MessageType::kText, "done");
      }
    });
    // One server thread and one client thread, the same as on the raw side, so the ratio compares
    // like with like.
    server_ = std::make_unique<pkg::net::Server>(router_, pkg::net::ServerOptions{.threads = 1});
    // Port 0 lets the system choose; the number it reports is what Dial connects to.
    port_ = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
    server_->Start();
  }
  // Called from the benchmark thread, with the connection tied to the client thread's executor. A
  // failed dial throws, so callers get a usable connection or none.
  ws::ConnectionPtr Dial(const std::string& path) {
    auto r = ws::DialSync(client_.executor(), "ws://127.0.0.1:" + std::to_string(port_) + path);
    if (!r) throw std::runtime_error(r.error);
    return r.conn;
  }
  ~WsFixture() { server_->Stop(); }

 private:
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  pkg::net::IoThread client_{1};
};

// Built on first use, so a run filtered to the raw benchmarks does not start this server. Later
// calls share the one instance.
WsFixture& Ws() {
  static WsFixture f;
  return f;
}

template <class F>
void RunOn(const ws::ConnectionPtr& c, F f) {
  // Blocks the benchmark thread until the coroutine has finished, which is why the callers'
  // lambdas may capture their locals by reference. An exception thrown inside comes out of get().
  asio::co_spawn(c->get_executor(), std::move(f), asio::use_future).get();
}

void BM_WsThroughputUp(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto conn = Ws().Dial("/sink");
  std::string payload(size, 'u');
  int batch = BatchFor(size);
  for (auto _ : state) {
    RunOn(conn, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) co_await conn->Write(ws::MessageType::kBinary, payload);
      // The sink handles messages in order, so its "ack" shows that the whole batch was read.
      // Without this exchange the timing would end once the data sat in socket buffers.
      co_await conn->Write(ws::MessageType::kText, "sync");
      ws::Message m;
      co_await conn->Read(m);
    });
  }
  // Counts payload bytes alone; frame headers and the sync exchange are left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * static_cast<std::int64_t>(size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
  conn->CloseNow();
}

void BM_WsThroughputDown(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto conn = Ws().Dial("/source");
  int batch = BatchFor(size);
  // The command the source endpoint parses: "2000 1024" asks for 2000 messages of 1024 bytes.
  std::string cmd = std::to_string(batch) + " " + std::to_string(size);
  for (auto _ : state) {
    RunOn(conn, [&]() -> asio::awaitable<void> {
      co_await conn->Write(ws::MessageType::kText, cmd);
      ws::Message m;
      std::size_t got = 0;
      while (!co_await conn->Read(m)) {
        // The data messages are binary, so the first text message can be nothing but the closing
        // "done".
        if (m.type == ws::MessageType::kText) break;
        got += m.payload.size();
      }
      benchmark::DoNotOptimize(got);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * static_cast<std::int64_t>(size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
  conn->CloseNow();
}

void BM_WsRoundTrip(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto conn = Ws().Dial("/echo");
  std::string payload(size, 'e');
  for (auto _ : state) {
    RunOn(conn, [&]() -> asio::awaitable<void> {
      ws::Message m;
      for (int i = 0; i < kRoundTrips; ++i) {
        co_await conn->Write(ws::MessageType::kBinary, payload);
        co_await conn->Read(m);
      }
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRoundTrips);
  // A rate, inverted, gives time per round trip: 20000 trips in 0.5 s are 40000 per second, so 25
  // microseconds each. The value itself is in seconds and the console scales it with a unit
  // prefix.
  state.counters["rtt_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRoundTrips,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                benchmark::Counter::kIs1000);
  conn->CloseNow();
}

// ----- raw TCP baseline: 4-byte big-endian length, then the payload -----

// Reads length-prefixed messages through one buffer, as the websocket decoder does.
class RawReader {
 public:
  // Keeps a reference to the socket, which must outlive the reader. The largest benchmark message,
  // 16384 bytes plus 4 of length, fits the initial 64 KiB, so the buffer does not grow in these
  // runs.
  explicit RawReader(tcp::socket& s) : s_(s), buf_(64 * 1024) {}
  // Next message payload (valid until the next call); empty optional at the end.
  asio::awaitable<bool> Next(std::string_view& out) {
    for (;;) {
      // Bytes from begin_ up to end_ are received but not yet handed out. One read can bring in
      // many small messages, and later calls return those without touching the socket.
      std::size_t avail = end_ - begin_;
      if (avail >= 4) {
        std::uint32_t n;
        std::memcpy(&n, buf_.data() + begin_, 4);
        n = ntohl(n);
        // A 64-byte payload needs 68 bytes here. With fewer, nothing is consumed and the length is
        // parsed again after the next read.
        if (avail >= 4 + n) {
          // A view into the buffer, not a copy; the next call may move or overwrite these bytes,
          // so a caller must be done with it by then.
          out = std::string_view(buf_.data() + begin_ + 4, n);
          begin_ += 4 + n;
          co_return true;
        }
        // Makes room for a message larger than the buffer. The positions are offsets, so they stay
        // valid when the storage is reallocated.
        if (buf_.size() < 4 + n) buf_.resize(4 + n);
      }
      if (begin_ == end_) {
        // With nothing unread, rewinding gives the whole buffer back without a copy.
        begin_ = end_ = 0;
      } else if (buf_.size() - end_ < 4096 || begin_ > buf_.size() / 2) {
        // Moves the unread tail to the front when less than 4096 bytes are free behind it or more
        // than half the buffer is used up. The ranges can overlap, hence memmove. An incomplete
        // message is shorter than the buffer, so the read below always has room.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      error_code ec;
      std::size_t r = co_await s_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      // End of stream and errors both end the sequence; bytes of an unfinished message are
      // dropped.
      if (ec) co_return false;
      end_ += r;
    }
  }

 private:
  tcp::socket& s_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

asio::awaitable<error_code> RawWrite(tcp::socket& s, std::string_view payload) {
  // Lives in the coroutine's frame, so it stays valid while the write is suspended. The payload is
  // only viewed, so the caller must keep it alive until the write completes.
  std::uint32_t n = htonl(static_cast<std::uint32_t>(payload.size()));
  // Length and payload go out as one gathered write, which avoids copying the payload and, with
  // no_delay set, sending the 4 bytes in a packet of their own.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(&n, 4), asio::buffer(payload.data(), payload.size())};
  error_code ec;
  co_await asio::async_write(s, bufs, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

class RawFixture {
 public:
  // The acceptor is built on the server thread's context, so it is declared after it. Port 0 picks
  // a free port, which Dial reads back from the acceptor.
  RawFixture() : acceptor_(server_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(server_.executor(), Accept(), asio::detached);
  }
  // mode: 's' sink, 'e' echo, 'o' source
  std::unique_ptr<tcp::socket> Dial(char mode) {
    auto s = std::make_unique<tcp::socket>(client_.executor());
    s->connect(acceptor_.local_endpoint());
    // Set on both ends. Otherwise Nagle's algorithm could hold back a small message until earlier
    // data is acknowledged, which would distort the round trips.
    s->set_option(tcp::no_delay(true));
    // The mode byte goes first and has no length in front; Serve reads it before it starts parsing
    // messages.
    asio::write(*s, asio::buffer(&mode, 1));
    return s;
  }
  asio::any_io_executor client_executor() { return client_.executor(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      // Each connection gets its own coroutine on the server thread, so the loop can go straight
      // back to accepting.
      asio::co_spawn(server_.executor(), Serve(std::move(s)), asio::detached);
    }
  }
  // Takes the socket by value so that it lives in the coroutine's frame and closes when the peer
  // hangs up and the loop ends.
  static asio::awaitable<void> Serve(tcp::socket s) {
    char mode = 0;
    error_code ec;
    co_await asio::async_read(s, asio::buffer(&mode, 1), asio::redirect_error(asio::use_awaitable, ec));
    RawReader r(s);
    std::string_view m;
    std::string payload;
    std::size_t n = 0;
    while (co_await r.Next(m)) {
      if (mode == 'e') {
        // `m` points into the reader's buffer, so the echo has to complete before Next runs again.
        if (co_await RawWrite(s, m)) break;
      } else if (mode == 's') {
        if (m == "sync") {
          co_await RawWrite(s, "ack");
        } else {
          ++n;
        }
      } else {
        // The source mode, with the same "<count> <size>" command as the websocket endpoint.
        std::string cmd(m);
        int count = std::stoi(cmd);
        payload.assign(std::stoul(cmd.substr(cmd.find(' ') + 1)), 'd');
        for (int i = 0; i < count; ++i) co_await RawWrite(s, payload);
        co_await RawWrite(s, "done");
      }
    }
    benchmark::DoNotOptimize(n);
  }
  pkg::net::IoThread server_{1};
  pkg::net::IoThread client_{1};
  tcp::acceptor acceptor_;
};

RawFixture& Raw() {
  static RawFixture f;
  return f;
}

template <class F>
void RunRaw(F f) {
  // The same blocking hand-over as RunOn, on the raw client's thread, so both sides pay the same
  // cost for switching threads in each iteration.
  asio::co_spawn(Raw().client_executor(), std::move(f), asio::use_future).get();
}

void BM_RawThroughputUp(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  // The socket closes when this pointer goes out of scope, which ends the server's loop for the
  // connection.
  auto s = Raw().Dial('s');
  std::string payload(size, 'u');
  int batch = BatchFor(size);
  // Lives across iterations, as bytes it has read ahead would be lost with a new reader.
  RawReader reader(*s);
  for (auto _ : state) {
    RunRaw([&]() -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) co_await RawWrite(*s, payload);
      co_await RawWrite(*s, "sync");
      std::string_view m;
      co_await reader.Next(m);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * static_cast<std::int64_t>(size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
}

void BM_RawThroughputDown(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto s = Raw().Dial('o');
  int batch = BatchFor(size);
  std::string cmd = std::to_string(batch) + " " + std::to_string(size);
  RawReader reader(*s);
  for (auto _ : state) {
    RunRaw([&]() -> asio::awaitable<void> {
      co_await RawWrite(*s, cmd);
      std::string_view m;
      std::size_t got = 0;
      while (co_await reader.Next(m)) {
        // The payload is all 'd', so no data message can equal "done", whatever its size.
        if (m == "done") break;
        got += m.size();
      }
      benchmark::DoNotOptimize(got);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * static_cast<std::int64_t>(size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
}

void BM_RawRoundTrip(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto s = Raw().Dial('e');
  std::string payload(size, 'e');
  RawReader reader(*s);
  for (auto _ : state) {
    RunRaw([&]() -> asio::awaitable<void> {
      std::string_view m;
      for (int i = 0; i < kRoundTrips; ++i) {
        co_await RawWrite(*s, payload);
        // Waiting for the echo before the next write keeps one message in flight, so this measures
        // latency and not throughput.
        co_await reader.Next(m);
      }
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRoundTrips);
  state.counters["rtt_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRoundTrips,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                benchmark::Counter::kIs1000);
}

// Real time is used because the work happens on the client and server threads while the benchmark
// thread waits; its CPU time would say little. These settings become part of each benchmark's
// name, which Finalize looks up literally.
#define SIZES Arg(64)->Arg(1024)->Arg(16384)->UseRealTime()->MinTime(0.5)
// Registered in raw and websocket pairs, so that the two halves of a ratio run close together in
// time.
BENCHMARK(BM_RawThroughputUp)->SIZES;
BENCHMARK(BM_WsThroughputUp)->SIZES;
BENCHMARK(BM_RawThroughputDown)->SIZES;
BENCHMARK(BM_WsThroughputDown)->SIZES;
BENCHMARK(BM_RawRoundTrip)->SIZES;
BENCHMARK(BM_WsRoundTrip)->SIZES;

// Keeps every result and prints websocket/raw ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Passes the runs on for normal console output, then stores one rate per benchmark name for the
  // closing table.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Medians win when repetitions were asked for; otherwise the single run counts.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // Keeps single runs and medians; other aggregates such as mean and standard deviation would
      // overwrite a rate with something else.
      if (r.run_type != Run::RT_Iteration && !median) continue;
      // This counter comes from SetItemsProcessed, so the rate is in messages or round trips per
      // second.
      auto items = r.counters.find("items_per_second");
      double rate = items != r.counters.end() ? items->second.value : 0;
      std::string name = r.run_name.str();
      auto it = results_.find(name);
      // A median replaces whatever is stored, while a single run replaces only another single run.
      // With repetitions shown in full, the last run is kept until the median arrives.
      if (median || it == results_.end() || !it->second.median) {
        results_[name] = {rate, median};
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nwebsocket / raw TCP (same run):\n";
    for (const char* kind : {"ThroughputUp", "ThroughputDown", "RoundTrip"}) {
      for (const char* size : {"64", "1024", "16384"}) {
        // Rebuilds names such as BM_WsRoundTrip/64/min_time:0.500/real_time. A change to SIZES or
        // to a benchmark's name must be repeated here, or the pair is not found and its line is
        // missing.
        auto suffix = std::string(kind) + "/" + size + "/min_time:0.500/real_time";
        auto w = results_.find("BM_Ws" + suffix);
        auto r = results_.find("BM_Raw" + suffix);
        // Passes over pairs with a half missing, as after a filter or an error, and avoids
        // dividing by a zero rate.
        if (w == results_.end() || r == results_.end() || r->second.rate == 0) continue;
        // 600000 messages/s over websocket against 800000 raw gives a ratio of 0.75; above 1 the
        // websocket side was faster.
        out << "  " << kind << " " << size << " B: messages/s ws " << w->second.rate << " raw " << r->second.rate
            << " ratio " << w->second.rate / r->second.rate << (w->second.median ? " (medians)" : "") << "\n";
      }
    }
  }

 private:
  struct Result {
    double rate;
    bool median;
  };
  std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The reporter is passed in explicitly, since the library's default one would not collect the
  // rates for the ratio table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
