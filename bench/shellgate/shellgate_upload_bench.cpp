// Upload of a 256 MiB file into the drop folder with `sftp -b put`, beside the same bytes sent
// on an exec channel of the same service (`ssh host upload < file`, the menu program replaced
// by one that reads its input to /dev/null): same machine, same run, one run each. The ratio
// at the end is what the file-transfer layer costs over the bare channel.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/kit/child_process.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;
using tests::support::RecordedRequest;

// A multiple of the 1 MiB block that Prepare writes, so the file comes out at exactly this size
// (256 blocks). BM_SftpPut compares the landed size with it for equality.
constexpr std::size_t kFileBytes = 256u << 20;
constexpr auto kRunLimit = 300s;  // one transfer never waits longer

// Seconds per transfer, keyed "sftp" and "exec". An entry stands only for a run that succeeded,
// and main prints the ratio only when both are there.
std::map<std::string, double> g_seconds;

// Filled by Prepare and owned by main, which also tears it down by hand, on failure too; so each
// member may still be empty at that point.
struct Setup {
  fs::path tmp, drop, file;
  std::string key_line;
  std::unique_ptr<FakeHttpServer> controller;
  std::unique_ptr<tests::support::DaemonProcess> gate;
  std::string error;
};
// Set before Prepare is called, because Run already reads tmp through it for HOME.
Setup* g_setup = nullptr;

// Runs argv with stdin from `input` (empty: /dev/null); the exit status, -1 past the limit.
int Run(const std::vector<std::string>& argv, const fs::path& input = {}) {
  // The "sh" after the script becomes $0, so argv arrives whole as "$@". The exec replaces the
  // shell with the client, so the status and the Kill below concern the client itself. The input
  // path goes into the script unquoted and must hold no spaces or shell characters.
  std::vector<std::string> args = {"-c", "exec \"$@\" < " + (input.empty() ? std::string("/dev/null") : input.string()), "sh"};
  args.insert(args.end(), argv.begin(), argv.end());
  pkg::kit::ChildOptions o;
  o.program = "/bin/sh";
  o.args = args;
  o.env = {"PATH=/usr/bin:/bin", "HOME=" + g_setup->tmp.string()};
  o.pipe_stdin = false;
  o.pipe_stdout = false;
  o.stderr_fd = STDERR_FILENO;  // a failing client says why
  std::string err;
  auto child = pkg::kit::ChildProcess::Start(o, err);
  if (!child) return -1;
  auto st = child->WaitFor(std::chrono::steady_clock::now() + kRunLimit);
  if (!st) {
    child->Kill();
    return -1;
  }
  // Death by a signal maps to a nonzero code as in a shell: signal 9 gives 137.
  return st->exited ? st->code : 128 + st->signal;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

bool Prepare(Setup& s) {
  char tmpl[] = "/tmp/shellgate_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return s.error = "mkdtemp", false;
  s.tmp = tmpl;
  // mkdtemp makes the folder 0700; the service runs as nobody and must pass through it to reach
  // the drop folder, the socket and the sink script.
  fs::permissions(s.tmp, static_cast<fs::perms>(0755));
  s.drop = s.tmp / "drop";
  fs::create_directory(s.drop);
  const struct group* gr = ::getgrnam("nogroup");
  if (gr == nullptr || ::chown(s.drop.c_str(), 0, gr->gr_gid) != 0) return s.error = "chown drop folder", false;
  // Owner is root and group nogroup, so the service gets its write access through the group bits.
  fs::permissions(s.drop, static_cast<fs::perms>(0770));
  for (const char* k : {"hostkey", "key"}) {
    if (Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", (s.tmp / k).string()}) != 0) {
      return s.error = "ssh-keygen", false;
    }
  }
  const std::string pub = ReadText(s.tmp / "key.pub");
  // Cuts the trailing "bench" comment and newline, leaving key type and base64 text, which is what
  // key_reply looks for in a request body.
  s.key_line = pub.substr(0, pub.rfind(' '));
  const fs::path sink = s.tmp / "sink.sh";
  // The temporary stream closes at the end of the statement, so the script is complete before
  // anything runs it. It reads to end of input, so the session ends only after the whole file was
  // taken in.
  std::ofstream(sink) << "#!/bin/sh\nexec cat > /dev/null\n";
  fs::permissions(sink, static_cast<fs::perms>(0755));

  {
    std::ofstream out(s.file = s.tmp / "upload.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint32_t x = 12345;
    for (std::size_t done = 0; done < kFileBytes; done += block.size()) {
      // A linear congruential generator wrapping at 32 bits; the top byte is used because the low
      // bits repeat quickly. The seed is fixed, so the file is the same each run: the first state
      // is 3554416254, giving byte 211. x carries over between blocks, so they differ.
      for (auto& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  const std::string socket = (s.tmp / "controller.sock").string();
  s.controller = std::make_unique<FakeHttpServer>(FakeHttpServer::Options{.unix_socket = socket});
  // Holds s by reference, so the Setup must outlive the controller.
  auto key_reply = [&s](const RecordedRequest& r) {
    if (r.body.find(s.key_line) != std::string::npos) {
      return FakeReply{.status = 200, .body = R"({"username":"ann","admin":true,"user_id":"u-ann","data":"tok-ann","status":200})"};
    }
    return FakeReply{.status = 403, .body = R"({"description":"unknown key","code":403})"};
  };
  s.controller->OnCall("POST", "/api/internal/sshauth/check", key_reply);
  s.controller->OnCall("POST", "/api/internal/sshauth", key_reply);
  // Has to come before the permissions call, which throws if the socket path does not exist yet.
  s.controller->Start();
  fs::permissions(socket, static_cast<fs::perms>(0666));  // the service asks as nobody
  auto started = tests::support::DaemonProcess::Start({
      .binary = SHELLGATE_BIN,
      .args = {"-listen", "127.0.0.1:{port0}", "-hostkey", (s.tmp / "hostkey").string(), "-controller",
               s.controller->url(), "-controller-socket", socket, "-linehall", sink.string(), "-user", "nobody", "-group", "nogroup",
               "-dropfolder", s.drop.string()},
      .env = {{"TAVRO_ALLOW_SSH_PUBKEY_AUTH", "yes"}},
      .ports = 1,
      .start_timeout = 30s,
  });
  if (!started) return s.error = started.error, false;
  s.gate = std::move(started.process);
  return true;
}

// ssh takes the port as -p, sftp as -P. The port is read from the running service, so this works
// only after Prepare has succeeded. BatchMode makes a client fail instead of waiting at a prompt.
std::vector<std::string> ClientOptions(const char* port_flag) {
  return {"-F", "/dev/null", port_flag, std::to_string(g_setup->gate->port()), "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
          "-o", "LogLevel=ERROR", "-i", (g_setup->tmp / "key").string()};
}

// Times the whole client process, so connecting and logging in count for both transfers alike. A
// failed run leaves no entry in g_seconds.
void Timed(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv,
           const fs::path& input = {}) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = Run(argv, input);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError(("client exited with " + std::to_string(rc)).c_str());
      return;
    }
    state.SetIterationTime(s);
    g_seconds[name] = s;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes) * state.iterations());
}

void BM_SftpPut(benchmark::State& state) {
  std::ofstream(g_setup->tmp / "batch") << "put " << g_setup->file.string() << " upload.bin\n";
  std::vector<std::string> argv = {"/usr/bin/sftp", "-b", (g_setup->tmp / "batch").string()};
  for (const auto& a : ClientOptions("-P")) argv.push_back(a);
  argv.push_back("ann@127.0.0.1");
  Timed(state, "sftp", argv);
  std::error_code ec;
  // On an error file_size returns the largest value of its type, so a missing file fails this test
  // as well as a short one. Dropping the entry keeps main from printing a ratio for it.
  if (fs::file_size(g_setup->drop / "upload.bin", ec) != kFileBytes) {
    state.SkipWithError("upload incomplete");
    g_seconds.erase("sftp");
  }
  fs::remove(g_setup->drop / "upload.bin", ec);
}

void BM_ExecChannel(benchmark::State& state) {
  std::vector<std::string> argv = {"/usr/bin/ssh"};
  for (const auto& a : ClientOptions("-p")) argv.push_back(a);
  argv.insert(argv.end(), {"-l", "ann", "127.0.0.1", "upload"});
  Timed(state, "exec", argv, g_setup->file);
}

// One iteration is pinned because the library would otherwise repeat the transfer to fill its
// minimum time; manual time makes it report what Timed hands to SetIterationTime.
BENCHMARK(BM_SftpPut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecChannel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("shellgate_upload_bench: needs root (the service drops to nobody:nogroup); not run\n");
    return 0;
  }
  Setup setup;
  g_setup = &setup;
  const bool ready = Prepare(setup);
  int rc = 0;
  if (!ready) {
    std::fprintf(stderr, "setup: %s\n", setup.error.c_str());
    rc = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter that selects only one benchmark also ends in the else branch, with exit code 1. As
    // an example, 2 s for sftp and 1 s for exec print 128 and 256 MiB/s and a ratio of 2.00.
    if (g_seconds.count("sftp") && g_seconds.count("exec")) {
      const double mib = static_cast<double>(kFileBytes) / (1 << 20);
      std::printf("256 MiB upload: sftp put %.2f s (%.1f MiB/s), exec channel %.2f s (%.1f MiB/s); "
                  "sftp/exec time ratio %.2f\n",
                  g_seconds["sftp"], mib / g_seconds["sftp"], g_seconds["exec"], mib / g_seconds["exec"],
                  g_seconds["sftp"] / g_seconds["exec"]);
    } else {
      rc = 1;
    }
  }
  // Reached after a failed Prepare too, hence the checks. The service stops first, while its
  // controller still answers and its folders still exist.
  if (setup.gate) setup.gate->Stop();
  setup.controller.reset();
  if (!setup.tmp.empty()) fs::remove_all(setup.tmp);
  return rc;
}
