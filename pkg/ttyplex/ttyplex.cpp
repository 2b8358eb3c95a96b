/*
 * Keeps the registry of console records and moves bytes between libvirt console streams and the
 * rest of the service. Connecting a record opens its stream, an input pipe and, where possible, a
 * log, then starts two coroutines: a reader from the device to the upstream queue and log, and a
 * writer from the pipe to the device. Cleanup closes those resources and leaves the record
 * registered for a later connect, with a connection number telling an old reader that the record
 * has moved on. Construction starts the threads; destruction stops and joins them in an order that
 * keeps what they use alive.
 */
#include "pkg/ttyplex/ttyplex.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "pkg/ttyplex/log_file.h"

namespace pkg::ttyplex {

nlohmann::ordered_json ConsoleSummary::toJson() const {
  // nlohmann turns a list made only of pairs that start with a string into an object, and
  // ordered_json keeps the keys in this order.
  return {{"key", Key}, {"node_id", NodeID}, {"driver", Driver}, {"vm_port", VMPort}};
}

nlohmann::ordered_json VncAlias::toJson() const { return {{"key", Key}, {"node_id", NodeID}}; }

// The threads start in the body, once all members are initialised. The work guard keeps io_.run()
// from returning while no task is pending.
Ttyplex::Ttyplex(TtyplexDeps deps)
    : deps_(std::move(deps)),
      work_(asio::make_work_guard(io_)),
      upstream_(io_.get_executor()),
      stopCh_(io_.get_executor()),
      unknownKeyLine_(std::make_unique<kit::log::RateLimitedLine>(kit::log::Severity::kError)),
      pipeErrorLine_(std::make_unique<kit::log::RateLimitedLine>(kit::log::Severity::kError)) {
  // The destructor waits on this signal, so leaving it unreported would cost a service without a
  // link the whole drain limit and end in its tasks being dropped.
  linkEnd_->Report();  // no link until startDispatcherLink
  // Zero or a negative setting still gives one worker; with none, no coroutine on io_ would ever
  // run.
  for (int i = 0; i < std::max(1, deps_.controlThreads); ++i) {
    workers_.emplace_back([this] {
      io_.run();
      {
        // Counting under the lock means the destructor cannot test the count and then miss the
        // notification that follows.
        std::lock_guard lk(drainMu_);
        ++workersDone_;
      }
      drainCv_.notify_all();
    });
  }
  reconnectThread_ = std::thread([this, st = stopSource_.get_token()] { reconnectLoop(st); });
}

std::unique_ptr<Ttyplex> Ttyplex::NewTtyplex(const std::string& configPath,
                                             const std::string& overrideAddr,
                                             const std::string& bindTo, TtyplexDeps deps) {
  // Read and checked before the constructor starts any thread: an unparsable file ends the
  // process, and exit() with workers still running races them through the static destructors.
  std::optional<kit::Uuid> computeID = findComputeID();
  MuxConfig config = readConfig(configPath);
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Ttyplex> t(new Ttyplex(std::move(deps)));
  t->computeID = computeID;
  t->config = std::move(config);
  // One override replaces both hosts, and nothing else in either section changes.
  if (!overrideAddr.empty()) {
    KLOG_V(2, "Overriding controller address with {}", overrideAddr);
    t->config.Controller.Host = overrideAddr;
    t->config.Dispatcher.Host = overrideAddr;
  }
  if (!bindTo.empty()) {
    KLOG_V(2, "Overriding bind address with {}", bindTo);
    t->config.MuxServer.Bind = bindTo;
  }
  return t;
}

// Each step wakes a different kind of waiter: holders of the stop token, coroutines receiving on
// the channel, readers held up in a push, the retry wait and the libvirt loop. It joins nothing;
// the destructor does that.
void Ttyplex::Stop() {
  stopSource_.request_stop();
  stopCh_.close();
  upstream_.Close();
  {
    // Passing through the mutex waits out a thread that has tested its condition but is not asleep
    // yet; otherwise the notification could arrive before the sleep and be lost.
    std::lock_guard lk(retryMu_);
  }
  retryCv_.notify_all();
  if (deps_.libvirt) deps_.libvirt->WakeEventLoop();
}

// The threads that could still connect a console are joined before the consoles are cleaned up,
// and the consoles are closed before the connections that carry their streams. The control plane
// goes last because the pumps need it to notice their closed streams and finish.
Ttyplex::~Ttyplex() {
  Stop();
  blocking_.join();
  if (loopThread_.joinable()) loopThread_.join();
  if (reconnectThread_.joinable()) reconnectThread_.join();
  setDisconnecting();
  {
    std::unique_lock lk(mu);
    for (auto& [key, rec] : devices_) {
      if (isSerial(rec->driver)) cleanup(*rec);
    }
  }
  closeLibvirtConn(std::string(kLxcURI));
  closeLibvirtConn(std::string(kQemuURI));
  drainLibvirtEvents();
  // The link ends soon after the stop, but a dial in progress only at its handshake limit; and
  // a task that missed the stop (a screen session the stop's wait gave up on) holds the control
  // plane's run for ever: what is still pending after the limit is dropped with the control plane.
  const auto drainBy = std::chrono::steady_clock::now() + deps_.drainLimit;
  // Both waits share one deadline: with the default of 2 s, a link that ends after 1.5 s leaves
  // the workers 0.5 s.
  bool drained = linkEnd_->WaitFor(deps_.drainLimit);
  // Without the guard, io_.run() returns in each worker as soon as no task is left.
  work_.reset();
  if (drained) {
    std::unique_lock lk(drainMu_);
    drained = drainCv_.wait_until(lk, drainBy, [&] { return workersDone_ == workers_.size(); });
  }
  // This makes io_.run() return with tasks still pending, so the joins below do not wait for them.
  if (!drained) io_.stop();
  for (auto& w : workers_) w.join();
}

// Registering a known key returns the existing record unchanged, even when the kind, line or node
// differ from the stored ones.
std::shared_ptr<SocketMux> Ttyplex::registerConsole(MuxDriver kind, int line,
                                                    const kit::Uuid& node,
                                                    const kit::Uuid& key) {
  std::unique_lock lk(mu);
  KLOG_V(3, "Registering console for node: {} of type: {}", node.String(), String(kind));
  if (auto it = devices_.find(key); it != devices_.end()) {
    KLOG_V(3, "Already Registered: {} of type: {}", node.String(), String(kind));
    return it->second;
  }
  const MuxDriver stored = kind == MuxDriver::kJEV ? MuxDriver::kLXC : kind;
  auto rec = std::make_shared<SocketMux>(stored, kind == MuxDriver::kKVM ? line : 0, node, key);
  devices_.emplace(key, rec);
  return rec;
}

// The caller shares ownership, so the record stays valid even if removeDevice erases it right
// afterwards.
std::shared_ptr<SocketMux> Ttyplex::lookupDevice(const kit::Uuid& key) const {
  std::shared_lock lk(mu);
  auto it = devices_.find(key);
  return it == devices_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<StreamIO>> Ttyplex::openConsoleDevice(MuxDriver kind, int line,
                                                             const kit::Uuid& node) {
  using R = Result<std::shared_ptr<StreamIO>>;
  KLOG_V(2, "openDevice: {}/{}/{}", String(kind), node.String(), line);
  if (!isSerial(kind)) return R::Fail("invalid driver");
  const SerialDeviceInfo info = getSerialDeviceInfo(kind, line);
  auto conn = lvConn(info.uri);
  if (!conn) return R::Fail("libvirt connection not open");
  auto dom = conn->LookupByName(node.String());
  if (!dom) return R::Fail(dom.error());
  auto active = (*dom)->IsActive();
  if (!active) return R::Fail(active.error());
  if (!*active) return R::Fail(fmt::format("domain {} is not active", node.String()));
  auto stream = (*dom)->OpenConsole(info.device, info.flags);
  if (!stream) return R::Fail(stream.error());
  // The callable owns its references to the API and the end signal instead of pointing at the
  // service, so it can outlive the service.
  return StreamIO::New(stopToken(), io_.get_executor(), std::move(*stream),
                       [api = deps_.libvirt, end = loopEnd_](std::function<void()> fn) {
                         // The signal is captured when the stream opens; if it was null then, work
                         // runs inline for the whole life of the stream.
                         if (end && !end->Done()) {
                           api->RunOnLoop(std::move(fn));
                         } else {
                           fn();  // no loop turns any more: nothing else runs callbacks
                         }
                       });
}

// Holds the record's lock through the libvirt open, so cleanup and console input for this record
// wait until the attempt is over.
Error Ttyplex::connectDeviceConsole(SocketMux& rec) {
  std::lock_guard lk(rec.mu);
  KLOG_V(3, "Connecting Console for node: {} on port: {} of type: {}", rec.NodeID.String(),
         rec.VMPort, String(rec.driver));
  // Counted per cleanup, not per attempt: after one cleanup, a failed open followed by a
  // successful one adds 1, because the first attempt already cleared the flag.
  if (rec.cleanedUp) {
    rec.ReconnectCount++;
    rec.cleanedUp = false;
  }
  // A connected record is refused, not replaced, so a repeated start event cannot leak the open
  // stream or put a second pair of pumps on it.
  if (rec.pipe || rec.server || rec.logfile >= 0) {
    return fmt::format("unclean console for node: {} on port: {} of type: {}",
                       rec.NodeID.String(), rec.VMPort, String(rec.driver));
  }
  // Callers hold `mu`; the pumps share the registered record.
  auto found = devices_.find(rec.DeviceID);
  // A record that was removed, or whose key now belongs to another record, must not get pumps:
  // cleanup through the registry would no longer reach it.
  if (found == devices_.end() || found->second.get() != &rec) return Error{"console not registered"};
  std::shared_ptr<SocketMux> self = found->second;
  auto pipe = std::make_shared<InputPipe>(io_.get_executor());
  auto stream = openConsoleDevice(rec.driver, rec.VMPort, rec.NodeID);
  // Nothing has been stored in the record yet, so after a failed open it passes the unclean check
  // on the next attempt.
  if (!stream) return stream.error();
  rec.WhenStarted = deps_.now();
  bool created = false;
  if (auto path = getConsoleLogFilename(config.MuxServer.LogDir, rec.DeviceID)) {
    // The exchange uses up a truncation request, so later reconnects do not ask for it again. If
    // the log cannot be opened, logfile stays negative and the console connects without one.
    rec.logfile = openConsoleLog(*path, rec.truncateLog.exchange(false), rec.DeviceID, created);
    if (rec.logfile >= 0 && created) writeAllIgnoringErrors(rec.logfile, getTimestamp(0));
  }
  rec.pipe = pipe;
  rec.server = *stream;
  // Raised before the reader is started, because the reader is given this number to recognise its
  // own connection.
  rec.connection++;
  // Each connection gets new signals, so a late report from an earlier pump cannot be taken for
  // the end of this one.
  rec.readerCh = std::make_shared<EndSignal>();
  rec.writerCh = std::make_shared<EndSignal>();
  auto strand = asio::make_strand(io_);
  asio::co_spawn(strand, readFromDevice(self, rec.connection, *stream, rec.readerCh),
                 kit::LogFailure("console reader"));
  asio::co_spawn(strand, copyFromServer(self, pipe, *stream, rec.writerCh),
                 kit::LogFailure("console writer"));
  return Error{};
}

// Each chunk is queued upstream first, then counted and logged. A chunk refused because the
// service stops is therefore neither counted nor logged.
asio::awaitable<void> Ttyplex::readFromDevice(std::shared_ptr<SocketMux> rec, std::uint64_t conn,
                                              std::shared_ptr<StreamIO> stream,
                                              std::shared_ptr<EndSignal> end) {
  KLOG_V(2, "readFromDevice: start");
  LineStamper stamper(false);
  std::vector<char> buf(StreamIO::kChunk);
  StreamIO::ReadResult r;
  std::string stamped;
  for (;;) {
    r = co_await stream->Read(buf);
    if (r.ended()) break;
    KLOG_V(3, "readFromDevice: read {} bytes from console", r.n);
    std::string chunk(buf.data(), r.n);
    // Named, not a temporary inside the co_await: GCC 12 mishandles temporaries passed by
    // value into an awaited coroutine within a condition.
    MuxData data{chunk, rec->DeviceID};
    const bool queued = co_await upstream_.Push(std::move(data));
    if (!queued) {
      r.eof = true;  // the service stops
      break;
    }
    // Taken after the last co_await of the turn and released at its end: a coroutine may resume on
    // another worker, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lk(rec->mu);
    rec->stats.BytesRecv += r.n;
    const auto now = deps_.now();
    rec->stats.LastRecv = now;
    // Cleanup may have closed the log, or a reconnect opened a new one, while this coroutine was
    // suspended; an old reader must not write into the next connection's log.
    if (rec->connection == conn && rec->logfile >= 0) {
      stamped.clear();
      const auto started = rec->WhenStarted.value_or(now);
      stamper.Stamp(chunk, [&] {
        // Stamps count from the start of the connection: output 1.5 s after WhenStarted is stamped
        // with 1500.
        return std::chrono::duration_cast<std::chrono::milliseconds>(deps_.now() - started).count();
      }, stamped);
      writeAllIgnoringErrors(rec->logfile, stamped);
    }
  }
  if (r.eof) {
    KLOG_V(3, "readFromDevice: EOF");
  } else {
    kit::log::Error("readFromDevice: {}", r.error);
  }
  // Cleanup comes before the report, so whoever waits on the signal finds this connection already
  // released. It also closes the pipe, which ends the writer.
  cleanupConnection(*rec, conn);
  end->Report();
  KLOG_V(2, "readFromDevice: exit");
}

asio::awaitable<void> Ttyplex::copyFromServer(std::shared_ptr<SocketMux> rec,
                                              std::shared_ptr<InputPipe> pipe,
                                              std::shared_ptr<StreamIO> stream,
                                              std::shared_ptr<EndSignal> end) {
  std::uint64_t total = 0;
  for (;;) {
    auto data = co_await pipe->Read();
    if (!data) break;  // the reading end was closed: the normal end
    {
      std::lock_guard lk(rec->mu);
      // Counts bytes before the device takes them, so a failed write is included here but not in
      // total.
      rec->stats.Write(data->size(), deps_.now());
    }
    auto sent = co_await stream->Write(*data);
    if (!sent) {
      kit::log::Error("copyFromServer {}: {}", rec->DeviceID.String(), sent.error());
      break;
    }
    total += *sent;
  }
  KLOG_V(3, "bytes written {}, {} node: {} port: {}", total, String(rec->driver),
         rec->NodeID.String(), rec->VMPort);
  // After a failed write the record still holds this pipe until the reader cleans up; closing the
  // reading end makes further input fail instead of queueing with nobody to take it.
  pipe->CloseRead();
  end->Report();
}

// The coroutine starts only when awaited, so the string behind key must live until then; it is not
// used after the first suspension. Input is counted for a registered console even when it is not
// connected.
asio::awaitable<Error> Ttyplex::writeToConsole(const kit::Uuid& key, std::string bytes) {
  std::shared_ptr<InputPipe> pipe;
  if (auto rec = lookupDevice(key)) {
    std::lock_guard lk(rec->mu);
    rec->stats.BytesRecvWS += bytes.size();
    // Copying the pointer lets the write wait without the record's lock, and keeps the pipe alive
    // if cleanup drops it meanwhile.
    pipe = rec->pipe;
  }
  if (!pipe) co_return Error{"console not connected"};
  co_return co_await pipe->Write(std::move(bytes));
}

void Ttyplex::cleanup(SocketMux& rec) {
  std::lock_guard lk(rec.mu);
  cleanupLocked(rec);
}

void Ttyplex::cleanupConnection(SocketMux& rec, std::uint64_t conn) {
  std::lock_guard lk(rec.mu);
  // If the reader of connection 4 finishes after connection 5 has opened, 4 differs from 5 and the
  // new connection is left alone.
  if (rec.connection != conn) {
    KLOG_V(3, "cleanup {}: cleaned up already. nothing to be done", rec.DeviceID.String());
    return;
  }
  cleanupLocked(rec);
}

// The caller holds rec.mu. Cleanup does not change the connection number, so the reader's own
// later call passes that check and usually stops at the cleanedUp flag.
void Ttyplex::cleanupLocked(SocketMux& rec) {
  const std::string key = rec.DeviceID.String();
  if (rec.cleanedUp) {
    KLOG_V(3, "cleanup {}: cleaned up already. nothing to be done", key);
    return;
  }
  KLOG_V(3, "cleanup {}: start", key);
  if (rec.pipe) {
    KLOG_V(3, "cleanup {}: close pipe reader", key);
    rec.pipe->CloseRead();
    rec.pipe.reset();
  }
  if (rec.logfile >= 0) {
    KLOG_V(3, "cleanup {}: logfile close", key);
    ::close(rec.logfile);  // written only under rec.mu, which we hold
    rec.logfile = -1;
  }
  if (rec.server) {
    KLOG_V(3, "cleanup {}: close server", key);
    // A failed close is only logged, and the record lets go of the stream anyway; keeping it would
    // make each later connect fail as unclean.
    if (Error e = rec.server->Close()) KLOG_V(2, "cleanup {}: close server err {}", key, *e);
    rec.server.reset();
  }
  KLOG_V(3, "cleanup {}: done", key);
  rec.cleanedUp = true;
}

// The shared lock meets connectDeviceConsole's precondition for the whole loop. A node can have
// several consoles, and an error on one does not keep the others from connecting.
void Ttyplex::connectDeviceConsoleByDomainName(const kit::Uuid& node) {
  if (disconnecting_) return;
  std::shared_lock lk(mu);
  for (auto& [key, rec] : devices_) {
    if (rec->NodeID != node || !isSerial(rec->driver)) continue;
    if (Error e = connectDeviceConsole(*rec)) kit::log::Error("{}", *e);
  }
}

void Ttyplex::disconnectDeviceConsoleByDomainName(const kit::Uuid& node) {
  std::shared_lock lk(mu);
  for (auto& [key, rec] : devices_) {
    if (rec->NodeID == node && isSerial(rec->driver)) cleanup(*rec);
  }
}

void Ttyplex::reconnectDeviceConsoles(std::string_view uri) {
  if (disconnecting_) return;
  std::shared_lock lk(mu);
  for (auto& [key, rec] : devices_) {
    // Tested again for each record, since opening a console can take a while and the stop may
    // begin in the middle of the loop.
    if (disconnecting_) break;
    if (!isSerial(rec->driver) || driverURI(rec->driver) != uri) continue;
    if (Error e = connectDeviceConsole(*rec)) kit::log::Error("{}", *e);
  }
}

void Ttyplex::disconnectDeviceConsoles(std::string_view uri) {
  // Nothing is done once the flag is set; the destructor cleans up the serial consoles itself.
  if (disconnecting_) return;
  std::shared_lock lk(mu);
  for (auto& [key, rec] : devices_) {
    if (!isSerial(rec->driver) || driverURI(rec->driver) != uri || rec->cleanedUp) continue;
    KLOG_V(3, "disconnectDeviceConsoles: {}", key.String());
    cleanup(*rec);
  }
  KLOG_V(3, "disconnectDeviceConsoles: done");
}

// Erasing comes first: from then on connectDeviceConsole refuses the record, so the cleanup cannot
// be undone by a reconnect. Pumps still running hold their own references.
void Ttyplex::removeDevice(const kit::Uuid& key) {
  KLOG_V(3, "removeDevice {}", key.String());
  std::shared_ptr<SocketMux> rec;
  {
    std::unique_lock lk(mu);
    auto it = devices_.find(key);
    if (it == devices_.end()) {
      KLOG_V(2, "removeDevice: key not found, likely already removed");
      return;
    }
    rec = std::move(it->second);
    devices_.erase(it);
  }
  // Runs after the registry lock is released, so closing the stream does not hold up other
  // consoles.
  cleanup(*rec);
  KLOG_V(2, "Cleanup Done deleting {}", key.String());
}

// Works from the key alone and does not consult the registry, so the console need not be
// registered.
void Ttyplex::wipeDevice(const kit::Uuid& key) { wipeConsoleLog(config.MuxServer.LogDir, key); }

// VNC records are left to vncGetAllKeys, so the two lists together cover the registry. The order
// is that of an unordered map and must not be relied on.
ConsoleSummaries Ttyplex::consoleGetAllKeys() const {
  KLOG_V(2, "consoleGetAllKeys");
  std::shared_lock lk(mu);
  ConsoleSummaries out;
  for (const auto& [key, rec] : devices_) {
    if (rec->driver == MuxDriver::kVNC) continue;
    out.push_back({key.String(), rec->NodeID.String(), String(rec->driver), rec->VMPort});
  }
  return out;
}

nlohmann::ordered_json Ttyplex::consoleGetDetails() const {
  KLOG_V(2, "consoleGetDetails");
  std::shared_lock lk(mu);
  // Starting from an explicit array makes an empty registry come out as [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& [key, rec] : devices_) {
    if (rec->driver == MuxDriver::kVNC) continue;
    // The pumps update the statistics under this lock; taking it inside the registry lock follows
    // the lock order.
    std::lock_guard rl(rec->mu);
    nlohmann::ordered_json j;
    j["timeStarted"] = Rfc3339(rec->WhenStarted);
    j["statistics"] = rec->stats.toJson();
    j["timesReconnected"] = rec->ReconnectCount;
    j["line"] = rec->VMPort;
    j["nodeId"] = rec->NodeID.String();
    j["consoleKey"] = key.String();
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<VncAlias> Ttyplex::vncGetAllKeys() const {
  KLOG_V(2, "vncGetAllKeys");
  std::shared_lock lk(mu);
  std::vector<VncAlias> out;
  for (const auto& [key, rec] : devices_) {
    if (rec->driver == MuxDriver::kVNC) out.push_back({key.String(), rec->NodeID.String()});
  }
  return out;
}

}  // namespace pkg::ttyplex
