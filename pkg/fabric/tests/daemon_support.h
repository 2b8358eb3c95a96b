#pragma once
// Runs the fabric binary as a child process and talks to its API.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/net/http_client.h"

namespace pkg::fabric::testing {

class ChildDaemon {
 public:
  // Starts the binary with args; standard output and error go to one file. inChild runs in the
  // child before the binary is started (a private mount namespace, for example).
  explicit ChildDaemon(std::vector<std::string> args, std::function<void()> inChild = {}) {
    char tmpl[] = "/tmp/fabric-child-XXXXXX";
    int fd = ::mkstemp(tmpl);
    logPath_ = tmpl;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (inChild) inChild();
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(FABRIC_BINARY));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(FABRIC_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~ChildDaemon() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(logPath_.c_str());
  }
  ChildDaemon(const ChildDaemon&) = delete;
  ChildDaemon& operator=(const ChildDaemon&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The API port, once the daemon has said where it listens.
  int apiPort() {
    if (!waitForLog("webserver listening on ")) return 0;
    std::smatch m;
    std::string text = log();
    static const std::regex kListen("webserver listening on [^ ]*:([0-9]+)");
    return std::regex_search(text, m, kListen) ? std::stoi(m[1].str()) : 0;
  }
  // The exit status, or none when the process is still running after the wait.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        return 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string logPath_;
};

// The standard arguments for a test daemon on loopback (free API port, groups that exist here).
inline std::vector<std::string> DaemonArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-apiaddress", "127.0.0.1:0", "-unixsockgroup", "root", "-nocolor"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct Api {
  int port;
  pkg::net::HttpClient client{pkg::net::ClientOptions{.total_timeout = std::chrono::seconds(10)}};
  pkg::net::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    pkg::net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.send_body = !body.empty();
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto r = client.Do(req);
    return r.response;
  }
  nlohmann::json json(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = call(method, path, body);
    return r.body.empty() ? nlohmann::json() : nlohmann::json::parse(r.body);
  }
};

// UDP sockets of the host bound to the local port, from /proc/net/udp.
inline int SocketsOnPort(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string slot, local;
    ss >> slot >> local;  // local address "0100007F:1F90"
    auto colon = local.find(':');
    if (colon != std::string::npos && local.substr(colon + 1) == want) ++n;
  }
  return n;
}

// UDP sockets the process holds: its socket descriptors whose inode /proc/net/udp lists.
inline int UdpSocketFds(pid_t pid) {
  std::set<std::string> udpInodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string field;
      for (int i = 0; i < 10 && ss >> field; ++i) {
      }
      udpInodes.insert(field);  // the tenth column is the inode
    }
  }
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 4096; ++fd) {
    char target[256];
    std::string path = dir + "/" + std::to_string(fd);
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    std::string t(target, static_cast<size_t>(len));
    if (t.rfind("socket:[", 0) == 0 && udpInodes.count(t.substr(8, t.size() - 9))) ++n;
  }
  return n;
}

}  // namespace pkg::fabric::testing
