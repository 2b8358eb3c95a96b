// The screen bridge: a domain's graphics descriptor joined to a websocket, both ways.
//
// A session runs on one strand of the control plane: its two directions and its heartbeat are
// coroutines there, so closing the descriptor or the websocket from the session never races a
// direction that is using it.
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/response/response.h"
#include "pkg/ttyplex/api.h"

namespace pkg::ttyplex {

namespace ws = pkg::net::ws;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

namespace {

constexpr std::size_t kScreenBuffer = 16384;
constexpr auto kScreenTuple = asio::as_tuple(asio::use_awaitable);

// Which direction ended, and with what error (empty: none).
enum ScreenDirection : int { kWsToScreen = 0, kScreenToWs = 1 };
using ScreenEnds = asio::experimental::concurrent_channel<void(boost::system::error_code, int, std::string)>;
using Descriptor = asio::posix::stream_descriptor;

asio::awaitable<void> screenWsToVnc(ws::ConnectionPtr conn, std::shared_ptr<Descriptor> fd,
                                    std::shared_ptr<ScreenEnds> ends) {
  ws::Message m;
  std::string error;
  for (;;) {
    auto ec = co_await conn->Read(m);
    if (ec) {
      error = ec.message();
      break;
    }
    if (m.type != ws::MessageType::kBinary) {
      kit::log::Info("unknown message type {}", static_cast<int>(m.type));
      continue;
    }
    auto [wec, n] = co_await asio::async_write(*fd, asio::buffer(m.payload.data(), m.payload.size()), kScreenTuple);
    if (wec) {
      error = wec.message();
      break;
    }
    KLOG_V(3, "WS -> VNC {}", n);
  }
  KLOG_V(3, "WS -> VNC done");
  SendEndReport(*ends, kWsToScreen, std::move(error));
}

asio::awaitable<void> screenVncToWs(ws::ConnectionPtr conn, std::shared_ptr<Descriptor> fd,
                                    std::shared_ptr<ScreenEnds> ends) {
  std::vector<char> buf(kScreenBuffer);
  std::string error;
  for (;;) {
    auto [rec, n] = co_await fd->async_read_some(asio::buffer(buf), kScreenTuple);
    if (rec) {
      // The screen server closing its end is the end of the session, not a failure.
      if (rec != asio::error::eof) error = rec.message();
      break;
    }
    auto wec = co_await conn->Write(ws::MessageType::kBinary, std::string_view(buf.data(), n));
    if (wec) {
      error = wec.message();
      break;
    }
    KLOG_V(3, "VNC -> WS {}", n);
  }
  KLOG_V(3, "VNC -> WS done");
  SendEndReport(*ends, kScreenToWs, std::move(error));
}

asio::awaitable<void> screenHeartbeat(Ttyplex& t, ws::ConnectionPtr conn, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    auto ec = co_await conn->Ping("deadbeef", std::chrono::milliseconds(std::chrono::seconds(1)));
    if (ec) {
      kit::log::Error("heartbeat error: {}", ec.message());
      break;
    }
    KLOG_V(6, "heartbeat sent!");
    timer->expires_after(std::chrono::seconds(10));
    auto [order, timerEc, stopEc] =
        co_await make_parallel_group(timer->async_wait(asio::deferred), t.stopChannel().async_receive(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)stopEc;
    // The stop, or the session ended and cancelled the timer.
    if (order[0] != 0 || timerEc) break;
    KLOG_V(6, "heartbeat woke up again");
  }
  KLOG_V(3, "heartbeat done!");
}

// Runs one session on the calling strand; an error only when the screen cannot be opened.
asio::awaitable<Error> connectDeviceVNC(Ttyplex& t, ws::ConnectionPtr conn, std::shared_ptr<SocketMux> rec,
                                        ScreenSessionHold counted) {
  KLOG_V(3, "connectDeviceVNC");
  auto fdResult = t.openVNCDevice(rec->NodeID);
  if (!fdResult) {
    kit::log::Error("can't open VNC device");
    conn->CloseNow();
    counted.End();
    co_return fdResult.error();
  }
  auto ex = co_await asio::this_coro::executor;
  auto fd = std::make_shared<Descriptor>(ex, *fdResult);
  auto ends = std::make_shared<ScreenEnds>(ex, 2);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, screenHeartbeat(t, conn, timer), kit::LogFailure("screen heartbeat"));
  asio::co_spawn(ex, screenWsToVnc(conn, fd, ends), kit::LogFailure("screen input"));
  asio::co_spawn(ex, screenVncToWs(conn, fd, ends), kit::LogFailure("screen output"));

  auto [order, endEc, which, error, stopEc] =
      co_await make_parallel_group(ends->async_receive(asio::deferred), t.stopChannel().async_receive(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)stopEc;
  boost::system::error_code ignored;
  if (endEc) {
    KLOG_V(3, "VNC done signaled");
    conn->CloseNow();
    // Closing the websocket ends the input direction; the output direction ends with the
    // descriptor.
    co_await ends->async_receive(kScreenTuple);
    fd->close(ignored);
    KLOG_V(3, "VNC done 1 done");
    co_await ends->async_receive(kScreenTuple);
    KLOG_V(3, "VNC done 2 done");
  } else {
    if (which == kWsToScreen) {
      KLOG_V(3, "VNC fd done");
      if (!error.empty()) kit::log::Warning("close fd err {}", error);
      fd->close(ignored);
      conn->CloseNow();
    } else {
      kit::log::Info("websocket done {}", conn->remote());
      if (!error.empty()) kit::log::Warning("close conn err {}", error);
      conn->CloseNow();
      fd->close(ignored);
    }
    co_await ends->async_receive(kScreenTuple);
  }
  timer->cancel();
  counted.End();
  co_return Error{};
}

void replyStatus(net::Response& res, int status, std::string text) {
  response::WriteJSONData(res, status, response::JSONdata{.Data = nullptr, .Text = std::move(text), .Code = status});
}

}  // namespace

Result<int> Ttyplex::openVNCDevice(const kit::Uuid& node) {
  auto conn = lvConn(kQemuURI);
  if (!conn) return Result<int>::Fail("libvirt connection not open");
  auto dom = conn->LookupByName(node.String());
  if (!dom) {
    kit::log::Error("can't find domain: {}", dom.error());
    return Result<int>::Fail(dom.error());
  }
  // Skip authentication: the screen server asks the client for no password.
  auto fd = (*dom)->OpenGraphicsFD(0, 1);
  if (!fd) {
    kit::log::Error("error getting VNC device: {}", fd.error());
    return Result<int>::Fail(fd.error());
  }
  return *fd;
}

ScreenSessionHold::ScreenSessionHold(std::shared_ptr<ScreenCount> count, std::shared_ptr<SocketMux> rec)
    : count_(std::move(count)), rec_(std::move(rec)) {
  if (rec_->vncSessions.fetch_add(1) == 0) rec_->vncRunning = true;
  std::lock_guard lk(count_->mu);
  ++count_->sessions;
}

void ScreenSessionHold::End() {
  if (!count_) return;
  if (rec_->vncSessions.fetch_sub(1) == 1) rec_->vncRunning = false;
  {
    std::lock_guard lk(count_->mu);
    if (--count_->sessions == 0) count_->cv.notify_all();
  }
  count_.reset();
  rec_.reset();
}

ScreenSessionHold Ttyplex::screenSessionStarted(std::shared_ptr<SocketMux> rec) {
  return ScreenSessionHold(screens_, std::move(rec));
}

int Ttyplex::screenSessions() const {
  std::lock_guard lk(screens_->mu);
  return screens_->sessions;
}

bool Ttyplex::waitScreenSessions(std::chrono::milliseconds limit) const {
  std::unique_lock lk(screens_->mu);
  return screens_->cv.wait_for(lk, limit, [&] { return screens_->sessions == 0; });
}

asio::awaitable<void> vncConnectHandler(Ttyplex& t, ws::WsUpgrade& up) {
  const auto& c = up.context();
  const auto raw = c.Query("node_key");
  const auto key = raw ? kit::Uuid::Parse(*raw) : std::nullopt;
  if (!key) {
    net::Response res;
    replyStatus(res, 406, "need proper key");
    co_await up.Respond(std::move(res));
    co_return;
  }
  KLOG_V(1, "new VNC connect request for key {}", key->String());
  auto rec = t.lookupDevice(*key);
  if (!rec) {
    net::Response res;
    replyStatus(res, 404, "VNC key not found");
    co_await up.Respond(std::move(res));
    co_return;
  }
  KLOG_V(2, "new VNC request for key {} from {}", key->String(),
         fmt::format("{}/{}", c.remote, c.Header("X-Forwarded-For")));
  ws::AcceptOptions ao;
  ao.check_origin = ws::SameHostOrigin;
  ao.connection.read_buffer = kScreenBuffer;
  ao.connection.max_message_size = ws::kDaemonMaxMessage;
  boost::system::error_code ec;
  auto conn = co_await up.Accept(ao, ec);
  if (!conn) {
    kit::log::Error("upgrade failed: {}", ec.message());
    co_return;
  }
  // The session lives on the control plane, which outlasts the HTTP server's shutdown. It is
  // counted here, on the server's thread: the stop waits for the sessions once those threads are
  // joined, so it sees every session set up by then, not only those whose strand has run.
  auto session = connectDeviceVNC(t, conn, rec, t.screenSessionStarted(rec));
  Error e = co_await asio::co_spawn(asio::make_strand(t.io()), std::move(session), asio::use_awaitable);
  if (e) kit::log::Error("can't connect to VNC device {}", *e);
}

}  // namespace pkg::ttyplex
