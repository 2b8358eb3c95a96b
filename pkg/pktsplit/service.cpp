/*
 * Takes capture streams in over a websocket, serves the stored files and their dissections over
 * HTTP, and forwards live packet summaries to the dispatcher. Incoming messages go to Intake,
 * whose dissector starts run on create_pool; the resulting rows pass through the shared queue to
 * the link thread, which writes them out. Downloads first check the key and ask the controller,
 * and dissections of stored files run on run_pool. Requests to stop a capture leave through
 * stop_pool. Stop has to take these parts down in its given order, because some still need others
 * to finish.
 */
#include "pkg/pktsplit/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/kit/child_process.h"
#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/async_http_client.h"
#include "pkg/net/http_client.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/response_stream.h"
#include "pkg/net/websocket.h"
#include "pkg/pktsplit/dissection.h"
#include "pkg/pktsplit/intake.h"
#include "pkg/pktsplit/live_dissector.h"
#include "pkg/pktsplit/stored.h"
#include "pkg/response/response.h"

namespace pkg::pktsplit {

namespace asio = boost::asio;
namespace log = pkg::kit::log;
namespace ws = pkg::net::ws;
namespace http = pkg::net::http;
using pkg::kit::Uuid;
using pkg::net::RequestContext;
using pkg::net::Response;

namespace {

constexpr const char* kPcapNotFound = "PCAP not found.";
constexpr const char* kPacketNotFound = "Packet not Found";
// Owns a descriptor and closes it at the end of the scope; the -1 of a failed open is accepted and
// left alone. Copying is disabled because two owners would close the same descriptor twice.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void PlainText(Response& res, http::status status, std::string_view text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
}

}  // namespace

// Lives in a shared_ptr: the link thread shares ownership, and the stop callback holds a weak
// reference.
struct Service::Impl : std::enable_shared_from_this<Impl> {
  // Members are initialised in the order they are declared, so settings is filled before the
  // queue, the client and the pools read it. A request_runs of 0 or less still gives one thread,
  // without which posted work would not run.
  explicit Impl(Settings s)
      : settings(std::move(s)),
        queue(std::make_shared<SummaryQueue>(settings.summary_queue)),
        auth_client(pkg::net::ClientOptions{.total_timeout = settings.controller_timeout,
                                            .unix_socket = settings.controller_socket}),
        run_pool(static_cast<std::size_t>(std::max(1, settings.request_runs))),
        stop_pool(2),
        create_pool(1) {
    stop_client = std::make_shared<pkg::net::HttpClient>(pkg::net::ClientOptions{
        .total_timeout = settings.controller_timeout, .unix_socket = settings.controller_socket});
  }

  // Separate from the constructor because weak_from_this gives an empty pointer until a shared_ptr
  // owns the object; Service calls this right after make_shared.
  void Init() {
    DissectorOptions d;
    d.program = settings.tshark;
    d.uid = settings.dissector_uid;
    d.gid = settings.dissector_gid;
    d.env = settings.dissector_env;
    d.buffer_bytes = settings.dissector_buffer;
    d.max_live = settings.max_live_dissectors;
    std::weak_ptr<Impl> weak = weak_from_this();
    // Weak because Impl owns dissectors, which store this callback: a strong pointer would make a
    // cycle and neither would be freed. A run that outlasts Impl finds nothing to lock, and its
    // request is dropped.
    auto stop = [weak](const Uuid& key) {
      if (auto self = weak.lock()) self->StopCapture(key);
    };
    dissectors = std::make_shared<LiveDissectors>(d, queue, stop);
    IntakeHooks hooks;
    // A plain this suffices: Stop destroys the intake, whose destructor waits for starts under
    // way, while Impl is still alive.
    hooks.start_dissector = [this](const Uuid& key, std::string& err) { return dissectors->Start(key, err); };
    hooks.stop_capture = stop;
    // Off the connections' threads: a slow dissector start then holds up only the capture
    // being created (and not its file, which the first message creates).
    hooks.run_slow = [this](std::function<void()> work) { asio::post(create_pool, std::move(work)); };
    intake = std::make_unique<Intake>(IntakeOptions{.pcap_dir = settings.pcap_dir, .sync_writes = settings.sync_writes},
                                      std::move(hooks));
    AddRoutes();
  }

  // Asks the controller to stop a capture, off the caller's thread (an intake connection or a
  // dissector's reader must not wait for the controller).
  void StopCapture(const Uuid& key) {
    const std::string url = fmt::format("{}/api/internal/pcap?ckey={}", settings.controller, key.String());
    auto client = stop_client;
    // The task carries its own client, URL and key, so it does not touch Impl. A failure is logged
    // and not retried here.
    asio::post(stop_pool, [client, url, key] {
      pkg::net::ClientRequest req;
      req.method = "DELETE";
      req.url = url;
      auto r = client->Do(req);
      if (!r.ok()) {
        log::Error("Error updating pcap status {}", r.error);
        return;
      }
      log::Info("Updated status on controller for pcap {}", key.String());
    });
  }

  // The capture key of a user route once it is a canonical key and the controller allows the
  // request; otherwise the answer is set here and nothing is returned.
  asio::awaitable<std::optional<std::string>> AuthorisedKey(const RequestContext& c, Response& res,
                                                            std::string_view not_found) {
    // Checked before the controller is asked, since the key becomes part of a URL here and of a
    // file name in the callers. A key of the wrong form gets 404 with the route's own text, a
    // refusal gets 401.
    std::string key(c.params.Get("link_capture_key"));
    if (!Uuid::IsCanonical(key)) {
      PlainText(res, http::status::not_found, not_found);
      co_return std::nullopt;
    }
    if (!co_await Authorised(c, key)) {
      res.result(http::status::unauthorized);
      co_return std::nullopt;
    }
    co_return key;
  }

  // Anything but a clear yes counts as no: a failed or timed-out request returns false, and so
  // does a reply such as 204 or 302.
  asio::awaitable<bool> Authorised(const RequestContext& c, std::string_view key) {
    pkg::net::ClientRequest req;
    req.method = "GET";
    req.url = fmt::format("{}/api/internal/authcheck/pcap?ckey={}", settings.controller, key);
    // Passed on as it came, even when absent; never logged.
    req.headers.emplace_back("Authorization", std::string(c.Header("Authorization")));
    auto r = co_await auth_client.Do(std::move(req));
    if (!r.ok()) {
      log::Error("Error auth status {}", r.error);
      co_return false;
    }
    co_return r.response.status == 200;
  }

  // Runs `fn` on the pool of dissector runs, which bounds how many run at once; the caller
  // resumes on its own executor with the result.
  template <class T, class Fn>
  asio::awaitable<T> OnRunPool(Fn fn) {
    // Receives the coroutine's completion handler and moves it into the pool task, so the
    // coroutine is suspended and no server thread blocks while the work waits its turn. With 2
    // pool threads and 5 requests, 3 wait in the pool's queue.
    auto init = [this](auto handler, Fn work) {
      asio::post(run_pool, [handler = std::move(handler), work = std::move(work)]() mutable {
        // The work has to report failure inside T: an exception that escapes a thread_pool task
        // terminates the process.
        auto result = std::make_shared<T>(work());
        // Completing through the handler's own executor takes the coroutine off the pool's thread,
        // so the code after the co_await does not run there or occupy a run slot.
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [handler = std::move(handler), result]() mutable { std::move(handler)(std::move(*result)); });
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(init, asio::use_awaitable,
                                                                                       std::move(fn));
  }

  // Must stay in step with the program, user, group and environment given to the live dissectors
  // in Init.
  ToolSettings Tool() const {
    return ToolSettings{.program = settings.tshark,
                        .uid = settings.dissector_uid,
                        .gid = settings.dissector_gid,
                        .env = settings.dissector_env};
  }

  // Has to build the same name as CaptureFileName, or stored captures are not found. No separator
  // is added: for key K, a directory of "/pcap/" gives "/pcap/K.pcap", while "/pcap" would give
  // "/pcapK.pcap".
  std::string FileName(std::string_view key) const { return settings.pcap_dir + std::string(key) + ".pcap"; }

  void AddRoutes() {
    router.HandleWebSocket("/ws/pktsplit/add", [this](ws::WsUpgrade& up) { return ComputeHandler(up); });
    // An HTTP/1.0 client is streamed the file too, its end marked by the connection's close.
    router
        .HandleAsync(http::verb::get, "/api/v0/pcap/{link_capture_key}",
                     [this](const RequestContext& c, Response& res) { return DownloadPcap(c, res); })
        .CloseDelimitedStream();
    router.HandleAsync(http::verb::get, "/api/v0/pcap/{link_capture_key}/packets",
                       [this](const RequestContext& c, Response& res) { return DownloadPacketsSummary(c, res); });
    router.HandleAsync(http::verb::get, "/api/v0/pcap/{link_capture_key}/packet/{packet_id}",
                       [this](const RequestContext& c, Response& res) { return DownloadPacket(c, res); });
    router.Handle(http::verb::delete_, "/api/internal/pcap/{link_capture_key}",
                  [this](const RequestContext& c, Response& res) { DeletePcap(c, res); });
  }

  // Serves one intake connection until reading fails. Losing the connection does not by itself end
  // a capture: Intake files captures by key, so another connection can continue or end them.
  asio::awaitable<void> ComputeHandler(ws::WsUpgrade& up) {
    ws::AcceptOptions ao;
    ao.connection.max_message_size = Intake::kMaxMessage;
    boost::system::error_code ec;
    auto conn = co_await up.Accept(ao, ec);
    if (!conn) {
      log::Error("upgrade failed:{}", ec.message());
      co_return;
    }
    KLOG_V(3, "Incoming connection established for compute {}", up.context().Header("X-Forwarded-For"));
    ws::Message m;
    for (;;) {
      KLOG_V(3, "waiting for message from mux");
      auto rec = co_await conn->Read(m);
      if (rec) {
        const auto cs = conn->peer_close();
        // A close with code 1001 (going away) does not match here and is logged by the last branch
        // as a read error.
        if (rec == ws::error::closed && cs.code != 1001) {
          log::Error("websocket went away: close {} {}", cs.code, cs.reason);
        } else if (rec == ws::error::abnormal_closure) {
          log::Error("websocket is EOF");
        } else {
          log::Error("error reading from websocket {}", rec.message());
        }
        break;
      }
      // Called in line, so the next message is read only after this one has been written to its
      // file. That keeps the order within a connection and holds back a sender that is faster than
      // the disk.
      intake->OnMessage(m.type == ws::MessageType::kBinary, m.payload);
    }
    conn->CloseNow();
  }

  // Answers in one of three ways: headers alone for HEAD, a whole body for a small file or when
  // there is no stream, and pieces written to the stream otherwise.
  asio::awaitable<void> DownloadPcap(const RequestContext& c, Response& res) {
    const auto authorised = co_await AuthorisedKey(c, res, kPcapNotFound);
    if (!authorised) co_return;
    const std::string& key = *authorised;
    const std::string name = FileName(key);
    KLOG_V(1, "Opening pcap {}", name);
    // Closed however the handler ends: a client that goes away makes a streamed write throw.
    OpenFile fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      PlainText(res, http::status::not_found, kPcapNotFound);
      co_return;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
      PlainText(res, http::status::not_found, "PCAP not readable");
      co_return;
    }
    // The file as it was when its size was read, even while the capture keeps writing.
    const auto size = static_cast<std::size_t>(st.st_size);
    Response head{http::status::ok, 11};
    head.set(http::field::content_disposition, "attachment; filename=" + key + ".pcap");
    head.set(http::field::content_type, "application/vnd.tcpdump.pcap");
    if (c.request.method() == http::verb::head) {
      // The length the body would have, without reading it.
      res = std::move(head);
      res.content_length(size);
      co_return;
    }
    // HTTP/1.0 takes the body as it is, not in chunks: its length lets the client tell a
    // download cut short from a whole one.
    if (c.request.version() == 10) head.content_length(size);
    if (c.stream == nullptr || size <= pkg::net::ResponseStream::kChunkBytes) {
      // Read whole, with its length: a file of at most one chunk, or a request the server
      // cannot stream to.
      std::string body(size, '\0');
      // If the file was truncated after fstat, fewer bytes come back; the resize keeps the
      // buffer's zero filling out of the reply.
      body.resize(ReadAt(fd.get(), body.data(), size, 0));
      res = std::move(head);
      res.body() = std::move(body);
      co_return;
    }
    // One buffer of a chunk's size per download, whatever the file's size: each Write returns
    // once the client has taken the piece, so a slow client holds the reader back.
    std::string buf(std::min(size, pkg::net::ResponseStream::kChunkBytes), '\0');
    co_await c.stream->Begin(std::move(head));
    std::size_t sent = 0;
    // Were a chunk 64 KiB, a 150 KiB file would go out as 64, 64 and 22. Since size is fixed
    // beforehand, a capture that is still growing cannot prolong the download.
    while (sent < size) {
      const std::size_t n = ReadAt(fd.get(), buf.data(), std::min(buf.size(), size - sent), sent);
      if (n == 0) break;  // cut short (truncated meanwhile): the reply ends without its last chunk
      co_await c.stream->Write(std::string_view(buf.data(), n));
      sent += n;
    }
    if (sent == size) co_await c.stream->End();
  }

  // Reads up to len bytes at offset; fewer only at the end of the file or on an error.
  static std::size_t ReadAt(int fd, char* out, std::size_t len, std::size_t offset) {
    // A single pread may return less than asked: for 100 bytes, reads of 60 and 40 add up to the
    // full length, while 60 followed by end of file returns 60. The descriptor's own position is
    // neither used nor moved.
    std::size_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  asio::awaitable<void> DownloadPacketsSummary(const RequestContext& c, Response& res) {
    const auto authorised = co_await AuthorisedKey(c, res, kPcapNotFound);
    if (!authorised) co_return;
    const std::string& key = *authorised;
    const std::string name = FileName(key);
    struct stat st{};
    // A missing file is answered with 200 and null data, without taking a run slot. Other stat
    // failures fall through to the dissector run.
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) {
      pkg::response::WriteJSONData(res, 200, pkg::response::JSONdata{.Data = nullptr, .Text = "OK", .Code = 200});
      co_return;
    }
    // Named first: GCC 12 mangles a capturing lambda built inside a co_await expression.
    auto work = [tool = Tool(), name] { return PacketList(tool, name); };
    PacketListResult out = co_await OnRunPool<PacketListResult>(std::move(work));
    // A failed run is reported before a parse error: the first gives 406, the second 500.
    if (!out.run_error.empty()) {
      auto text = fmt::format("error running tshark: {}", out.run_error);
      log::Error("{}", text);
      PlainText(res, http::status::not_acceptable, text);
      co_return;
    }
    if (!out.parse_error.empty()) {
      auto text = fmt::format("error parsing XML: {}", out.parse_error);
      log::Error("{}", text);
      PlainText(res, http::status::internal_server_error, text);
      co_return;
    }
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(out.json);
  }

  // Has the dissector describe a single packet, then cuts the packet element out of its output and
  // converts it to JSON.
  asio::awaitable<void> DownloadPacket(const RequestContext& c, Response& res) {
    const auto authorised = co_await AuthorisedKey(c, res, kPacketNotFound);
    if (!authorised) co_return;
    const std::string& key = *authorised;
    const std::string id(c.params.Get("packet_id"));
    // The id is handed on to the dissector run, so only digits pass: 12 is accepted, while an
    // empty id, -1 or 1a gets 404 before a run slot is taken.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
      PlainText(res, http::status::not_found, kPacketNotFound);
      co_return;
    }
    const std::string name = FileName(key);
    auto work = [tool = Tool(), name, id] { return PacketPdml(tool, name, id); };
    PacketPdmlResult out = co_await OnRunPool<PacketPdmlResult>(std::move(work));
    if (!out.run_error.empty()) {
      auto text = fmt::format("error running tshark: {}", out.run_error);
      log::Error("{}", text);
      PlainText(res, http::status::not_acceptable, text);
      co_return;
    }
    const auto open = out.text.find("<packet>");
    const auto close = out.text.find("</packet>");
    // Output without a complete element becomes 404. The order is checked too, because positions
    // are unsigned and a closing tag well before the opening one would make the length below wrap
    // around.
    if (open == std::string::npos || close == std::string::npos || close < open) {
      PlainText(res, http::status::not_found, kPacketNotFound);
      co_return;
    }
    std::string err;
    // The 9 is the length of the closing tag: with open at 100 and close at 400, 309 bytes are cut
    // out, closing tag included.
    auto packet = DecodePacket(std::string_view(out.text).substr(open, close + 9 - open), err);
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    // A packet that does not decode is still answered with 200, its body being null.
    res.body() = (packet ? EncodeJson(PacketJson(*packet)) : std::string("null")) + "\n";
  }

  // Removes the file's name only: a capture still being written keeps its open descriptor and goes
  // on writing to the unlinked file. Whatever the reason unlink fails, the answer is 404.
  void DeletePcap(const RequestContext& c, Response& res) {
    const std::string key(c.params.Get("link_capture_key"));
    if (!Uuid::IsCanonical(key)) {
      PlainText(res, http::status::not_found, kPcapNotFound);
      return;
    }
    const std::string name = FileName(key);
    KLOG_V(1, "Deleting pcap {}", name);
    if (::unlink(name.c_str()) != 0) {
      PlainText(res, http::status::not_found, kPcapNotFound);
      return;
    }
    res.result(http::status::no_content);
  }

  // ----- dispatcher link -----

  void LinkLoop() {
    const std::string url =
        fmt::format("{}://{}/ws/dispatch/compute/pcap", settings.use_tls ? "wss" : "ws", settings.dispatcher);
    // Keeps one dispatcher connection at a time: ServeLink returns when it breaks, and the next
    // dial follows after reconnect_delay. In between, summaries gather in the queue, and their
    // producers wait once it is full.
    while (!stopping.load()) {
      KLOG_V(1, "connecting to {}", url);
      ws::DialOptions o;
      o.verify_tls = settings.verify;
      o.handshake_timeout = std::chrono::seconds(10);
      auto r = ws::DialSync(link_io.executor(), url, o);
      if (!r) {
        KLOG_V(1, "dial: {}", r.error);
      } else {
        ServeLink(r.conn);
      }
      if (stopping.load()) break;
      log::Info("sleeping before trying to re-connect");
      std::unique_lock lock(stop_mu);
      // Stop cuts this delay short. The predicate also catches a stop that came after the check
      // above but before the wait, when the notification would find nobody waiting.
      stop_cv.wait_for(lock, settings.reconnect_delay, [&] { return stopping.load(); });
    }
  }

  // Runs on the link thread and returns when a ping or write fails or stopping is set, so the
  // caller can tell neither apart except by looking at stopping.
  void ServeLink(const ws::ConnectionPtr& conn) {
    log::Info("pktsplit connected to dispatcher");
    connected = true;
    // Reads and discards what the dispatcher sends. ReadSync returns an error code, so the loop
    // continues while that is empty and ends at the first failed read.
    std::thread drain([conn] {
      log::Info("ws drain start");
      ws::Message m;
      while (!conn->ReadSync(m)) {
      }
      log::Info("ws drain exit");
    });
    const auto write_timeout = std::chrono::milliseconds(std::chrono::seconds(30));
    auto next_ping = std::chrono::steady_clock::now() + settings.ping_interval;
    while (!stopping.load()) {
      // Waits no longer than until the next ping is due. The ping check follows whether or not a
      // message came, so steady traffic cannot put pings off. With a 10 s interval and a message
      // after 4 s, the next wait is at most 6 s.
      auto msg = queue->Pop(next_ping);
      if (std::chrono::steady_clock::now() >= next_ping) {
        KLOG_V(4, "Writing keep alive");
        if (conn->PingSync("", write_timeout)) break;
        next_ping = std::chrono::steady_clock::now() + settings.ping_interval;
      }
      if (!msg) continue;
      KLOG_V(3, "Writing packet of len {}", msg->size());
      if (log::V(4)) log::Info("Hexdump of packet:\n{}", pkg::kit::HexDump(*msg));
      if (auto ec = conn->WriteSync(ws::MessageType::kBinary, *msg, write_timeout)) {
        KLOG_V(1, "Error writing to ws: {}", ec.message());
        break;
      }
    }
    connected = false;
    // Must come before the join: closing makes the drain thread's read fail, whereas an open,
    // silent connection could keep that thread reading and the join waiting.
    conn->CloseNow();
    drain.join();
  }

  Settings settings;
  pkg::net::Router router;
  // Filled by the dissectors' reader threads and emptied by the link thread. Shared ownership
  // keeps it alive for a run that outlasts this object.
  std::shared_ptr<SummaryQueue> queue;
  std::shared_ptr<LiveDissectors> dissectors;
  std::unique_ptr<Intake> intake;
  // Awaited by request coroutines, whereas stop_client blocks its caller and is therefore used on
  // the threads of stop_pool.
  pkg::net::AsyncHttpClient auth_client;
  std::shared_ptr<pkg::net::HttpClient> stop_client;
  asio::thread_pool run_pool;
  asio::thread_pool stop_pool;
  // One thread: dissector starts of one key (a capture ended and begun again) stay in order.
  asio::thread_pool create_pool;

  pkg::net::IoThread link_io{1};
  std::thread link;
  // Set under stop_mu so that the wait in LinkLoop cannot miss it, and atomic because the loops
  // also read it without that lock.
  std::atomic<bool> stopping{false};
  std::atomic<bool> connected{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;
};

Service::Service(Settings s) : impl_(std::make_shared<Impl>(std::move(s))) { impl_->Init(); }

Service::~Service() { Stop(); }

pkg::net::Router& Service::router() { return impl_->router; }

void Service::Start() {
  // A repeated call leaves the running link alone; assigning to a std::thread that is still
  // joinable would terminate the process.
  if (impl_->link.joinable()) return;
  impl_->link = std::thread([impl = impl_] { impl->LinkLoop(); });
}

void Service::Stop() {
  {
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  // Authorisation checks in flight resume on the server's executor: cancelled and joined
  // here, while that executor may still exist.
  impl_->auth_client.Stop();
  // Must follow the setting of stopping: on a closed, empty queue Pop returns at once, and
  // ServeLink would spin. Closing also releases dissector readers waiting in Push, so that their
  // runs can end.
  impl_->queue->Close();
  if (impl_->link.joinable()) impl_->link.join();
  impl_->intake.reset();  // after the creations under way
  // Joined only now because the intake's destructor waits for starts posted to this pool, so its
  // thread had to be running until then.
  impl_->create_pool.join();
  // Destroying the intake closed the input of the captures still open, and their runs now get up
  // to 5 seconds to finish. The result is not looked at: shutdown continues either way.
  impl_->dissectors->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // A run makes its stop request before it counts as ended, so after a successful wait those
  // requests are already posted and this join sees them through.
  impl_->stop_pool.join();
  impl_->run_pool.join();
  impl_->link_io.Stop();
}

std::size_t Service::live_dissectors() const { return impl_->dissectors->live(); }
bool Service::dispatcher_connected() const { return impl_->connected.load(); }

}  // namespace pkg::pktsplit
