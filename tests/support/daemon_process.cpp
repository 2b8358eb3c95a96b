/*
 * Starts a program as a child of the test, talks to it over loopback and ends it. Start finds
 * ports by binding and releasing them, fills them into the arguments, forks, then polls until the
 * chosen port accepts a connection or the child exits. Reap is the one place that collects the
 * child's status; running, Signal, Wait and Stop go through it and so agree on whether the pid is
 * still theirs. The output files live in tmp_, which the destructor deletes, so they must be read
 * before the object goes.
 */
#include "tests/support/daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tests::support {

namespace {

// Binds the port on the wildcard address of `family`, which fails when any socket of that family
// and type holds it on any address; the socket goes to `fds`, which the caller closes.
bool BindWildcard(int family, int type, std::uint16_t port, std::vector<int>& fds) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  // A host without IPv6 has nothing to collide with there.
  if (fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;
  fds.push_back(fd);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // The caller still holds the IPv4 wildcard socket for this same port; without V6ONLY the IPv6
    // bind would cover IPv4 too and collide with it.
    int v6only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel knows IPv6 but has no such address to bind, so nothing can hold the port there
    // either.
    if (rc != 0 && errno == EADDRNOTAVAIL) rc = 0;
  }
  return rc == 0;
}

// Ports below the kernel's ephemeral range: a port bound and released there cannot be taken by
// another test's outgoing connection or port-0 socket before the program under test binds it.
std::uint16_t FreeRunBelowEphemeral(int type, int n) {
  std::mt19937 rng(std::random_device{}());
  // The upper bound leaves room for the whole run: with n = 3 the highest base is 32697 and the
  // last port probed 32699.
  std::uniform_int_distribution<int> pick(20000, 32700 - n);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = pick(rng);
    std::vector<int> fds;
    bool all = true;
    for (int i = 0; i < n && all; ++i) {
      for (int family : {AF_INET, AF_INET6}) {
        all = all && BindWildcard(family, type, static_cast<std::uint16_t>(base + i), fds);
      }
    }
    // The sockets stay open until the whole run is probed and are closed after failed attempts
    // too, so the next attempt does not meet its own leftovers.
    for (int fd : fds) ::close(fd);
    if (all) return static_cast<std::uint16_t>(base);
  }
  return 0;
}

}  // namespace

std::uint16_t FreePortRun(int n) { return FreeRunBelowEphemeral(SOCK_STREAM, n); }

std::uint16_t FreeLoopbackPort() { return FreeRunBelowEphemeral(SOCK_STREAM, 1); }

std::uint16_t FreeUdpPort() { return FreeRunBelowEphemeral(SOCK_DGRAM, 1); }

bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Each try takes a new socket, as one whose connect failed cannot portably be used to connect
    // again. A timeout of zero returns false without trying.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string RawExchange(std::uint16_t port, std::string_view text, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return "connect failed";
  }
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // For example, 1500 ms is 1500000 us, which gives 1 s and 500000 us. The limit applies to each
  // recv, not to the whole exchange, and a zero value would mean no limit.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  // Ends on the peer's close (0) as well as on a timeout or error (-1); in each case the bytes
  // received so far are returned.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

namespace {
std::string Expand(std::string s, const std::vector<std::uint16_t>& ports, const std::string& tmp) {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // The closing brace is part of the key, so "{port1}" does not match inside "{port10}".
    std::string key = "{port" + std::to_string(i) + "}";
    for (auto p = s.find(key); p != std::string::npos; p = s.find(key)) s.replace(p, key.size(), std::to_string(ports[i]));
  }
  for (auto p = s.find("{tmp}"); p != std::string::npos; p = s.find("{tmp}")) s.replace(p, 5, tmp);
  return s;
}
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// Folds a wait status into one number: exit status 3 gives 3, death by SIGKILL gives -9, and
// INT_MIN stands for neither.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return INT_MIN;
}
}  // namespace

DaemonProcess::StartResult DaemonProcess::Start(DaemonOptions opts) {
  StartResult out;
  std::unique_ptr<DaemonProcess> d(new DaemonProcess());
  char tmpl[] = "/tmp/orvek-daemon-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    out.error = std::string("mkdtemp: ") + std::strerror(errno);
    return out;
  }
  d->tmp_ = tmpl;
  for (int i = 0; i < opts.ports; ++i) {
    std::uint16_t p = 0;
    // Distinct ports: the kernel may hand the same free port out twice in a row.
    do {
      p = FreeLoopbackPort();
    } while (p == 0 || std::find(d->ports_.begin(), d->ports_.end(), p) != d->ports_.end());
    d->ports_.push_back(p);
  }
  std::vector<std::string> argv_s{opts.binary};
  for (auto& a : opts.args) argv_s.push_back(Expand(a, d->ports_, d->tmp_.string()));
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (auto& [k, v] : opts.env) env_s.push_back(k + "=" + Expand(v, d->ports_, d->tmp_.string()));
  // These arrays point into the strings of argv_s and env_s, which must not change from here until
  // the exec. They are built before the fork because the child may not allocate memory.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out_path = (d->tmp_ / "stdout").string(), err_path = (d->tmp_ / "stderr").string();

  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    out.error = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    out.error = std::string("fork: ") + std::strerror(errno);
    return out;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died earlier the child
    // already has another parent, so it leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in_pipe[0], 0);
    if (o >= 0) ::dup2(o, 1);
    if (e >= 0) ::dup2(e, 2);
    ::setpgid(0, 0);
    // The signal mask survives exec; a signal blocked in the forking thread would otherwise stay
    // blocked in the daemon, and Stop's SIGTERM might not reach it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  if (!opts.stdin_text.empty()) {
    // Best effort: a child that never reads gets what fits in the pipe.
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    [[maybe_unused]] auto n = ::write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
  }
  ::close(in_pipe[1]);
  // Set only once a child exists: on the earlier error returns pid_ is still -1, and the
  // destructor just removes the directory.
  d->pid_ = pid;

  // With the defaults, wait_port 0 and no ports, the index is out of range and Start returns
  // without waiting.
  if (opts.wait_port >= 0 && opts.wait_port < opts.ports) {
    auto end = std::chrono::steady_clock::now() + opts.start_timeout;
    bool up = false;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      // Checked before each 50 ms probe, so a daemon that dies early ends the wait at once. A
      // failed exec shows up here as status 127.
      if (d->Reap(false, st)) {
        out.error = "daemon exited with status " + std::to_string(Decode(st)) + " before listening: " +
                    d->stderr_text();
        return out;
      }
      if (WaitForPort(d->ports_[static_cast<std::size_t>(opts.wait_port)], std::chrono::milliseconds(50))) {
        up = true;
        break;
      }
    }
    if (!up) {
      // The child's stderr is copied into the error now, because returning destroys d and its
      // directory with it.
      out.error = "daemon did not listen on port " + std::to_string(d->ports_[static_cast<std::size_t>(opts.wait_port)]) +
                  " in time: " + d->stderr_text();
      d->Stop(SIGKILL, std::chrono::seconds(2));
      return out;
    }
  }
  out.process = std::move(d);
  return out;
}

// The kernel hands out an exit status once and may then reuse the pid, so the first successful
// waitpid is cached and later calls answer from the cache. Returns false while the child runs.
// pid_ must be positive, as waitpid(-1) would collect some other child of the test.
bool DaemonProcess::Reap(bool block, int& status) {
  if (exited_) {
    status = status_;
    return true;
  }
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = st;
    status = st;
    return true;
  }
  return false;
}

bool DaemonProcess::running() {
  int st;
  return pid_ > 0 && !Reap(false, st);
}

void DaemonProcess::Signal(int sig) {
  // A child that exited but was not reaped keeps its pid, so after running() says yes the signal
  // cannot hit an unrelated process.
  if (running()) ::kill(pid_, sig);
}

int DaemonProcess::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  // Reap comes before the deadline check, so even a zero timeout notices a child that has already
  // exited.
  while (!Reap(false, st)) {
    if (std::chrono::steady_clock::now() >= end) return INT_MIN;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Decode(st);
}

int DaemonProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return INT_MIN;
  int st = 0;
  if (!Reap(false, st)) {
    ::kill(pid_, sig);
    int r = Wait(grace);
    // Past the grace, SIGKILL goes to the process group the child made for itself, which reaches
    // its descendants, and to the pid as well in case that group does not exist. SIGKILL cannot be
    // ignored, so the blocking Reap that follows ends.
    if (r != INT_MIN) return r;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Reap(true, st);
  }
  return Decode(status_);
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !exited_) Stop(SIGTERM, std::chrono::seconds(5));
  // The child is stopped first, since its output files are in this directory. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
}

std::string DaemonProcess::stdout_text() const { return ReadFile(tmp_ / "stdout"); }
std::string DaemonProcess::stderr_text() const { return ReadFile(tmp_ / "stderr"); }

}  // namespace tests::support
