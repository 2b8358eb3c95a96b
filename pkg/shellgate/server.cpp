#include "pkg/shellgate/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>

#include "pkg/kit/log.h"
#include "pkg/kit/rate_limit.h"
#include "pkg/shellgate/event_watches.h"
#include "pkg/shellgate/login_pool.h"

namespace shellgate {

namespace log = pkg::kit::log;

namespace {

// Session channels one connection may hold open at once.
constexpr std::size_t kMaxChannelsPerConnection = 10;

std::string ListText(const char* list) {
  std::string s(list);
  std::replace(s.begin(), s.end(), ',', ' ');
  return "[" + s + "]";
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    return fmt::format("{}:{}", std::string_view(host).substr(7), ntohs(a->sin6_port));
  }
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

// The client's address without port ("192.0.2.4", "2001:db8::1"), and the key its logins are
// counted under: the address itself, or for IPv6 its /64, which one client holds whole.
struct SourceOf {
  std::string address;
  std::string share_key;
};
SourceOf PeerSource(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"unknown", "unknown"};
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
    return {host, host};
  }
  in6_addr a = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
  ::inet_ntop(AF_INET6, &a, host, sizeof host);
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::string v4(std::string_view(host).substr(7));
    return {v4, v4};
  }
  std::string address = host;
  std::memset(&a.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &a, host, sizeof host);
  return {address, std::string(host) + "/64"};
}

// The key in the one-line authorized-keys form, without comment.
std::string AuthorizedKeyLine(ssh_key key) {
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  char* b64 = nullptr;
  if (type == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return "";
  }
  std::string line = fmt::format("{} {}", type, b64);
  ssh_string_free_char(b64);
  const auto first = line.find_first_not_of(" \t\r\n");
  const auto last = line.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : line.substr(first, last - first + 1);
}

bool SessionGone(ssh_session s) {
  return !ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

}  // namespace

struct Connection;
class Worker;

// One session channel of a connection and what runs behind it.
struct ChannelState {
  Connection* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::optional<PtyRequest> pty;
  std::unique_ptr<ChannelService> service;
  bool peer_closed = false;
  bool ended = false;  // its service is gone; the channel is freed at the end of the sweep
  std::unique_ptr<EventWatches> watches;  // its descriptors in the worker's loop
};

struct Connection {
  Server::Impl* server = nullptr;
  ssh_session session = nullptr;
  Peer peer;  // user and values set by the login
  SourceOf source;
  bool authenticated = false;
  std::uint64_t login_place = 0;  // its place in the login pool until it has logged in
  int failures = 0;
  // The controller's yes or no per offered key (user and key line), so that a client offering
  // the same key again costs no call.
  std::map<std::string, bool> key_answers;
  ssh_server_callbacks_struct server_cb{};
  std::vector<std::unique_ptr<ChannelState>> channels;
  // Its own event loop on a session worker: the session and its channels' descriptors, and
  // nobody else's (see Worker).
  ssh_event event = nullptr;

  ~Connection() {
    authenticated = false;  // a channel open dispatched while disconnecting is refused
    for (auto& cs : channels) {
      if (cs->ch != nullptr) ssh_remove_channel_callbacks(cs->ch, &cs->cb);
      cs->service.reset();  // a child still running is killed and reaped
    }
    channels.clear();  // their watches leave the event
    if (event != nullptr) {
      if (session != nullptr) ssh_event_remove_session(event, session);
      ssh_event_free(event);
    }
    if (session != nullptr) {
      ssh_disconnect(session);
      ssh_free(session);
    }
  }
};

// One thread serving many logged-in connections.
//
// Each connection has a libssh event of its own, and the worker waits on all of their
// descriptors at once, then lets each event dispatch what is ready. They are not one shared
// event because libssh's own blocking flushes (a channel's close, a full socket) run the
// dispatch of the event the session is in, and mark *that* session failed when the dispatch
// ends on an error, whichever session's descriptor the error was: a neighbour hanging up at
// that moment would take the connection down with it.
class Worker {
 public:
  Worker() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Worker() { thread_.detach(); }  // runs for the life of the process

  // From a login thread: the connection is ours from now on.
  void Adopt(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({.fd = wake_fd_, .events = POLLIN, .revents = 0});
      for (const auto& c : conns_) {
        // What libssh would poll the session for: input always, output while some is queued.
        const short out = (ssh_get_status(c->session) & SSH_WRITE_PENDING) ? POLLOUT : 0;
        fds.push_back({.fd = ssh_get_fd(c->session), .events = static_cast<short>(POLLIN | out), .revents = 0});
        for (const auto& cs : c->channels) {
          if (cs->watches) cs->watches->AppendPolled(fds);
        }
      }
      if (::poll(fds.data(), fds.size(), 1000) > 0 && fds[0].revents != 0) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
      }
      // Each event once, without waiting: the ready descriptors among its own are dispatched.
      for (std::size_t i = 0; i < conns_.size(); ++i) ssh_event_dopoll(conns_[i]->event, 0);
      Sweep();
    }
  }

  // After each turn, outside libssh's dispatch: take new connections, let services move data,
  // bring the watched descriptors in line, free what has ended.
  //
  // Almost every libssh call made here (a service's writes and closes, ssh_channel_free) may
  // flush and so run the connection's dispatch on the spot: a client's channel open then
  // appends to the channel list being walked, a close marks another channel. So the lists are
  // walked by index against their current size (what a callback appends is visited too, what
  // we hold stays where it is), and nothing is erased from them while a libssh call can still
  // run: ended channels and connections are first moved out of the lists, then freed.
  void Sweep() {
    std::vector<std::unique_ptr<Connection>> fresh;
    {
      std::lock_guard lock(mu_);
      fresh.swap(inbox_);
    }
    for (auto& c : fresh) {
      c->event = ssh_event_new();
      if (c->event == nullptr || ssh_event_add_session(c->event, c->session) != SSH_OK) continue;  // dropped
      conns_.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < conns_.size(); ++i) SweepChannels(*conns_[i]);

    std::vector<std::unique_ptr<Connection>> gone;
    for (auto& c : conns_) {
      if (SessionGone(c->session)) gone.push_back(std::move(c));
    }
    std::erase(conns_, nullptr);
    for (auto& c : gone) {
      if (ssh_get_status(c->session) & SSH_CLOSED_ERROR) {
        gone_line("connection {} ended: {}", c->peer.client, ssh_get_error(c->session));
      }
      for (auto& cs : c->channels) Reconcile(*cs, true);
      c.reset();  // disconnects and frees
    }
  }

  void SweepChannels(Connection& c) {
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
      ChannelState& cs = *c.channels[i];  // owned by pointer: stays put while the list grows
      if (cs.ended) continue;
      if (cs.watches) cs.watches->Deliver();
      if (cs.service) cs.service->Poll();
      const bool over = cs.peer_closed || (cs.service && cs.service->Done());
      Reconcile(cs, over);
      if (over) {
        // No callback reaches it from here on; the channel itself is freed below.
        ssh_remove_channel_callbacks(cs.ch, &cs.cb);
        cs.service.reset();
        cs.ended = true;
      }
    }
    std::vector<std::unique_ptr<ChannelState>> ended;
    for (auto& cs : c.channels) {
      if (cs->ended) ended.push_back(std::move(cs));
    }
    if (ended.empty()) return;
    std::erase(c.channels, nullptr);
    for (auto& cs : ended) ssh_channel_free(cs->ch);
  }

  void Reconcile(ChannelState& cs, bool none) {
    std::vector<Watch> want;
    if (!none && cs.service) want = cs.service->Watches();
    if (!cs.watches) {
      if (want.empty()) return;
      cs.watches = std::make_unique<EventWatches>(cs.conn->event, [&cs](int fd, short revents) {
        if (cs.service) cs.service->OnReady(fd, revents);
      });
    }
    cs.watches->Set(want);
  }

  int wake_fd_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> inbox_;  // guarded by mu_
  std::vector<std::unique_ptr<Connection>> conns_;  // this thread only
  log::RateLimitedLine gone_line{log::Severity::kInfo};
  std::thread thread_;
};

struct Server::Impl {
  Impl(ServerOptions o, ControllerAuth& a) : opts(std::move(o)), auth(a), bind(ssh_bind_new()) {}
  ~Impl() {
    for (auto& t : login_threads) t.detach();  // they run for the life of the process
    if (listen_fd >= 0) ::close(listen_fd);
  }

  bool Configure(std::string& error) {
    bool no = false;
    int verbosity = SSH_LOG_NOLOG;
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, kServerVersion) != SSH_OK ||
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchanges) != SSH_OK ||
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HMAC_C_S, kMACs) != SSH_OK ||
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HMAC_S_C, kMACs) != SSH_OK) {
      error = ssh_get_error(bind);
      return false;
    }
    return true;
  }

  void StartThreads() {
    for (int i = 0; i < kSessionWorkers; ++i) workers.push_back(std::make_unique<Worker>());
    for (int i = 0; i < kLoginThreads; ++i) login_threads.emplace_back([this] { LoginLoop(); });
  }

  void LoginLoop() {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock lock(qmu);
        qcv.wait(lock, [&] { return !queue.empty(); });
        c = std::move(queue.front());
        queue.pop_front();
      }
      const std::uint64_t place = c->login_place;
      RunLogin(std::move(c));
      LeaveLogin(place);
    }
  }

  // Takes a place in the login pool for connection `fd` from `share` (see LoginPool); 0 with
  // `why` when refused. A connection whose place is taken away for it is shut down here: its
  // login thread sees the end at its next read, wherever it is.
  std::uint64_t EnterLogin(const std::string& share, int fd, const std::string& client, std::string& why) {
    // The pool holds its own duplicate: the number stays this socket's until the place is left,
    // whenever the connection itself is closed.
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      why = std::strerror(errno);
      return 0;
    }
    LoginPool::Admission a;
    {
      std::lock_guard lock(login_mu);
      a = login_pool.Enter(share, dup);
    }
    if (!a.ok) {
      ::close(dup);
      why = std::move(a.why);
      return 0;
    }
    if (a.evicted_handle >= 0) {
      ::shutdown(a.evicted_handle, SHUT_RDWR);
      ::close(a.evicted_handle);
      evict_line("login pool full: the oldest connection from {} gives way to {}", a.evicted_share, client);
    }
    return a.id;
  }
  void LeaveLogin(std::uint64_t place) {
    if (place == 0) return;
    int handle;
    {
      std::lock_guard lock(login_mu);
      handle = login_pool.Leave(place);
    }
    if (handle >= 0) ::close(handle);
  }

  void RunLogin(std::unique_ptr<Connection> c) {
    const auto deadline = std::chrono::steady_clock::now() + opts.grace;
    const long grace_s = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(opts.grace).count()));
    ssh_options_set(c->session, SSH_OPTIONS_TIMEOUT, &grace_s);
    ssh_callbacks_init(&c->server_cb);
    c->server_cb.userdata = c.get();
    c->server_cb.auth_password_function = &Impl::OnPassword;
    if (opts.pubkey_auth) c->server_cb.auth_pubkey_function = &Impl::OnPubkey;
    c->server_cb.channel_open_request_session_function = &Impl::OnChannelOpen;
    ssh_set_server_callbacks(c->session, &c->server_cb);
    if (ssh_handle_key_exchange(c->session) != SSH_OK) {
      kex_line("key exchange with {} failed: {}", c->peer.client, ssh_get_error(c->session));
      return;
    }
    ssh_set_auth_methods(c->session, SSH_AUTH_METHOD_PASSWORD |
                                         (opts.pubkey_auth ? SSH_AUTH_METHOD_PUBLICKEY : 0));
    ssh_set_blocking(c->session, 0);
    ssh_event ev = ssh_event_new();
    ssh_event_add_session(ev, c->session);
    for (;;) {
      if (c->authenticated || c->failures >= kMaxAuthAttempts || SessionGone(c->session)) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ssh_event_dopoll(ev, static_cast<int>(std::min<long>(left.count(), 1000)));
    }
    ssh_event_remove_session(ev, c->session);
    ssh_event_free(ev);
    if (!c->authenticated) return;  // the connection is closed as it goes
    const unsigned n = next_worker.fetch_add(1) % workers.size();
    workers[n]->Adopt(std::move(c));
  }

  static void Accept(Connection& c, const char* user, SessionValues v) {
    c.peer.user = user;
    c.peer.values = std::move(v);
    c.authenticated = true;
    // Logged in: out of the pool, where it could be taken for an idle newcomer.
    c.server->LeaveLogin(std::exchange(c.login_place, 0));
  }

  static int OnPassword(ssh_session, const char* user, const char* password, void* ud) {
    auto& c = *static_cast<Connection*>(ud);
    if (c.authenticated || c.failures >= kMaxAuthAttempts) return SSH_AUTH_DENIED;
    auto v = c.server->auth.CheckPassword(user, password, c.peer.client);
    if (!v) {
      ++c.failures;
      return SSH_AUTH_DENIED;
    }
    Accept(c, user, std::move(*v));
    return SSH_AUTH_SUCCESS;
  }

  // Called for a probe (no signature: may the client use this key?) and for the signed attempt.
  // A probe gets the controller's yes or no and nothing more: anybody may know a public key.
  // Only the attempt whose signature libssh verified logs the user in and gets a token.
  static int OnPubkey(ssh_session, const char* user, ssh_key key, char state, void* ud) {
    auto& c = *static_cast<Connection*>(ud);
    if (c.authenticated || c.failures >= kMaxAuthAttempts) return SSH_AUTH_DENIED;
    if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) {
      ++c.failures;
      return SSH_AUTH_DENIED;
    }
    const std::string line = AuthorizedKeyLine(key);
    if (line.empty()) return SSH_AUTH_DENIED;
    ControllerAuth& auth = c.server->auth;
    if (state == SSH_PUBLICKEY_STATE_NONE) {
      const std::string cache_key = std::string(user) + "\n" + line;
      auto it = c.key_answers.find(cache_key);
      if (it == c.key_answers.end()) {
        it = c.key_answers.emplace(cache_key, auth.CheckKey(user, line, c.source.address)).first;
      }
      if (!it->second) {
        ++c.failures;
        return SSH_AUTH_DENIED;
      }
      return SSH_AUTH_SUCCESS;  // "this key would do"
    }
    auto v = auth.KeyLogin(user, line, c.source.address);
    if (!v) {
      ++c.failures;
      return SSH_AUTH_DENIED;
    }
    log::Info("User '{}' PASSED SSH authentication, {}", user, c.peer.client);
    Accept(c, user, std::move(*v));
    return SSH_AUTH_SUCCESS;
  }

  static ssh_channel OnChannelOpen(ssh_session s, void* ud) {
    auto& c = *static_cast<Connection*>(ud);
    if (!c.authenticated || c.channels.size() >= kMaxChannelsPerConnection) return nullptr;
    auto cs = std::make_unique<ChannelState>();
    cs->conn = &c;
    cs->ch = ssh_channel_new(s);
    if (cs->ch == nullptr) return nullptr;
    ssh_callbacks_init(&cs->cb);
    cs->cb.userdata = cs.get();
    cs->cb.channel_pty_request_function = &Impl::OnPty;
    cs->cb.channel_pty_window_change_function = &Impl::OnWindowChange;
    cs->cb.channel_shell_request_function = &Impl::OnShell;
    cs->cb.channel_exec_request_function = &Impl::OnExec;
    cs->cb.channel_subsystem_request_function = &Impl::OnSubsystem;
    cs->cb.channel_data_function = &Impl::OnData;
    cs->cb.channel_eof_function = &Impl::OnEof;
    cs->cb.channel_close_function = &Impl::OnClose;
    ssh_set_channel_callbacks(cs->ch, &cs->cb);
    ssh_channel ch = cs->ch;
    c.channels.push_back(std::move(cs));
    return ch;
  }

  static int OnPty(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                   void* ud) {
    auto& cs = *static_cast<ChannelState*>(ud);
    if (cs.service) return -1;
    cs.pty = PtyRequest{.term = term ? term : "", .width = width, .height = height};
    return 0;
  }
  static int OnWindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* ud) {
    auto& cs = *static_cast<ChannelState*>(ud);
    if (cs.service) {
      cs.service->OnResize(width, height);
    } else if (cs.pty) {
      cs.pty->width = width;
      cs.pty->height = height;
    }
    return 0;
  }
  static int Start(ChannelState& cs, const std::optional<std::string>& command) {
    if (cs.service) return -1;
    cs.service = StartSession(cs.conn->server->opts.session, cs.conn->peer, cs.ch, cs.pty, command);
    return 0;
  }
  static int OnShell(ssh_session, ssh_channel, void* ud) {
    return Start(*static_cast<ChannelState*>(ud), std::nullopt);
  }
  static int OnExec(ssh_session, ssh_channel, const char* command, void* ud) {
    return Start(*static_cast<ChannelState*>(ud), std::string(command ? command : ""));
  }
  static int OnSubsystem(ssh_session, ssh_channel ch, const char* name, void* ud) {
    auto& cs = *static_cast<ChannelState*>(ud);
    if (cs.service || name == nullptr) return -1;
    const auto& handlers = cs.conn->server->opts.subsystems;
    auto it = handlers.find(name);
    if (it == handlers.end()) return -1;
    cs.service = it->second(cs.conn->peer, ch);
    return cs.service ? 0 : -1;
  }
  static int OnData(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                    void* ud) {
    auto& cs = *static_cast<ChannelState*>(ud);
    if (is_stderr || !cs.service) return static_cast<int>(len);
    return static_cast<int>(cs.service->OnData(static_cast<const char*>(data), len));
  }
  static void OnEof(ssh_session, ssh_channel, void* ud) {
    auto& cs = *static_cast<ChannelState*>(ud);
    if (cs.service) cs.service->OnEof();
  }
  static void OnClose(ssh_session, ssh_channel, void* ud) {
    auto& cs = *static_cast<ChannelState*>(ud);
    cs.peer_closed = true;
    if (cs.service) cs.service->OnClose();
  }

  bool Listen(std::string& error) {
    const std::string& address = opts.listen;
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
      error = fmt::format("listen tcp {}: missing port in address", address);
      return false;
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 && host.empty()) {
      hints.ai_family = AF_INET;
      rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    }
    if (rc != 0) {
      error = fmt::format("listen tcp {}: {}", address, ::gai_strerror(rc));
      return false;
    }
    int err = 0;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      int one = 1, zero = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (a->ai_family == AF_INET6 && host.empty()) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      }
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
        listen_fd = fd;
        break;
      }
      err = errno;
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (listen_fd < 0) {
      error = fmt::format("listen tcp {}: bind: {}", address, std::strerror(err));
      return false;
    }
    return true;
  }

  std::string Serve() {
    StartThreads();
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          accept_line("accept: {}", std::strerror(e));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        return fmt::format("accept: {}", std::strerror(e));
      }
      std::string client = PeerAddress(fd);
      SourceOf source = PeerSource(fd);
      std::string why;
      const std::uint64_t place = EnterLogin(source.share_key, fd, client, why);
      if (place == 0) {
        ::close(fd);
        over_line("connection from {} closed: {}", client, why);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->server = this;
      c->peer.client = std::move(client);
      c->source = std::move(source);
      c->login_place = place;
      c->session = ssh_new();
      if (c->session == nullptr || ssh_bind_accept_fd(bind, c->session, fd) != SSH_OK) {
        accept_line("accepting {}: {}", c->peer.client,
                    c->session ? ssh_get_error(bind) : "out of memory");
        ::close(fd);  // the session did not take it over
        LeaveLogin(c->login_place);
        continue;
      }
      if (log::V(3)) {
        log::Info("MACs: {}", ListText(kMACs));
        log::Info("Ciphers: {}", ListText(kCiphers));
        log::Info("Kexs: {}", ListText(kKeyExchanges));
      }
      {
        std::lock_guard lock(qmu);
        queue.push_back(std::move(c));
      }
      qcv.notify_one();
    }
  }

  ServerOptions opts;
  ControllerAuth& auth;
  ssh_bind bind;
  int listen_fd = -1;
  std::mutex login_mu;
  LoginPool login_pool{kLoginThreads, opts.logins_per_source};  // guarded by login_mu
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::unique_ptr<Connection>> queue;  // guarded by qmu
  std::vector<std::thread> login_threads;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<unsigned> next_worker{0};
  log::RateLimitedLine over_line{log::Severity::kWarning};
  log::RateLimitedLine evict_line{log::Severity::kWarning};
  log::RateLimitedLine kex_line{log::Severity::kInfo};
  log::RateLimitedLine accept_line{log::Severity::kError};
};

Server::Server(ServerOptions opts, ControllerAuth& auth)
    : impl_(std::make_unique<Impl>(std::move(opts), auth)) {}

Server::~Server() = default;

bool Server::LoadHostKey(const std::string& path) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return false;
  if (ssh_bind_options_set(impl_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    return false;
  }
  return true;
}

bool Server::GenerateHostKey(std::string& error) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_RSA, 2048, &key) != SSH_OK ||
      ssh_bind_options_set(impl_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    if (key != nullptr) ssh_key_free(key);
    error = "can't make an RSA host key";
    return false;
  }
  return true;
}

bool Server::Listen(std::string& error) {
  return impl_->Configure(error) && impl_->Listen(error);
}

std::string Server::Serve() { return impl_->Serve(); }

}  // namespace shellgate
