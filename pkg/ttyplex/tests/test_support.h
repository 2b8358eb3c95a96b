#pragma once
// Shared pieces of the ttyplex unit tests: temporary directories, bounded waits, and a service
// wired to the pseudo-terminal libvirt fake with its event loop running.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/kit/log.h"
#include "pkg/ttyplex/testing/fake_libvirt.h"
#include "pkg/ttyplex/ttyplex.h"

namespace pkg::ttyplex::test {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ttyplex-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `pred` until it holds or the time runs out.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Reads from the guest's side until `want` bytes came or the time ran out.
inline std::string readGuest(int fd, std::size_t want, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline void guestWrite(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Captured lines holding the text.
inline int countLines(const kit::log::Capture& cap, std::string_view text) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.text.find(text) != std::string::npos;
  return n;
}

// The logger's verbosity for one scope.
class ScopedVerbosity {
 public:
  explicit ScopedVerbosity(int v) { kit::log::SetVerbosity(v); }
  ~ScopedVerbosity() { kit::log::SetVerbosity(0); }
};

inline const std::string kQemu(kQemuURI);
inline const std::string kLxc(kLxcURI);

// A service on the fake, both connections open, event loop running.
class Service {
 public:
  explicit Service(const std::string& configText = "",
                   std::function<Clock::time_point()> now = nullptr,
                   const std::function<void(TtyplexDeps&)>& tweak = nullptr)
      : fake(std::make_shared<testing::FakeLibvirt>()) {
    writeFile(dir.file("config.yml"), configText);
    TtyplexDeps deps;
    deps.libvirt = fake;
    deps.connectRetry = 20ms;
    deps.linkRetry = 100ms;
    deps.syncRetry = 20ms;
    if (now) deps.now = std::move(now);
    if (tweak) tweak(deps);
    t = Ttyplex::NewTtyplex(dir.file("config.yml"), "", "", std::move(deps));
    loopEnd = t->startLibvirtEventloop();
  }
  ~Service() { t.reset(); }

  void connectBoth() {
    ASSERT_TRUE(t->initLibvirtConn(kQemu));
    ASSERT_TRUE(t->initLibvirtConn(kLxc));
  }

  // Defines and starts a domain named after `node` on `uri`.
  void runDomain(const std::string& uri, const kit::Uuid& node) {
    fake->DefineDomain(uri, node.String());
    fake->StartDomain(node.String());
  }

  // The next chunk of the upstream queue, or none after the limit.
  std::optional<MuxData> popChunk(std::chrono::milliseconds limit = 5s) {
    std::optional<MuxData> d;
    waitUntil([&] { return (d = t->globalUpstream().TryPop()).has_value(); }, limit);
    return d;
  }
  // Chunks for `key` until `want` bytes came.
  std::string collect(const kit::Uuid& key, std::size_t want,
                      std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      if (auto d = popChunk(50ms); d && d->id == key) out += d->message;
    }
    return out;
  }

  Error input(const kit::Uuid& key, const std::string& bytes) {
    auto f = boost::asio::co_spawn(t->io(), t->writeToConsole(key, bytes), boost::asio::use_future);
    if (f.wait_for(5s) != std::future_status::ready) return Error{"input timed out"};
    return f.get();
  }

  bool connected(const SocketMux& rec) {
    std::lock_guard lk(rec.mu);
    return rec.server != nullptr && rec.pipe != nullptr;
  }

  TempDir dir;
  std::shared_ptr<testing::FakeLibvirt> fake;
  std::unique_ptr<Ttyplex> t;
  std::shared_ptr<EndSignal> loopEnd;
};

// How often the record's console was connected again after a loss.
inline int reconnects(const SocketMux& rec) {
  std::lock_guard lk(rec.mu);
  return rec.ReconnectCount;
}

}  // namespace pkg::ttyplex::test
