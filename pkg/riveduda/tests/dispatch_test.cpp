// A console bridge end to end: telnet client -> hatchway listener -> the real dispatcher's
// frontend websocket -> the compute-side producer, and the producer's output back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "pkg/common/consoles.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "pkg/riveduda/bridge.h"
#include "pkg/riveduda/listener.h"
#include "pkg/telnetfsm/telnetfsm.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

#ifndef DISPATCHER_BIN
#error "DISPATCHER_BIN must name the dispatcher program"
#endif

namespace pkg::riveduda {
namespace {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The compute side of consoles: output for a key goes out as binary frames led by the key's 16
// bytes; input arrives as text frames led the same way.
class ConsoleProducer {
 public:
  bool Dial(pkg::net::IoThread& io, std::uint16_t port) {
    auto r = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(port) +
                                             "/ws/dispatch/compute/console?cid=" + kit::Uuid::NewV4().String());
    if (!r) return false;
    conn_ = r.conn;
    reader_ = std::thread([this] {
      ws::Message m;
      while (!conn_->ReadSync(m)) {
        std::lock_guard lk(mu_);
        if (m.type == ws::MessageType::kText) input_.append(std::string(m.payload).substr(16));
        cv_.notify_all();
      }
    });
    return true;
  }
  ~ConsoleProducer() {
    if (conn_) conn_->CloseNow();
    if (reader_.joinable()) reader_.join();
  }
  bool Send(const std::string& key, std::string_view out) {
    std::string frame = kit::Uuid::Parse(key)->Raw();
    frame.append(out);
    return !conn_->WriteSync(ws::MessageType::kBinary, frame);
  }
  std::string WaitInput(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return input_.size() >= n; });
    return input_;
  }

 private:
  ws::ConnectionPtr conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string input_;
};

TEST(RivedudaDispatch, ConsoleBridgeEndToEnd) {
  tests::support::FakeHttpServer ctl;
  nlohmann::ordered_json dir = pkg::common::Consoles{};
  ctl.On("GET", "/api/internal/consoles", {.body = dir.dump()});
  ctl.Start();
  auto d = tests::support::DaemonProcess::Start({
      .binary = DISPATCHER_BIN,
      .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock", "-controller", ctl.host_port()},
      .ports = 1,
  });
  ASSERT_TRUE(d) << d.error;
  pkg::net::IoThread io;
  ConsoleProducer producer;
  ASSERT_TRUE(producer.Dial(io, d.process->port()));

  const std::string key = kit::Uuid::NewV4().String();
  ListenerPool pool(2);
  BridgeSettings bs;
  bs.controller = "http://127.0.0.1:" + std::to_string(d.process->port());
  bs.token = [] { return std::string("tok-1"); };
  auto pc = pool.Open("127.0.0.1", 0, "l1/n1/serial0", MakeBridgeStarter(0, key, "l1/n1/serial0", bs));
  ASSERT_EQ(pc->error(), "");

  asio::io_context cio;
  tcp::socket c(cio);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), pc->port()));
  std::string pre(12, '\0');
  asio::read(c, asio::buffer(pre));
  EXPECT_EQ(pre, std::string(telnetfsm::kPreamble.begin(), telnetfsm::kPreamble.end()));
  // Input reaches the producer once the frontend is joined; keep typing until it does.
  std::string in;
  for (int i = 0; i < 50 && in.empty(); ++i) {
    asio::write(c, asio::buffer(std::string("\xff\xfd\x01" "a", 4)));
    in = producer.WaitInput(1);
    if (in.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in.find_first_not_of('a'), std::string::npos) << in;
  ASSERT_TRUE(producer.Send(key, "router>"));
  std::string got(7, '\0');
  asio::read(c, asio::buffer(got));
  EXPECT_EQ(got, "router>");
  // Stopping the device closes the client.
  pc->Close();
  char ch;
  boost::system::error_code ec;
  c.read_some(asio::buffer(&ch, 1), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace pkg::riveduda
