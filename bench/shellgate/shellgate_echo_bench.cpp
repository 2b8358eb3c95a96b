// Echo latency of one session while another connection uploads a large file with the legacy
// protocol (`scp -O`) into a drop folder on a slow disk, for two builds of the service in one
// run: the one named by SHELLGATE_BEFORE_BIN (the service as it was) and this build's.
//
// The slow disk: an ext4 file system on a loop device whose writes the block layer throttles
// (blkio write_bps_device, SHELLGATE_BENCH_WRITE_MBPS, default 64 MB/s), with the device's own
// dirty-page limit made strict and small (32 MiB), so that buffered writes into it wait for the
// disk as they would on a slow one. The file: SHELLGATE_BENCH_UPLOAD_MIB (default 2048) MiB.
//
// The echo session runs `cat` as its menu program and is probed once every 10 ms (a line out,
// the same line back). Both connections are served by one session worker (the service hands
// logins to its workers in turn; three short logins between them make the upload the echo's
// neighbour), which is where a write that waits for the disk holds everybody else up.
// Reported: the echo latency with nothing else going on (the baseline), and during the upload
// its median, 99th percentile and maximum, for each build, and the after/before ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kit/child_process.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;
using tests::support::RecordedRequest;

constexpr auto kProbeEvery = 10ms;
constexpr auto kProbeLimit = 120s;   // one echo never waits longer
constexpr auto kUploadLimit = 1800s;  // nor one upload
constexpr int kIdleProbes = 100;
constexpr std::uint64_t kDirtyLimit = 32u << 20;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

struct Figures {
  std::vector<double> idle_ms, busy_ms;
  double upload_s = 0;
  bool ok = false;
};
std::map<std::string, Figures> g_figures;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs a command to its end; its exit status, -1 when it could not run or ran past `limit`.
int Run(const std::vector<std::string>& argv, std::chrono::seconds limit = 600s) {
  pkg::kit::ChildOptions o;
  o.program = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  o.stderr_fd = STDERR_FILENO;
  std::string err;
  auto child = pkg::kit::ChildProcess::Start(o, err);
  if (!child) return -1;
  auto st = child->WaitFor(Clock::now() + limit);
  if (!st) {
    child->Kill();
    return -1;
  }
  return st->exited ? st->code : 128 + st->signal;
}

// The slow disk, the keys, the file and the scripted controller; undone in the destructor.
struct Setup {
  fs::path tmp, mnt, drop, file;
  std::string loop, device;  // "/dev/loopN", "MAJ:MIN"
  std::string old_strict, old_max_bytes;
  bool throttled = false, mounted = false;
  std::uint64_t upload_bytes = 0;
  std::string key_line;
  std::unique_ptr<FakeHttpServer> controller;
  std::string error;

  ~Setup() {
    controller.reset();
    if (throttled) {
      WriteText("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device", device + " 0");
      WriteText(Bdi() / "strict_limit", old_strict);
      WriteText(Bdi() / "max_bytes", old_max_bytes);
    }
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    if (!loop.empty()) Run({"/usr/sbin/losetup", "-d", loop});
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove_all(tmp, ec);
    }
  }
  fs::path Bdi() const { return fs::path("/sys/class/bdi") / device; }
  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }

  bool Prepare(std::uint64_t mbps) {
    char tmpl[] = "/var/tmp/shellgate_echo_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp");
    tmp = tmpl;
    fs::permissions(tmp, static_cast<fs::perms>(0755));
    upload_bytes = EnvNumber("SHELLGATE_BENCH_UPLOAD_MIB", 2048) << 20;
    {
      std::ofstream out(file = tmp / "upload.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      std::uint32_t x = 12345;
      for (std::uint64_t done = 0; done < upload_bytes; done += block.size()) {
        for (auto& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      if (!out) return Fail("writing the upload file");
    }
    // Room for one upload and its temporary name's twin from the run before.
    const fs::path backing = tmp / "disk.img";
    { std::ofstream touch(backing); }
    fs::resize_file(backing, upload_bytes + (1ull << 30));
    {
      pkg::kit::ChildOptions o;
      o.program = "/usr/sbin/losetup";
      o.args = {"-f", "--show", backing.string()};
      o.pipe_stdout = true;
      o.stderr_fd = STDERR_FILENO;
      std::string err;
      auto child = pkg::kit::ChildProcess::Start(o, err);
      if (!child) return Fail("losetup: " + err);
      char buf[128];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      child->WaitFor(Clock::now() + 30s);
      if (n <= 0) return Fail("losetup found no free loop device");
      loop.assign(buf, static_cast<std::size_t>(n));
      while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    }
    struct stat st {};
    if (::stat(loop.c_str(), &st) != 0) return Fail("stat " + loop);
    device = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    if (Run({"/usr/sbin/mkfs.ext4", "-q", "-F", loop}) != 0) return Fail("mkfs.ext4");
    mnt = tmp / "mnt";
    fs::create_directory(mnt);
    if (::mount(loop.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) return Fail("mount");
    mounted = true;
    drop = mnt / "drop";
    fs::create_directory(drop);
    const struct group* gr = ::getgrnam("nogroup");
    if (gr == nullptr || ::chown(drop.c_str(), 0, gr->gr_gid) != 0) return Fail("chown drop folder");
    fs::permissions(drop, static_cast<fs::perms>(0770));

    old_strict = ReadText(Bdi() / "strict_limit");
    old_max_bytes = ReadText(Bdi() / "max_bytes");
    throttled = true;
    if (!WriteText("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device",
                   device + " " + std::to_string(mbps * 1000 * 1000)) ||
        !WriteText(Bdi() / "strict_limit", "1") || !WriteText(Bdi() / "max_bytes", std::to_string(kDirtyLimit))) {
      return Fail("throttling " + loop + " (blkio write_bps_device, bdi strict_limit and max_bytes)");
    }

    for (const char* k : {"hostkey", "key"}) {
      if (Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", (tmp / k).string()}) != 0) {
        return Fail("ssh-keygen");
      }
    }
    const std::string pub = ReadText(tmp / "key.pub");
    key_line = pub.substr(0, pub.rfind(' '));
    const fs::path echo = tmp / "echo.sh";
    WriteText(echo, "#!/bin/sh\nexec cat\n");
    fs::permissions(echo, static_cast<fs::perms>(0755));
    fs::create_directory(tmp / "logs");

    const std::string socket = (tmp / "controller.sock").string();
    controller = std::make_unique<FakeHttpServer>(FakeHttpServer::Options{.unix_socket = socket});
    auto key_reply = [this](const RecordedRequest& r) {
      if (r.body.find(key_line) != std::string::npos) {
        return FakeReply{.status = 200, .body = R"({"username":"ann","admin":true,"user_id":"u-ann","data":"tok-ann","status":200})"};
      }
      return FakeReply{.status = 403, .body = R"({"description":"unknown key","code":403})"};
    };
    controller->OnCall("POST", "/api/internal/sshauth/check", key_reply);
    controller->OnCall("POST", "/api/internal/sshauth", key_reply);
    controller->Start();
    fs::permissions(socket, static_cast<fs::perms>(0666));  // the service asks as nobody
    return true;
  }
};
Setup* g_setup = nullptr;

std::vector<std::string> ClientOptions(std::uint16_t port, const char* port_flag) {
  return {"-F", "/dev/null", port_flag, std::to_string(port), "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
          "-o", "LogLevel=ERROR", "-i", (g_setup->tmp / "key").string()};
}

// One echo session: a line out, the same line back.
class Echo {
 public:
  bool Start(std::uint16_t port) {
    pkg::kit::ChildOptions o;
    o.program = "/usr/bin/ssh";
    o.args = ClientOptions(port, "-p");
    o.args.insert(o.args.end(), {"-T", "-l", "ann", "127.0.0.1", "cat"});
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + g_setup->tmp.string()};
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    o.stderr_fd = STDERR_FILENO;
    std::string err;
    child_ = pkg::kit::ChildProcess::Start(o, err);
    return child_ != nullptr && Probe() >= 0;
  }
  // Milliseconds for one round trip; -1 when the line did not come back.
  double Probe() {
    const std::string line = "probe " + std::to_string(++n_) + "\n";
    const auto t0 = Clock::now();
    if (::write(child_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
    while (got_.find(line) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + kProbeLimit - Clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{.fd = child_->stdout_fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return -1;
      char buf[4096];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return -1;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    got_.clear();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ~Echo() {
    if (child_) child_->Kill();
  }

 private:
  std::unique_ptr<pkg::kit::ChildProcess> child_;
  std::string got_;
  int n_ = 0;
};

void Measure(benchmark::State& state, const std::string& name, const std::string& binary, bool new_flags) {
  Setup& s = *g_setup;
  for (auto _ : state) {
    std::vector<std::string> args = {"-listen", "127.0.0.1:{port0}", "-hostkey", (s.tmp / "hostkey").string(),
                                     "-controller", s.controller->url(), "-controller-socket",
                                     (s.tmp / "controller.sock").string(), "-linehall", (s.tmp / "echo.sh").string(),
                                     "-user", "nobody", "-group", "nogroup", "-dropfolder", s.drop.string()};
    if (new_flags) args.insert(args.end(), {"-logfolder", (s.tmp / "logs").string()});
    auto started = tests::support::DaemonProcess::Start({
        .binary = binary,
        .args = args,
        .env = {{"TAVRO_ALLOW_SSH_PUBKEY_AUTH", "yes"}},
        .ports = 1,
        .start_timeout = 30s,
    });
    if (!started) {
      state.SkipWithError(("starting " + binary + ": " + started.error).c_str());
      return;
    }
    auto gate = std::move(started.process);
    const std::uint16_t port = gate->port();
    Figures f;
    Echo echo;
    if (!echo.Start(port)) {
      state.SkipWithError("the echo session did not start");
      return;
    }
    for (int i = 0; i < kIdleProbes; ++i) {
      f.idle_ms.push_back(echo.Probe());
      std::this_thread::sleep_for(kProbeEvery);
    }
    // Logins go to the workers in turn: three more, and the upload is the echo's neighbour.
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> argv = {"/usr/bin/ssh"};
      for (const auto& a : ClientOptions(port, "-p")) argv.push_back(a);
      argv.insert(argv.end(), {"-l", "ann", "127.0.0.1", "true"});
      pkg::kit::ChildOptions o;
      o.program = argv[0];
      o.args.assign(argv.begin() + 1, argv.end());
      o.env = {"PATH=/usr/bin:/bin", "HOME=" + s.tmp.string()};
      // No input: the menu program here copies its input whatever the command, so it ends at
      // once instead of at the wait's bound.
      o.pipe_stdin = false;
      std::string err;
      if (auto c = pkg::kit::ChildProcess::Start(o, err)) c->WaitFor(Clock::now() + 60s);
    }
    pkg::kit::ChildOptions o;
    o.program = "/usr/bin/scp";
    o.args = {"-O"};
    for (const auto& a : ClientOptions(port, "-P")) o.args.push_back(a);
    o.args.insert(o.args.end(), {s.file.string(), "ann@127.0.0.1:upload.bin"});
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + s.tmp.string()};
    o.stderr_fd = STDERR_FILENO;
    std::string err;
    const auto t0 = Clock::now();
    auto upload = pkg::kit::ChildProcess::Start(o, err);
    if (!upload) {
      state.SkipWithError(("scp: " + err).c_str());
      return;
    }
    std::optional<pkg::kit::ChildStatus> st;
    while (!(st = upload->WaitFor(Clock::now())) && Clock::now() - t0 < kUploadLimit) {
      const double ms = echo.Probe();
      if (ms < 0) {
        upload->Kill();
        state.SkipWithError("an echo did not come back");
        return;
      }
      f.busy_ms.push_back(ms);
      std::this_thread::sleep_for(kProbeEvery);
    }
    f.upload_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::error_code ec;
    const auto size = fs::file_size(s.drop / "upload.bin", ec);
    f.ok = st && st->ok() && size == s.upload_bytes;
    if (!f.ok) {
      if (!st) upload->Kill();
      state.SkipWithError(("upload failed (" + (st ? st->Text() : std::string("ran too long")) + ", " +
                           std::to_string(size) + " bytes landed)").c_str());
    }
    gate->Stop();
    fs::remove(s.drop / "upload.bin", ec);
    ::sync();
    state.SetIterationTime(f.upload_s);
    state.counters["idle_p50_ms"] = Percentile(f.idle_ms, 0.5);
    state.counters["busy_p50_ms"] = Percentile(f.busy_ms, 0.5);
    state.counters["busy_p99_ms"] = Percentile(f.busy_ms, 0.99);
    state.counters["busy_max_ms"] = Percentile(f.busy_ms, 1.0);
    state.counters["probes"] = static_cast<double>(f.busy_ms.size());
    g_figures[name] = std::move(f);
  }
}

void BM_EchoDuringUploadBefore(benchmark::State& state) {
  Measure(state, "before", std::getenv("SHELLGATE_BEFORE_BIN"), false);
}
void BM_EchoDuringUploadAfter(benchmark::State& state) { Measure(state, "after", SHELLGATE_BIN, true); }

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("shellgate_echo_bench: needs root (a loop device, its throttle, the service's user switch); not run\n");
    return 0;
  }
  Setup setup;
  g_setup = &setup;
  const std::uint64_t mbps = EnvNumber("SHELLGATE_BENCH_WRITE_MBPS", 64);
  if (!setup.Prepare(mbps)) {
    std::fprintf(stderr, "setup: %s\n", setup.error.c_str());
    return 1;
  }
  const char* before = std::getenv("SHELLGATE_BEFORE_BIN");
  if (before != nullptr && *before != '\0') {
    benchmark::RegisterBenchmark("EchoDuringUpload/before", BM_EchoDuringUploadBefore)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  } else {
    std::printf("SHELLGATE_BEFORE_BIN not set: this build alone is measured\n");
  }
  benchmark::RegisterBenchmark("EchoDuringUpload/after", BM_EchoDuringUploadAfter)
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double mib = static_cast<double>(setup.upload_bytes) / (1 << 20);
  std::printf("\n%.0f MiB upload (scp -O) into a folder written at %llu MB/s; echo probes every %lld ms\n", mib,
              static_cast<unsigned long long>(mbps), static_cast<long long>(kProbeEvery.count()));
  for (const char* name : {"before", "after"}) {
    if (!g_figures.count(name)) continue;
    const Figures& f = g_figures[name];
    std::printf("%-6s idle echo p50 %.2f ms | during the upload: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu probes) | "
                "upload %.1f s (%.1f MiB/s)%s\n",
                name, Percentile(f.idle_ms, 0.5), Percentile(f.busy_ms, 0.5), Percentile(f.busy_ms, 0.99),
                Percentile(f.busy_ms, 1.0), f.busy_ms.size(), f.upload_s, mib / f.upload_s, f.ok ? "" : " FAILED");
  }
  if (g_figures.count("before") && g_figures.count("after")) {
    const Figures& b = g_figures["before"];
    const Figures& a = g_figures["after"];
    std::printf("after/before: p50 %.2f, p99 %.2f, max %.2f; each against its own idle p50: before %.1fx, after %.1fx (p99)\n",
                Percentile(a.busy_ms, 0.5) / Percentile(b.busy_ms, 0.5),
                Percentile(a.busy_ms, 0.99) / Percentile(b.busy_ms, 0.99),
                Percentile(a.busy_ms, 1.0) / Percentile(b.busy_ms, 1.0),
                Percentile(b.busy_ms, 0.99) / Percentile(b.idle_ms, 0.5),
                Percentile(a.busy_ms, 0.99) / Percentile(a.idle_ms, 0.5));
  }
  return 0;
}
