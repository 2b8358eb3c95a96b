/*
 * Simulates a libvirt client in memory: connection, domain and stream objects are thin handles
 * over records held in one shared Impl, whose single mutex guards those records. Console bytes
 * pass straight between a stream handle and the master descriptor of its domain, while the test
 * holds the other end. The test controls change records or queue tasks, and where a waiting loop
 * must notice they write to an eventfd that ends its poll. RunEventIteration picks the ready
 * streams under the lock, then polls, and runs queued tasks and stream callbacks with the lock
 * released. A domain must be defined before it is started or looked up, and callbacks arrive only
 * while some thread keeps calling RunEventIteration.
 */
#include "pkg/ttyplex/testing/fake_libvirt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

namespace pkg::ttyplex::testing {

namespace {

// State of one console stream, shared by its FakeStream handle, the list in Impl and the domain's
// own list. The record outlives Free, so its masks, device and flags can still be read afterwards.
struct StreamRec {
  std::string domain;
  // Copied from the domain at open and not owned here. After a restart the domain has new
  // descriptors, while this stream keeps the old number, which stays open in oldFds.
  int master = -1;
  int connId = 0;
  std::string device;
  unsigned flags = 0;
  bool freed = false;
  bool ended = false;
  // Set when the end or the loss is reported, so a reader that stays registered is not called
  // again for it on each turn of the loop.
  bool endNotified = false;
  bool lost = false;
  bool sendBlocked = false;
  // Error text for a single Recv, which clears it; empty means no failure is planted.
  std::string failNext;
  bool cbAdded = false;
  int mask = 0;
  // Shared so that the loop can copy the pointer under the lock and call through it after release,
  // even if the callback removes itself while it runs.
  std::shared_ptr<LibvirtStream::EventFn> cb;
  std::vector<int> masks;
};

// State of one opened connection. Records stay in Impl::conns after a close or a loss, so code
// that walks the list has to test live().
struct ConnRec {
  int id = 0;
  std::string uri;
  bool clientClosed = false;
  bool lost = false;
  // The two endings are kept apart because a lost connection can still be closed by the client,
  // and that Close succeeds and is counted.
  bool live() const { return !clientClosed && !lost; }
  std::shared_ptr<LibvirtConn::CloseFn> closeCb;
  std::shared_ptr<LibvirtConn::DomainEventFn> domainCb;
};

struct DomainRec {
  std::string uri;
  bool active = false;
  int master = -1;
  int slave = -1;
  bool graphics = false;
  int screen = -1;  // the screen server's side of the latest graphics descriptor
  unsigned graphicsFlags = 0;
  // Freed streams are not taken out, so back() is the latest console open and OpenStreams has to
  // skip the freed ones.
  std::vector<std::shared_ptr<StreamRec>> streams;
};

}  // namespace

struct FakeLibvirt::Impl {
  std::mutex mu;
  int wakeFd = -1;
  bool socketConsoles = false;
  int nextConnId = 1;
  std::map<std::string, DomainRec> domains;
  std::vector<std::shared_ptr<ConnRec>> conns;
  std::vector<std::shared_ptr<StreamRec>> streams;  // not freed
  std::deque<std::function<void()>> tasks;
  // openFailures holds the failures still to come, negative for endless ones. opens counts
  // successful opens only, closes the first Close of each connection.
  std::map<std::string, int> openFailures, opens, closes;
  std::vector<int> oldFds;  // ptys of earlier runs: a stream may still poll them

  // Raises the eventfd counter, which makes the poll in RunEventIteration return. It takes no lock
  // itself, so it works with mu held or not.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  // The caller holds mu. An unknown name throws instead of giving an Error; LookupByName searches
  // the map itself because there a missing domain is an ordinary result.
  DomainRec& domain(const std::string& name) {
    auto it = domains.find(name);
    if (it == domains.end()) throw std::logic_error("fake libvirt: no domain " + name);
    return it->second;
  }
  // Under mu: delivers the event on the loop thread to every live connection of the domain's URI.
  void queueDomainEvent(const std::string& name, int event) {
    const std::string uri = domain(name).uri;
    for (auto& c : conns) {
      if (c->uri != uri) continue;
      std::weak_ptr<ConnRec> weak = c;
      // The connection is tested again when the task runs: one closed or lost since the event was
      // queued gets nothing, and one that registered its callback in between does get it.
      tasks.push_back([this, weak, name, event] {
        std::shared_ptr<LibvirtConn::DomainEventFn> cb;
        {
          std::lock_guard lk(mu);
          auto conn = weak.lock();
          if (!conn || !conn->live() || !conn->domainCb) return;
          // Copied out because mu is not recursive: a callback that calls back into the fake would
          // deadlock if it ran inside this block.
          cb = conn->domainCb;
        }
        (*cb)(name, event);
      });
    }
    wake();
  }
};

namespace {

// Handle owned by the client. It shares ownership of Impl, so Free still finds its mutex and lists
// after the FakeLibvirt object has gone.
class FakeStream : public LibvirtStream {
 public:
  FakeStream(std::shared_ptr<FakeLibvirt::Impl> impl, std::shared_ptr<StreamRec> s)
      : impl_(std::move(impl)), s_(std::move(s)) {}
  ~FakeStream() override { (void)Free(); }

  Io Recv(std::span<char> buf) override {
    std::lock_guard lk(impl_->mu);
    if (s_->freed) return {Io::kFailed, "stream freed"};
    // Tested before lost and ended, so a planted failure is reported even on a stream that is
    // already over. The next Recv goes on to the tests below.
    if (!s_->failNext.empty()) {
      Io r{Io::kFailed, s_->failNext};
      s_->failNext.clear();
      return r;
    }
    if (s_->lost) return {Io::kFailed, "internal error: client socket is closed"};
    // Decided by the flag without a read, so bytes still waiting in the terminal are not delivered
    // after a stop or a forced takeover.
    if (s_->ended) return {0, ""};
    // The master is non-blocking, so reading with mu held does not stall other callers.
    const ssize_t n = ::read(s_->master, buf.data(), buf.size());
    if (n > 0) return {n, ""};
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {Io::kWouldBlock, ""};
    // A socket pair gets here with 0, a Linux pseudo-terminal with EIO once its last slave
    // descriptor is closed; both become end of file.
    return {0, ""};  // the guest side hung up
  }

  Io Send(std::span<const char> data) override {
    std::lock_guard lk(impl_->mu);
    // An ended stream is an error for Send, whereas Recv reports it as end of file.
    if (s_->freed || s_->lost || s_->ended) return {Io::kFailed, "stream is not open"};
    if (s_->sendBlocked) return {Io::kWouldBlock, ""};
    const ssize_t n = ::write(s_->master, data.data(), data.size());
    // A short write is passed on as it is: if 4 of 10 bytes fit, the result is 4.
    if (n >= 0) return {n, ""};
    if (errno == EAGAIN || errno == EINTR) return {Io::kWouldBlock, ""};
    return {Io::kFailed, std::strerror(errno)};
  }

  // Holds one callback at a time; a second add is refused until the first is removed. The wake
  // makes a loop already waiting in poll start a new turn with this stream in its set.
  Error EventAddCallback(int events, EventFn fn) override {
    std::lock_guard lk(impl_->mu);
    if (s_->cbAdded) return Error{"callback already registered"};
    s_->cbAdded = true;
    s_->mask = events;
    s_->cb = std::make_shared<EventFn>(std::move(fn));
    s_->masks.push_back(events);
    impl_->wake();
    return Error{};
  }
  // A mask of 0 keeps the registration but leaves the stream out of the loop's set until a later
  // update.
  Error EventUpdateCallback(int events) override {
    std::lock_guard lk(impl_->mu);
    if (!s_->cbAdded) return Error{"no stream callback registered"};
    s_->mask = events;
    s_->masks.push_back(events);
    impl_->wake();
    return Error{};
  }
  // A stream already found ready in the current turn is covered too, since the loop tests cbAdded
  // again before it calls. A call already under way runs to its end on the loop's own reference.
  Error EventRemoveCallback() override {
    std::lock_guard lk(impl_->mu);
    if (!s_->cbAdded) return Error{"no stream callback registered"};
    s_->cbAdded = false;
    s_->cb.reset();
    impl_->wake();
    return Error{};
  }
  // Leaves the stream as it is; Free is what takes it out of the live list.
  Error Finish() override { return Error{}; }
  Error Free() override {
    std::lock_guard lk(impl_->mu);
    if (s_->freed) return Error{};
    s_->freed = true;
    s_->cbAdded = false;
    s_->cb.reset();
    // From here the loop no longer polls the stream and Close no longer counts it. The domain's
    // list keeps the record for MaskHistory and LastConsoleOpen.
    std::erase(impl_->streams, s_);
    return Error{};
  }

 private:
  std::shared_ptr<FakeLibvirt::Impl> impl_;
  std::shared_ptr<StreamRec> s_;
};

// Holds the domain's name and looks the record up on each call, so a handle stays usable while the
// domain stops and starts.
class FakeDomain : public LibvirtDomain {
 public:
  FakeDomain(std::shared_ptr<FakeLibvirt::Impl> impl, std::shared_ptr<ConnRec> conn,
             std::string name)
      : impl_(std::move(impl)), conn_(std::move(conn)), name_(std::move(name)) {}

  Result<bool> IsActive() override {
    std::lock_guard lk(impl_->mu);
    return impl_->domain(name_).active;
  }
  Result<std::unique_ptr<LibvirtStream>> OpenConsole(const std::string& device,
                                                     unsigned flags) override {
    using R = Result<std::unique_ptr<LibvirtStream>>;
    std::lock_guard lk(impl_->mu);
    if (!conn_->live()) return R::Fail("internal error: client socket is closed");
    DomainRec& d = impl_->domain(name_);
    if (!d.active) return R::Fail("operation failed: domain is not running");
    // At most one session of a domain is live. Without kConsoleForce a live one makes the open
    // fail; with it the old one is marked ended, its reader sees end of file, and the new stream
    // takes over the same master.
    for (auto& old : d.streams) {
      // A session of a lost connection died with the daemon's side of it, whether or not the
      // client has freed its stream object yet (that happens later, on the client's loop).
      if (old->freed || old->ended || old->lost) continue;
      if (!(flags & kConsoleForce)) {
        return R::Fail("operation failed: Active console session exists for this domain");
      }
      old->ended = true;
    }
    auto s = std::make_shared<StreamRec>();
    s->domain = name_;
    s->master = d.master;
    s->connId = conn_->id;
    s->device = device;
    s->flags = flags;
    d.streams.push_back(s);
    impl_->streams.push_back(s);
    return std::unique_ptr<LibvirtStream>(new FakeStream(impl_, s));
  }
  Result<int> OpenGraphicsFD(unsigned idx, unsigned flags) override {
    std::lock_guard lk(impl_->mu);
    if (!conn_->live()) return Result<int>::Fail("internal error: client socket is closed");
    DomainRec& d = impl_->domain(name_);
    if (!d.active) return Result<int>::Fail("operation failed: domain is not running");
    if (!d.graphics || idx != 0) return Result<int>::Fail("unsupported configuration: no graphics device");
    // On success sv[0] passes to the caller, who must close it, and sv[1] stays here as the screen
    // server's side.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Result<int>::Fail(std::strerror(errno));
    }
    // Parked instead of closed: closing it would hang up the client of the earlier graphics open.
    if (d.screen >= 0) impl_->oldFds.push_back(d.screen);
    d.screen = sv[1];
    d.graphicsFlags = flags;
    return sv[0];
  }

 private:
  std::shared_ptr<FakeLibvirt::Impl> impl_;
  std::shared_ptr<ConnRec> conn_;
  std::string name_;
};

// Handle for one opened connection. Destroying it does not close the connection, so Closes counts
// explicit calls only.
class FakeConn : public LibvirtConn {
 public:
  FakeConn(std::shared_ptr<FakeLibvirt::Impl> impl, std::shared_ptr<ConnRec> c)
      : impl_(std::move(impl)), c_(std::move(c)) {}

  Error SetKeepAlive(int, unsigned) override { return Error{}; }
  Error RegisterCloseCallback(CloseFn fn) override {
    std::lock_guard lk(impl_->mu);
    if (!c_->live()) return Error{"internal error: client socket is closed"};
    c_->closeCb = std::make_shared<CloseFn>(std::move(fn));
    return Error{};
  }
  // Works on a lost or closed connection too. A loss notice already queued holds its own reference
  // to the callback and still runs.
  Error UnregisterCloseCallback() override {
    std::lock_guard lk(impl_->mu);
    if (!c_->closeCb) return Error{"no close callback registered"};
    c_->closeCb.reset();
    return Error{};
  }
  Error RegisterDomainLifecycle(DomainEventFn fn) override {
    std::lock_guard lk(impl_->mu);
    if (!c_->live()) return Error{"internal error: client socket is closed"};
    c_->domainCb = std::make_shared<DomainEventFn>(std::move(fn));
    return Error{};
  }
  Result<std::string> GetURI() override { return c_->uri; }
  Result<std::unique_ptr<LibvirtDomain>> LookupByName(const std::string& name) override {
    using R = Result<std::unique_ptr<LibvirtDomain>>;
    std::lock_guard lk(impl_->mu);
    if (!c_->live()) return R::Fail("internal error: client socket is closed");
    auto it = impl_->domains.find(name);
    // Names are unique across the whole fake, so a domain that belongs to another URI is reported
    // as not found here.
    if (it == impl_->domains.end() || it->second.uri != c_->uri) {
      return R::Fail(fmt::format("Domain not found: no domain with matching name '{}'", name));
    }
    return std::unique_ptr<LibvirtDomain>(new FakeDomain(impl_, c_, name));
  }
  // Returns how many of this connection's streams are not yet freed: 2 with two consoles open, 0
  // when none is left. Later events and losses pass a closed connection by, because it is no
  // longer live.
  Result<int> Close() override {
    std::lock_guard lk(impl_->mu);
    if (c_->clientClosed) return Result<int>::Fail("invalid connection pointer");
    c_->clientClosed = true;
    c_->domainCb.reset();
    impl_->closes[c_->uri]++;
    int refs = 0;
    for (auto& s : impl_->streams) refs += s->connId == c_->id ? 1 : 0;
    return refs;
  }

 private:
  std::shared_ptr<FakeLibvirt::Impl> impl_;
  std::shared_ptr<ConnRec> c_;
};

}  // namespace

FakeLibvirt::FakeLibvirt(bool socketConsoles) : impl_(std::make_shared<Impl>()) {
  impl_->socketConsoles = socketConsoles;
  // Non-blocking, so the read in RunEventIteration returns at once when poll ended without a wake.
  impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wakeFd < 0) throw std::runtime_error("eventfd failed");
}

// The event loop must have stopped by now, since it polls these descriptors. What GuestFd and
// ScreenFd handed out was lent, and is closed here with the descriptors of earlier runs.
FakeLibvirt::~FakeLibvirt() {
  std::lock_guard lk(impl_->mu);
  for (auto& [name, d] : impl_->domains) {
    if (d.master >= 0) impl_->oldFds.push_back(d.master);
    if (d.slave >= 0) impl_->oldFds.push_back(d.slave);
    if (d.screen >= 0) impl_->oldFds.push_back(d.screen);
  }
  for (int fd : impl_->oldFds) ::close(fd);
  ::close(impl_->wakeFd);
}

Error FakeLibvirt::EventRegisterDefaultImpl() { return Error{}; }

// One turn of the loop. It waits at most a second, runs tasks before stream callbacks, and returns
// an error only when poll itself fails.
Error FakeLibvirt::RunEventIteration() {
  // Entry 0 is the wake descriptor, so pfds[i] belongs to polled[i - 1] in the loop after the
  // poll.
  std::vector<pollfd> pfds{{impl_->wakeFd, POLLIN, 0}};
  std::vector<std::shared_ptr<StreamRec>> polled;
  std::vector<std::pair<std::shared_ptr<StreamRec>, int>> ready;
  bool busy;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& s : impl_->streams) {
      if (!s->cbAdded || s->mask == 0) continue;
      const bool readable = (s->mask & kStreamReadable) != 0;
      // poll cannot see a planted error, so the stream is declared ready here, on each turn until
      // a Recv clears failNext.
      if (readable && !s->failNext.empty()) {
        ready.emplace_back(s, kStreamReadable);
        continue;
      }
      // An end or a loss is a flag that poll cannot see either. It is announced once; otherwise a
      // reader that stays registered would keep the loop from ever waiting.
      if (readable && (s->ended || s->lost)) {
        if (!s->endNotified) ready.emplace_back(s, kStreamReadable);
        s->endNotified = true;
        continue;
      }
      short ev = 0;
      if (readable) ev |= POLLIN;
      // The terminal usually has room, so asking for POLLOUT on a blocked stream would make poll
      // return at once, turn after turn.
      if ((s->mask & kStreamWritable) && !s->sendBlocked) ev |= POLLOUT;
      // Left out altogether, because poll reports a hangup even for an entry that asks for
      // nothing.
      if (ev == 0) continue;
      pfds.push_back({s->master, ev, 0});
      polled.push_back(s);
    }
    busy = !ready.empty() || !impl_->tasks.empty();
  }
  // With work already in hand poll only collects what is ready now. A signal during the wait is no
  // error, and the turn goes on to its tasks.
  if (::poll(pfds.data(), pfds.size(), busy ? 0 : 1000) < 0 && errno != EINTR) {
    return Error{std::strerror(errno)};
  }
  // One read sets the counter back to 0 however many wakes were written, so three wakes cost one
  // turn.
  std::uint64_t drained;
  (void)!::read(impl_->wakeFd, &drained, sizeof drained);
  for (std::size_t i = 1; i < pfds.size(); ++i) {
    int ev = 0;
    if (pfds[i].revents & POLLIN) ev |= kStreamReadable;
    if (pfds[i].revents & POLLOUT) ev |= kStreamWritable;
    // poll reports these two unasked, so a hangup can reach a callback whose mask asks only for
    // reading, alone or together with kStreamReadable.
    if (pfds[i].revents & (POLLHUP | POLLERR)) ev |= kStreamHangup;
    if (ev) ready.emplace_back(polled[i - 1], ev);
  }
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lk(impl_->mu);
    // A task queued by one of these tasks lands in the emptied queue and waits for the next turn,
    // so a task that queues itself again cannot hold the loop here.
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) t();
  for (auto& [s, ev] : ready) {
    std::shared_ptr<LibvirtStream::EventFn> cb;
    {
      std::lock_guard lk(impl_->mu);
      // Tested again because a task or an earlier callback of this turn may have removed the
      // callback or freed the stream.
      if (!s->cbAdded || s->freed) continue;
      cb = s->cb;
    }
    (*cb)(ev);
  }
  return Error{};
}

void FakeLibvirt::WakeEventLoop() { impl_->wake(); }

void FakeLibvirt::RunOnLoop(std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->tasks.push_back(std::move(fn));
  impl_->wake();
}

Result<std::shared_ptr<LibvirtConn>> FakeLibvirt::Open(const std::string& uri) {
  std::lock_guard lk(impl_->mu);
  int& fails = impl_->openFailures[uri];
  // A count of 2 fails two opens on its way down to 0 and lets the third through. A negative count
  // is left alone, so it never runs out.
  if (fails != 0) {
    if (fails > 0) --fails;
    return Result<std::shared_ptr<LibvirtConn>>::Fail(
        fmt::format("Failed to connect socket to '{}': Connection refused", uri));
  }
  auto c = std::make_shared<ConnRec>();
  c->id = impl_->nextConnId++;
  c->uri = uri;
  impl_->conns.push_back(c);
  impl_->opens[uri]++;
  return std::shared_ptr<LibvirtConn>(std::make_shared<FakeConn>(impl_, c));
}

// Defining a known name again only changes its URI; its console and its active state stay.
void FakeLibvirt::DefineDomain(const std::string& uri, const std::string& name) {
  std::lock_guard lk(impl_->mu);
  impl_->domains[name].uri = uri;
}

void FakeLibvirt::StartDomain(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  DomainRec& d = impl_->domain(name);
  // If the old pair were closed, the kernel could give the same numbers to the new one, and a
  // stream of the earlier run would read the new console.
  if (d.master >= 0) impl_->oldFds.push_back(d.master);
  if (d.slave >= 0) impl_->oldFds.push_back(d.slave);
  int master = -1, slave = -1;
  if (impl_->socketConsoles) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    master = sv[0];
    slave = sv[1];
  } else {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    // Without raw mode the terminal would echo the client's input back to it and rewrite line
    // ends, so bytes would not arrive as they were sent.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  d.master = master;
  d.slave = slave;
  d.active = true;
  impl_->queueDomainEvent(name, kDomainEventStarted);
}

// The descriptors stay open until the next start replaces them or the fake is destroyed. Readers
// learn of the end from the flag, and queueDomainEvent wakes the loop for them.
void FakeLibvirt::StopDomain(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  DomainRec& d = impl_->domain(name);
  d.active = false;
  for (auto& s : d.streams) s->ended = true;
  impl_->queueDomainEvent(name, kDomainEventStopped);
}

// Sends the event alone: the domain's active flag and its streams do not change.
void FakeLibvirt::EmitDomainEvent(const std::string& name, int event) {
  std::lock_guard lk(impl_->mu);
  impl_->queueDomainEvent(name, event);
}

void FakeLibvirt::SetGraphics(const std::string& name, bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->domain(name).graphics = on;
}

int FakeLibvirt::ScreenFd(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  return impl_->domain(name).screen;
}

// shutdown gives the client its end of file while the descriptor stays open, so ScreenFd still
// returns a valid number and the destructor closes it once.
void FakeLibvirt::CloseScreen(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  DomainRec& d = impl_->domain(name);
  if (d.screen >= 0) ::shutdown(d.screen, SHUT_RDWR);
}

unsigned FakeLibvirt::GraphicsFlags(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  return impl_->domain(name).graphicsFlags;
}

// Left in blocking mode, so a test's read waits for bytes. It is -1 before the first start, and
// after a stop it is still the last run's descriptor.
int FakeLibvirt::GuestFd(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  return impl_->domain(name).slave;
}

// Marks the connection and its streams at once but leaves the close callback to the loop. A
// connection already closed or lost is passed over, so a second call does not repeat its notice.
void FakeLibvirt::LoseConnection(const std::string& uri, int reason) {
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->conns) {
    if (c->uri != uri || !c->live()) continue;
    c->lost = true;
    for (auto& s : impl_->streams) {
      if (s->connId == c->id) s->lost = true;
    }
    auto cb = c->closeCb;
    if (cb) impl_->tasks.push_back([cb, reason] { (*cb)(reason); });
  }
  impl_->wake();
}

void FakeLibvirt::SetOpenFailures(const std::string& uri, int n) {
  std::lock_guard lk(impl_->mu);
  impl_->openFailures[uri] = n;
}

int FakeLibvirt::Opens(const std::string& uri) {
  std::lock_guard lk(impl_->mu);
  return impl_->opens[uri];
}

int FakeLibvirt::Closes(const std::string& uri) {
  std::lock_guard lk(impl_->mu);
  return impl_->closes[uri];
}

bool FakeLibvirt::HasDomainCallback(const std::string& uri) {
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->conns) {
    if (c->uri == uri && c->live() && c->domainCb) return true;
  }
  return false;
}

// Reaches each stream not yet freed, ended ones included, and each then fails one Recv. An empty
// `error` plants nothing.
void FakeLibvirt::FailNextRecv(const std::string& name, const std::string& error) {
  std::lock_guard lk(impl_->mu);
  for (auto& s : impl_->domain(name).streams) {
    if (!s->freed) s->failNext = error;
  }
  impl_->wake();
}

// Touches existing streams only; one opened later starts unblocked. After unblocking, the wake
// lets the loop ask for POLLOUT again.
void FakeLibvirt::BlockSend(const std::string& name, bool blocked) {
  std::lock_guard lk(impl_->mu);
  for (auto& s : impl_->domain(name).streams) s->sendBlocked = blocked;
  impl_->wake();
}

std::vector<int> FakeLibvirt::MaskHistory(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  auto& d = impl_->domain(name);
  return d.streams.empty() ? std::vector<int>{} : d.streams.back()->masks;
}

// A device serial2 opened with flags 3 gives "serial2 3"; a domain without any open gives an empty
// string.
std::string FakeLibvirt::LastConsoleOpen(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  auto& d = impl_->domain(name);
  return d.streams.empty() ? std::string()
                           : fmt::format("{} {}", d.streams.back()->device, d.streams.back()->flags);
}

int FakeLibvirt::OpenStreams(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  for (auto& s : impl_->domain(name).streams) n += s->freed ? 0 : 1;
  return n;
}

}  // namespace pkg::ttyplex::testing
