/*
 * Opens the TCP listeners of started devices, passes accepted clients to a starter callback, and
 * builds the websocket URL for a bridge. ListenerPool::Open does the address work, bind and listen
 * on the caller's thread, then spawns AcceptLoop on the strand that owns the acceptor. The two
 * sides meet in a ProcControl record, whose error text and stop callbacks are guarded by its
 * mutex. Close sets the stop flag before it closes the acceptor on that strand, which is how the
 * loop tells a wanted end from a failure.
 */
#include "pkg/riveduda/listener.h"

#include <cerrno>
#include <cctype>
#include <future>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::riveduda {

namespace asio = boost::asio;
namespace klog = kit::log;
using asio::ip::tcp;

namespace {

bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Just `s` is lowered, so the prefix has to be passed in lower case. The cast matters because
    // tolower is undefined for negative values other than EOF, which bytes above 0x7F give where
    // char is signed.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string HostForAddress(const std::string& a) {
  // The address parser and the resolver want IPv6 without brackets, so "[::1]" becomes "::1". "[]"
  // becomes an empty host, which Open takes as every address.
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') return a.substr(1, a.size() - 2);
  return a;
}

// Parameters are taken by value because the coroutine outlives the Open call that spawns it;
// holding `pc` keeps the acceptor alive during a pending accept.
asio::awaitable<void> AcceptLoop(std::shared_ptr<ProcControl> pc, asio::any_io_executor clients,
                                 BridgeStarter starter, std::string device_path,
                                 std::chrono::milliseconds retry_delay,
                                 std::function<boost::system::error_code()> fault) {
  kit::log::RateLimitedLine transient_line(kit::log::Severity::kError);
  asio::steady_timer pause(pc->ln.get_executor());
  for (;;) {
    boost::system::error_code ec;
    // Accepted clients run on the pool itself, not on the listener's strand: each bridge makes
    // a strand of its own.
    tcp::socket client(clients);
    // An injected error skips the real accept for this round, so a waiting client stays in the
    // queue.
    if (fault) ec = fault();
    if (!ec) std::tie(ec, client) = co_await pc->ln.async_accept(clients, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      if (starter) {
        starter(std::move(client), pc);
      } else {
        boost::system::error_code ignored;
        client.close(ignored);
      }
      continue;
    }
    // Tested before the error is classified: closing the acceptor aborts the pending accept, and
    // that must not be recorded as a failure. A Close during the retry pause ends here too, once
    // the next accept fails on the closed acceptor.
    if (pc->stopping()) co_return;
    if (TransientAcceptError(ec)) {
      transient_line("{}: accept: {} (retrying)", device_path, TransientAcceptError(ec));
      // With descriptors or memory exhausted, accept would fail again at once; the pause keeps the
      // loop from spinning on a pool thread.
      pause.expires_after(retry_delay);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::string e = "accept: " + ec.message();
    pc->SetError(e);
    klog::Error("{}: {}", device_path, e);
    co_return;
  }
}

// The usual texts of the bind failures a user meets, on every platform: Windows words its own
// ("Only one usage of each socket address ...") and the device status should read the same.
std::string BindErrorText(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::address_in_use) return "address already in use";
  if (ec == errc::address_not_available) return "cannot assign requested address";
  if (ec == errc::permission_denied) return "permission denied";
  return ec.message();
}

}  // namespace

// Texts fixed: with the descriptor table full, the usual message lookup is best avoided
// (sanitizer runtimes need a descriptor to check it). Compared as error conditions, so the
// socket layer's own codes (WSAEMFILE and kin on Windows) match as well as errno values.
const char* TransientAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  // Codes of other categories, such as Asio's own end-of-file, count as permanent.
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category())
    return nullptr;
  if (ec == errc::too_many_files_open) return "too many open files";
  if (ec == errc::too_many_files_open_in_system) return "too many open files in system";
  if (ec == errc::no_buffer_space) return "no buffer space available";
  if (ec == errc::not_enough_memory) return "cannot allocate memory";
  if (ec == errc::connection_aborted) return "software caused connection abort";
  return nullptr;
}

std::string getWSPrefix(const std::string& controller) {
  if (StartsWithNoCase(controller, "https://")) return "wss://" + controller.substr(8);
  if (StartsWithNoCase(controller, "http://")) return "ws://" + controller.substr(7);
  return "ws://" + controller;
}

std::string BridgeUrl(const std::string& controller, bool screen, const std::string& key,
                      std::string* error) {
  const std::string base = getWSPrefix(controller);
  const auto sep = base.find("://");
  std::string rest = base.substr(sep + 3);
  // The fragment is cut first, since a '?' inside it would otherwise be taken for the start of the
  // query.
  const auto frag = rest.find('#');
  if (frag != std::string::npos) rest.resize(frag);
  std::string query;
  if (const auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  const std::string authority = rest.substr(0, rest.find('/'));
  const bool bad_char = authority.find_first_of(" \t\r\n\\") != std::string::npos;
  // `error` must not be null when the address is bad; on success it is left untouched.
  if (authority.empty() || bad_char) {
    *error = fmt::format("parse \"{}\": invalid controller address", base);
    return {};
  }
  // Any earlier key parameter of the same name is replaced, the others are kept in order.
  const std::string name = screen ? "node_key" : "uuid";
  std::string kept;
  size_t pos = 0;
  // `pos` can equal the size after a trailing '&': for "a=1&" the second part is empty and is
  // skipped, as are doubled separators.
  while (pos <= query.size() && !query.empty()) {
    const auto amp = query.find('&', pos);
    const std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!part.empty() && part.substr(0, part.find('=')) != name) {
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  std::string url = base.substr(0, sep + 3) + authority + "/ws/dispatch/frontend/" +
                    (screen ? "vnc" : "console") + "?";
  if (!kept.empty()) url += kept + "&";
  url += name + "=" + key;
  return url;
}

std::string ProcControl::error() const {
  // Hands out a copy made under the lock, because the accept loop may replace the text from a pool
  // thread.
  std::lock_guard lk(mu_);
  return err_;
}

void ProcControl::SetError(std::string e) {
  std::lock_guard lk(mu_);
  err_ = std::move(e);
}

// The flag is tested under the mutex that Close holds while setting it and taking the map. A
// callback is therefore either in the map Close fires or run here, and cannot fall between the
// two. Ids start at 1, so 0 means nothing was registered.
uint64_t ProcControl::OnStop(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    if (!stop.load()) {
      const uint64_t id = ++next_watcher_;
      on_stop_.emplace(id, std::move(f));
      return id;
    }
  }
  // Run without the lock, so `f` may call DropOnStop, which takes the same non-recursive mutex.
  f();
  return 0;
}

void ProcControl::DropOnStop(uint64_t id) {
  std::lock_guard lk(mu_);
  // Erasing an id that has already fired, or 0, does nothing.
  on_stop_.erase(id);
}

std::size_t ProcControl::stop_watchers() const {
  std::lock_guard lk(mu_);
  return on_stop_.size();
}

void ProcControl::Close() {
  std::map<uint64_t, std::function<void()>> fire;
  {
    std::lock_guard lk(mu_);
    stop.store(true);
    // Swapping the map out lets the callbacks run without the lock and leaves a second Close
    // nothing to fire again.
    fire.swap(on_stop_);
  }
  for (auto& [id, f] : fire) f();
  // The port is free when Close returns, so a restart of the device can bind it again at once
  // (waiting is skipped on the pool's own threads, which would wait on themselves).
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  // Closing on the acceptor's own strand keeps it from running alongside the accept loop; the
  // captured pointer holds the record until then.
  asio::post(ln.get_executor(), [self = shared_from_this(), closed] {
    boost::system::error_code ignored;
    self->ln.close(ignored);
    closed->set_value();
  });
  // The wait is bounded, so Close returns even if no pool thread runs the handler. The handler
  // shares the promise, so setting it late is still valid.
  if (!io_->get_executor().running_in_this_thread()) done.wait_for(std::chrono::seconds(5));
}

// The work guard keeps run() from returning while there is nothing to do, so the threads are still
// there for the first listener.
ListenerPool::ListenerPool(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

ListenerPool::~ListenerPool() {
  work_.reset();
  // Handlers that have not started are abandoned, so the joins wait just for those already
  // running. A pool thread must not destroy the pool, as it would join itself.
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<ProcControl> ListenerPool::Open(const std::string& listen_address, int64_t port,
                                                const std::string& device_path,
                                                BridgeStarter starter) {
  auto pc = std::make_shared<ProcControl>(io_);
  const std::string where = fmt::format("{}:{}", listen_address, port);
  // Failures return the record rather than null, with port 0 and an empty address, as those are
  // filled in after listen has succeeded.
  auto fail = [&](const std::string& e) {
    pc->SetError(e);
    klog::Error("{}: {}", device_path, e);
    return pc;
  };
  // Checked before the casts to uint16_t below, where 65536 would wrap to 0 and bind a port of the
  // system's choice.
  if (port < 0 || port > 65535) return fail(fmt::format("listen tcp {}: invalid port", where));
  const std::string host = HostForAddress(listen_address);
  tcp::endpoint ep;
  bool dual_stack = false;
  boost::system::error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
    dual_stack = true;
  } else {
    // A literal address needs no lookup. Anything that does not parse is taken for a host name,
    // whose lookup blocks the caller and of which the first result is used.
    const auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, static_cast<uint16_t>(port));
    } else {
      tcp::resolver res(io_);
      auto results = res.resolve(host, std::to_string(port), ec);
      if (ec || results.empty())
        return fail(fmt::format("listen tcp {}: lookup {}: {}", where, host,
                                ec ? ec.message() : "no address"));
      ep = results.begin()->endpoint();
    }
  }
  pc->ln.open(ep.protocol(), ec);
  if (ec) return fail(fmt::format("listen tcp {}: socket: {}", where, ec.message()));
  // An empty address serves IPv4 clients too, whatever the system's IPv6-only default.
  if (dual_stack) pc->ln.set_option(asio::ip::v6_only(false), ec);
#if !defined(_WIN32)
  // On Windows this option lets another program take a port in use, so it is POSIX only.
  pc->ln.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  pc->ln.bind(ep, ec);
  if (ec) return fail(fmt::format("listen tcp {}: bind: {}", where, BindErrorText(ec)));
  pc->ln.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen tcp {}: listen: {}", where, ec.message()));
  // Read back from the socket because port 0 lets the system pick one.
  const auto bound = pc->ln.local_endpoint(ec);
  pc->port_ = bound.port();
  pc->address_ = bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                         : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  if (klog::V(2)) klog::Info("listening on address: {}", pc->address_);
  // Spawned last, so the port and address are set before a starter can see the record on another
  // thread. The delay and fault hook are copied, so later changes reach just the listeners opened
  // afterwards.
  asio::co_spawn(pc->ln.get_executor(),
                 AcceptLoop(pc, io_.get_executor(), std::move(starter), device_path, retry_delay_,
                            accept_fault_),
                 asio::detached);
  return pc;
}

}  // namespace pkg::riveduda
