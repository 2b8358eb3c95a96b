// Stand-in for libFuzzer's main: replays seed files, then feeds a bounded number of
// deterministic random and mutated inputs. Options: -runs=N, -seed=N, -max_len=N,
// and any number of files or directories of seeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Gives a fuzz target a main of its own. All seeds are loaded first and replayed unchanged, then
// one empty input is run, then the requested number of generated ones. A single generator drives
// every random choice, so the same options and the same seed order repeat the same inputs. Nothing
// here judges a result: a failure shows only when the target itself stops the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Being weak, this is null when the target does not define it, which main tests before calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

void run_one(const Bytes& in) {
  // A copy into an exact-size heap block lets AddressSanitizer see reads past the end.
  auto* p = static_cast<uint8_t*>(std::malloc(in.size() ? in.size() : 1));
  // An empty input still gets a one-byte block, so the target receives a pointer with size 0.
  if (!in.empty()) std::copy(in.begin(), in.end(), p);
  LLVMFuzzerTestOneInput(p, in.size());
  std::free(p);
}

void load(const std::filesystem::path& p, std::vector<Bytes>& seeds) {
  if (std::filesystem::is_directory(p)) {
    for (const auto& e : std::filesystem::directory_iterator(p)) {
      // Subdirectories are not regular files, so only the top level of a directory is read.
      if (e.is_regular_file()) load(e.path(), seeds);
    }
    return;
  }
  std::ifstream f(p, std::ios::binary);
  // A file that cannot be opened adds an empty seed.
  seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Applies 1 to 8 random steps; one that does not suit the current size does nothing. max_len
// limits growth only, so a longer seed can stay longer.
Bytes mutate(const Bytes& base, std::mt19937_64& rng, size_t max_len) {
  Bytes out = base;
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // replace a byte with an interesting value
        if (!out.empty()) {
          static constexpr uint8_t kVals[] = {0, 1, 0x7f, 0x80, 0xff, 0xfe, 0x7e, 0x40};
          out[rng() % out.size()] = kVals[rng() % sizeof(kVals)];
        }
        break;
      case 2:  // insert random bytes
        if (out.size() < max_len) {
          size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
          size_t n = 1 + rng() % 8;
          for (size_t k = 0; k < n && out.size() < max_len; ++k)
            out.insert(out.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        }
        break;
      case 3:  // truncate
        if (!out.empty()) out.resize(rng() % out.size());
        break;
      case 4:  // erase a range
        if (out.size() > 1) {
          size_t at = rng() % out.size();
          // With 10 bytes and at = 6, n is 1 to 4, so the range ends inside the buffer.
          size_t n = 1 + rng() % (out.size() - at);
          out.erase(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
        }
        break;
      default:  // duplicate a range
        if (!out.empty() && out.size() < max_len) {
          size_t at = rng() % out.size();
          size_t n = 1 + rng() % std::min<size_t>(16, out.size() - at);
          // Copied out first because a vector must not insert a range of its own elements.
          Bytes chunk(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
          out.insert(out.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
          if (out.size() > max_len) out.resize(max_len);
        }
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  long runs = 10000;
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // rfind with position 0 is a prefix test, and the offset 6 skips "-runs=".
    if (a.rfind("-runs=", 0) == 0) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (a.rfind("-max_len=", 0) == 0) {
      max_len = std::strtoull(argv[i] + 9, nullptr, 10);
    } else if (!a.empty() && a[0] == '-') {
      // libFuzzer options this driver does not need are accepted and ignored.
    } else {
      load(argv[i], seeds);
    }
  }
  for (const auto& s : seeds) run_one(s);
  run_one({});
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    Bytes in;
    // With seeds, about three inputs in four are mutations; the rest are random bytes.
    if (!seeds.empty() && rng() % 4 != 0) {
      in = mutate(seeds[rng() % seeds.size()], rng, max_len);
    } else {
      // Yields 1 to 512 bytes by default, or 1 to 100 with -max_len=100.
      in.resize(rng() % std::min<size_t>(max_len, 512) + 1);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
    }
    run_one(in);
  }
  std::fprintf(stderr, "Done %ld runs over %zu seeds\n", runs, seeds.size());
  return 0;
}
