// Extraction of a 256 MiB single-part multipart body (the streaming scanner writing the part
// to a file, as diskwright's move does) against cp of the same bytes on the same file system,
// one run each. x_cp is the extraction's time over cp's: the scanner adds a search per chunk
// over what a plain copy costs, and never holds the body in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pkg/diskwright/multipart.h"
#include "pkg/kit/child_process.h"

namespace {

namespace fs = std::filesystem;
// Times one cp and one multipart extraction of the same generated file and reports both with their
// ratio. Files writes the body into a directory of its own and removes that directory when the
// benchmark function returns. The copy runs in a child process, while the extraction runs here and
// hands each chunk straight to the output file. If either fails, the run is marked as an error and
// no counters are set.
constexpr std::size_t kBodyBytes = std::size_t{256} << 20;

struct Files {
  fs::path dir;
  std::string body, out_cp, out_mp;
  Files() {
    dir = fs::temp_directory_path() / ("diskwright-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    body = (dir / "body.mp").string();
    out_cp = (dir / "cp.out").string();
    out_mp = (dir / "mp.out").string();
    const int fd = ::open(body.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string head = "--bench-boundary\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"disk.qcow2\"\r\n\r\n";
    (void)!::write(fd, head.data(), head.size());
    std::vector<char> chunk(1 << 20);
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(7);
    // The body size is a whole number of 1 MiB chunks, so 256 rounds write exactly kBodyBytes,
    // which the check after extraction relies on.
    for (std::size_t done = 0; done < kBodyBytes; done += chunk.size()) {
      for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        const auto v = rng();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      (void)!::write(fd, chunk.data(), chunk.size());
    }
    // The leading CRLF belongs to the closing delimiter, not to the part, so it is not counted as
    // body.
    const std::string tail = "\r\n--bench-boundary--\r\n";
    (void)!::write(fd, tail.data(), tail.size());
    ::fsync(fd);
    ::close(fd);
  }
  ~Files() { fs::remove_all(dir); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_MultipartExtractVsCp(benchmark::State& state) {
  Files f;
  double cp_s = 0, mp_s = 0;
  for (auto _ : state) {
    // Both outputs must be gone first: the extraction opens its file with O_EXCL, which fails on
    // an existing one.
    fs::remove(f.out_cp);
    fs::remove(f.out_mp);
    auto t0 = std::chrono::steady_clock::now();
    pkg::kit::ChildOptions o{.program = "/usr/bin/cp", .args = {f.body, f.out_cp}};
    o.pipe_stdin = false;
    o.pipe_stdout = false;
    std::string err;
    auto cp = pkg::kit::ChildProcess::Start(o, err);
    if (!cp || !cp->Wait().ok()) {
      state.SkipWithError(("cp failed " + err).c_str());
      return;
    }
    // This time includes starting the child and waiting for it.
    cp_s = Seconds(t0);

    t0 = std::chrono::steady_clock::now();
    const int in = ::open(f.body.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(f.out_mp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto read = [in](char* buf, std::size_t n) { return ::read(in, buf, n); };
    // Finding the boundary reads from the same descriptor the reader uses, so the offset is set
    // back to 0 before parsing starts.
    const std::string boundary = pkg::diskwright::FirstLineBoundary(read);
    ::lseek(in, 0, SEEK_SET);
    pkg::diskwright::MultipartReader r(read, boundary);
    pkg::diskwright::MultipartPart part;
    std::size_t written = 0;
    while (r.NextPart(part, err)) {
      r.ReadBody(
          [&](std::string_view c) {
            written += c.size();
            // A short or failed write makes the callback return false.
            return ::write(out, c.data(), c.size()) == static_cast<ssize_t>(c.size());
          },
          err);
    }
    ::close(in);
    ::close(out);
    mp_s = Seconds(t0);
    // The loop ends alike on the last part and on an error, so err tells them apart, and the count
    // must match to the byte.
    if (!err.empty() || written != kBodyBytes) {
      state.SkipWithError(("extraction failed: " + err).c_str());
      return;
    }
  }
  state.counters["cp_ms"] = cp_s * 1000;
  state.counters["extract_ms"] = mp_s * 1000;
  state.counters["x_cp"] = mp_s / cp_s;
  state.SetBytesProcessed(static_cast<int64_t>(kBodyBytes));
}

// Real time is needed because cp's work is done in another process, whose CPU time is not counted
// here.
BENCHMARK(BM_MultipartExtractVsCp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
