// How long the fabric's API takes to answer while uds links fail to start: nodes that listen
// but never accept (their backlog full), one link to each, all started at once, and
// GET /api/links asked over and over meanwhile. Prints the latency of those GETs beside the
// latency of the same GETs with no start under way, and what each start answered.
//
//   fabric_uds_start_probe <fabric binary> [links, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A loopback port free for `type` (SOCK_STREAM or SOCK_DGRAM) at the time of asking.
std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One request on its own connection (bounded by 30 s); answers the status (-1 on failure)
// and the body.
int Call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body,
         std::string* out = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // `Connection: close` asks the server to hang up after its answer, so the read loop below can
  // take end of stream as the end of the reply and need not parse a length.
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: probe\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[8192];
  pollfd p{fd, POLLIN, 0};
  // Each wait for more bytes gets up to 30 s; a timeout, an error or end of stream leaves the loop
  // with whatever was collected.
  while (::poll(&p, 1, 30000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Saved first, because close and fprintf may overwrite errno before it is printed.
  const int e = errno;
  ::close(fd);
  // "HTTP/1.1 200" is 12 characters, the shortest reply that holds a full status code. The code
  // starts at offset 9, where atoi below reads it.
  if (reply.size() < 12) {
    std::fprintf(stderr, "no reply to %s %s: %zu bytes, errno %d\n", method.c_str(), path.c_str(), reply.size(), e);
    return -1;
  }
  if (out) *out = reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
  return std::atoi(reply.c_str() + 9);
}

struct Latency {
  double median = 0, max = 0;
  std::size_t count = 0;
};

// Takes its samples by value so that sorting leaves the caller's order alone. An even count yields
// the upper of the two middle values: 50 samples give v[25], the 26th smallest. No samples give
// all zeros.
Latency Summarise(std::vector<double> v) {
  Latency l;
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  l.median = v[v.size() / 2];
  l.max = v.back();
  l.count = v.size();
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <fabric binary> [links]\n", argv[0]);
    return 2;
  }
  const int links = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/fabric_uds_probe_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // Chosen before the fork so that parent and child agree on the port.
  const std::uint16_t api = FreePort(SOCK_STREAM);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string addr = "127.0.0.1:" + std::to_string(api);
    // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 survive the exec while this
    // one closes by itself.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(argv[1], argv[1], "-apiaddress", addr.c_str(), "-nocolor", "-nopcapmux", "-noremotemux", "-nosysctlipv6", "-unixsockgroup", "root",
            static_cast<char*>(nullptr));
    // Reached if the exec fails. _Exit skips exit handlers and stdio flushing, which belong to the
    // parent.
    std::_Exit(127);
  }
  // Up to 500 tries 20 ms apart, so about 10 s plus the time of the calls. While nothing listens
  // yet, the connect is refused and Call answers -1, which counts as not ready.
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = Call(api, "GET", "/api/ready", "") == 204;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Records whether the setup worked; what the individual starts answer is printed but does not
  // change the exit code.
  int status = ready ? 0 : 1;

  // Nodes with a backlog of 0 that one queued connection fills: every connect finds it full.
  std::vector<int> nodes, fillers;
  std::vector<std::string> ids;
  for (int i = 0; ready && i < links; ++i) {
    const std::string path = (dir / ("n" + std::to_string(i) + ".sock")).string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 0);
    // Nonblocking, so that this connection can take the one place in the queue without the probe
    // itself ever waiting on the node. It stays open, and nothing here accepts it.
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    nodes.push_back(l);
    fillers.push_back(c);
    // Left side is the full unix socket, right side a UDP pair on ports that were free when asked
    // for. The link is created here but started later, so that all starts can begin together.
    const std::string doc = R"({"name":"probe)" + std::to_string(i) +
                            R"(","left":{"driver":"uds","config":{"socket_path":")" + path +
                            R"("}},"right":{"driver":"udp","config":{"lport":)" + std::to_string(FreePort(SOCK_DGRAM)) +
                            R"(,"host":"127.0.0.1","rport":)" + std::to_string(FreePort(SOCK_DGRAM)) + "}}}";
    std::string body;
    if (Call(api, "POST", "/api/links", doc, &body) != 201) {
      std::fprintf(stderr, "link not created: %s\n", body.c_str());
      status = 1;
      break;
    }
    const auto at = body.find("\"id\":\"");
    // Skips the 6 characters of `"id":"` and takes the 36 that follow, the length of a UUID in
    // text form.
    ids.push_back(body.substr(at + 6, 36));
  }

  if (status == 0) {
    // The baseline runs first, with the links already created, so both measurements ask for the
    // same list of links.
    std::vector<double> idle;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      Call(api, "GET", "/api/links", "");
      idle.push_back(Ms(Clock::now() - t0));
    }
    std::atomic<int> pending{links};
    // Sized up front so that each thread writes its own element and needs no lock.
    std::vector<double> startMs(static_cast<std::size_t>(links));
    std::vector<int> startStatus(static_cast<std::size_t>(links));
    std::vector<std::thread> starts;
    const auto begun = Clock::now();
    for (int i = 0; i < links; ++i) {
      // `i` is captured by value because the loop changes it while threads run; the rest is by
      // reference and stays alive until the joins.
      starts.emplace_back([&, i] {
        startStatus[static_cast<std::size_t>(i)] = Call(api, "PUT", "/api/links/" + ids[static_cast<std::size_t>(i)] + "/start", "");
        // Measured from the common `begun`, so a start's figure also includes the delay before its
        // thread got going.
        startMs[static_cast<std::size_t>(i)] = Ms(Clock::now() - begun);
        // Comes last, so that the polling loop goes on until every start has its answer.
        --pending;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the starts wait on their nodes by now
    std::vector<double> busy;
    // Requests run back to back, one in flight. The last may finish after the final start. If all
    // starts end within the 50 ms sleep, `busy` stays empty and its summary prints zeros.
    while (pending.load() > 0) {
      const auto t0 = Clock::now();
      Call(api, "GET", "/api/links", "");
      busy.push_back(Ms(Clock::now() - t0));
    }
    // The joins make the threads' results safe to read below.
    for (auto& t : starts) t.join();
    const Latency a = Summarise(idle), b = Summarise(busy);
    std::printf("GET /api/links with no start under way: median %.2f ms, max %.2f ms (%zu requests)\n", a.median,
                a.max, a.count);
    std::printf("GET /api/links while %d uds starts fail:  median %.2f ms, max %.2f ms (%zu requests)\n", links,
                b.median, b.max, b.count);
    for (int i = 0; i < links; ++i) {
      std::printf("  start %d: status %d after %.0f ms\n", i, startStatus[static_cast<std::size_t>(i)],
                  startMs[static_cast<std::size_t>(i)]);
    }
  }
  ::kill(pid, SIGTERM);
  // Waiting for the child before closing the sockets keeps the nodes' queues full for as long as
  // the fabric runs, and its directory is removed after it has gone.
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  for (int fd : fillers) ::close(fd);
  for (int fd : nodes) ::close(fd);
  fs::remove_all(dir);
  return status;
}
