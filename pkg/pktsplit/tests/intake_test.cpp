#include "pkg/pktsplit/intake.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kit/uuid.h"
#include "pkg/pktsplit/live_dissector.h"

namespace pkg::pktsplit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pkg::kit::Uuid;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The 24-byte global header and a record as a fabric writes them (big-endian).
std::string GlobalHeader() {
  return std::string("\xa1\xb2\xc3\xd4\x00\x02\x00\x04", 8) + std::string(8, '\0') +
         std::string("\x00\x00\xff\xff\x00\x00\x00\x01", 8);
}
std::string Record(std::uint32_t sec, std::string frame) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto len = static_cast<std::uint32_t>(frame.size());
  return be(sec) + be(0) + be(len) + be(len) + frame;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pktsplit_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string dir() const { return path_.string() + "/"; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Records what each capture's dissector received.
struct FakeDissectors {
  std::mutex mu;
  std::map<Uuid, std::string> input;
  std::map<Uuid, bool> closed;
  std::vector<Uuid> stops;
  bool fail_start = false;

  IntakeHooks Hooks() {
    IntakeHooks h;
    h.start_dissector = [this](const Uuid& key, std::string& err) -> std::unique_ptr<Dissector> {
      if (fail_start) {
        err = "fork/exec /x: No such file or directory";
        return nullptr;
      }
      struct D : Dissector {
        FakeDissectors* f;
        Uuid k;
        void Feed(std::string_view b) override {
          std::lock_guard l(f->mu);
          f->input[k] += b;
        }
        void CloseInput() override {
          std::lock_guard l(f->mu);
          f->closed[k] = true;
        }
      };
      auto d = std::make_unique<D>();
      d->f = this;
      d->k = key;
      std::lock_guard l(mu);
      input[key];
      return d;
    };
    h.stop_capture = [this](const Uuid& key) {
      std::lock_guard l(mu);
      stops.push_back(key);
    };
    return h;
  }
};

const Uuid kA = *Uuid::Parse("0a1b2c3d-0000-4000-8000-000000000001");
const Uuid kB = *Uuid::Parse("0a1b2c3d-0000-4000-8000-000000000002");

TEST(Intake, MessagesBuildFilesAndDissectorInput) {
  TempDir tmp;
  FakeDissectors fd;
  Intake in({.pcap_dir = tmp.dir()}, fd.Hooks());
  const std::string r1 = Record(1, std::string(60, 'x')), r2 = Record(2, std::string(42, 'y'));

  in.OnMessage(true, kA.Raw() + GlobalHeader());
  in.OnMessage(true, kB.Raw() + GlobalHeader());  // interleaved second capture
  in.OnMessage(true, kA.Raw() + r1);
  in.OnMessage(false, kA.Raw() + r2);               // text: ignored
  in.OnMessage(true, std::string("\x01\x02", 2));   // short: ignored
  in.OnMessage(true, kA.Raw() + "tiny");            // payload under 16 bytes: not written
  in.OnMessage(true, kB.Raw() + r2);
  EXPECT_EQ(in.open_captures(), 2u);

  const auto fileA = tmp.path() / (kA.String() + ".pcap");
  EXPECT_EQ(ReadFile(fileA), GlobalHeader() + r1);
  EXPECT_EQ(ReadFile(tmp.path() / (kB.String() + ".pcap")), GlobalHeader() + r2);
  EXPECT_EQ(fd.input[kA], GlobalHeader() + r1);
  EXPECT_EQ(fd.input[kB], GlobalHeader() + r2);
  struct stat st{};
  ASSERT_EQ(::stat(fileA.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The bare key ends a capture: input closed, key forgotten, file kept.
  in.OnMessage(true, kA.Raw());
  EXPECT_TRUE(fd.closed[kA]);
  EXPECT_FALSE(in.IsOpen(kA));
  EXPECT_TRUE(in.IsOpen(kB));
  EXPECT_TRUE(fs::exists(fileA));
  // A bare key of an unknown capture changes nothing.
  in.OnMessage(true, kA.Raw());
  EXPECT_EQ(in.open_captures(), 1u);
  EXPECT_TRUE(fd.stops.empty());
}

TEST(Intake, NewCaptureReplacesAnOlderFileOfTheSameKey) {
  TempDir tmp;
  FakeDissectors fd;
  const auto file = tmp.path() / (kA.String() + ".pcap");
  std::ofstream(file) << "stale content that is longer than the new one";
  Intake in({.pcap_dir = tmp.dir()}, fd.Hooks());
  in.OnMessage(true, kA.Raw() + GlobalHeader());
  EXPECT_EQ(ReadFile(file), GlobalHeader());
}

TEST(Intake, FileThatCannotBeCreatedAsksForAStopPerMessage) {
  FakeDissectors fd;
  Intake in({.pcap_dir = "/nonexistent/dir/"}, fd.Hooks());
  for (int i = 0; i < 3; ++i) in.OnMessage(true, kA.Raw() + GlobalHeader());
  EXPECT_EQ(fd.stops, (std::vector<Uuid>{kA, kA, kA}));
  EXPECT_EQ(in.open_captures(), 0u);
  EXPECT_TRUE(fd.input.empty());  // no dissector was started
}

TEST(Intake, DissectorThatCannotStartRemovesTheFile) {
  TempDir tmp;
  FakeDissectors fd;
  fd.fail_start = true;
  Intake in({.pcap_dir = tmp.dir()}, fd.Hooks());
  in.OnMessage(true, kA.Raw() + GlobalHeader());
  EXPECT_EQ(fd.stops, std::vector<Uuid>{kA});
  EXPECT_FALSE(fs::exists(tmp.path() / (kA.String() + ".pcap")));
  EXPECT_EQ(in.open_captures(), 0u);
}

// Holds the dissector start of one capture until released, and tells when it is held.
class HeldStart {
 public:
  explicit HeldStart(Uuid key) : key_(key), released_(release_.get_future().share()) {}
  IntakeHooks Hooks(FakeDissectors& fd) {
    IntakeHooks hooks = fd.Hooks();
    hooks.start_dissector = [this, start = hooks.start_dissector](const Uuid& key, std::string& err) {
      if (key == key_) {
        entered_.set_value();
        released_.wait_for(20s);
      }
      return start(key, err);
    };
    return hooks;
  }
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  Uuid key_;
  std::promise<void> entered_, release_;
  std::shared_future<void> released_;
};

// A capture whose dissector takes its time to start holds up no other capture: another
// capture's packets reach its file and dissector meanwhile. What arrives for the starting
// capture reaches its file at once, and its dissector in order once it has started.
TEST(Intake, ASlowStartHoldsUpNoOtherCapture) {
  TempDir tmp;
  FakeDissectors fd;
  HeldStart held(kA);
  IntakeHooks hooks = held.Hooks(fd);
  Intake in({.pcap_dir = tmp.dir()}, hooks);
  const std::string rb = Record(1, std::string(30, 'b')), ra = Record(2, std::string(30, 'a'));
  in.OnMessage(true, kB.Raw() + GlobalHeader());
  // Without run_slow the creation runs in the caller's thread: this one, held in the start.
  std::thread creator([&] { in.OnMessage(true, kA.Raw() + GlobalHeader()); });
  held.WaitEntered();

  // On a thread of its own, so that a call stuck behind the held start shows as a failure and
  // is released, not as a test that never ends.
  auto flows = std::async(std::launch::async, [&] {
    in.OnMessage(true, kB.Raw() + rb);
    in.OnMessage(true, kA.Raw() + ra);  // waits with the capture, in order
    in.OnMessage(true, kA.Raw());       // the end, after what waits
  });
  const bool flowed = flows.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(flowed) << "messages waited for another capture's start";
  EXPECT_EQ(ReadFile(tmp.path() / (kB.String() + ".pcap")), GlobalHeader() + rb);
  EXPECT_EQ(ReadFile(tmp.path() / (kA.String() + ".pcap")), GlobalHeader() + ra) << "the file waited for the start";
  {
    std::lock_guard l(fd.mu);
    EXPECT_TRUE(fd.input[kA].empty());
  }
  held.Release();
  flows.get();
  creator.join();
  EXPECT_EQ(ReadFile(tmp.path() / (kA.String() + ".pcap")), GlobalHeader() + ra);
  EXPECT_FALSE(in.IsOpen(kA));
  std::lock_guard l(fd.mu);
  EXPECT_EQ(fd.input[kA], GlobalHeader() + ra);
  EXPECT_EQ(fd.input[kB], GlobalHeader() + rb);
  EXPECT_TRUE(fd.closed[kA]);
  EXPECT_FALSE(fd.closed[kB]);
}

// Dissector starts run one after another off the connections' threads (as the service runs
// them): while one is held, captures begun behind it already have their files, holding every
// frame that came, and an end that came meanwhile closes each once its dissector has run.
TEST(Intake, FilesExistAndFillWhileDissectorsWaitToStart) {
  TempDir tmp;
  FakeDissectors fd;
  HeldStart held(kA);
  IntakeHooks hooks = held.Hooks(fd);
  // One thread runs the starts in order, as the service's.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::function<void()>> queue;
  bool done = false;
  std::thread starter([&] {
    for (;;) {
      std::unique_lock l(qmu);
      qcv.wait(l, [&] { return done || !queue.empty(); });
      if (queue.empty()) return;
      auto work = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      work();
    }
  });
  hooks.run_slow = [&](std::function<void()> work) {
    std::lock_guard l(qmu);
    queue.push_back(std::move(work));
    qcv.notify_all();
  };
  {
    Intake in({.pcap_dir = tmp.dir()}, hooks);
    in.OnMessage(true, kA.Raw() + GlobalHeader());
    held.WaitEntered();
    const std::string ra = Record(1, std::string(30, 'a')), rb = Record(2, std::string(40, 'b'));
    in.OnMessage(true, kB.Raw() + GlobalHeader());
    in.OnMessage(true, kA.Raw() + ra);
    in.OnMessage(true, kB.Raw() + rb);
    in.OnMessage(true, kB.Raw());
    EXPECT_EQ(ReadFile(tmp.path() / (kA.String() + ".pcap")), GlobalHeader() + ra);
    EXPECT_EQ(ReadFile(tmp.path() / (kB.String() + ".pcap")), GlobalHeader() + rb);
    held.Release();
    // The intake's end waits for the starts handed off.
  }
  {
    std::lock_guard l(qmu);
    done = true;
    qcv.notify_all();
  }
  starter.join();
  std::lock_guard l(fd.mu);
  EXPECT_EQ(fd.input[kB], GlobalHeader() + Record(2, std::string(40, 'b')));
  EXPECT_TRUE(fd.closed[kB]);
  EXPECT_TRUE(fd.stops.empty());
}

// ----- live dissectors with the scripted stand-in -----

struct LiveFixture {
  TempDir tmp;
  std::shared_ptr<SummaryQueue> queue = std::make_shared<SummaryQueue>(1024);
  std::mutex mu;
  std::vector<std::string> events;  // "stop <key>" among the queue's messages, in order

  std::shared_ptr<LiveDissectors> Make(const std::string& mode, const std::string& psml, int status,
                                       std::size_t buffer = 16 << 20, std::size_t max_live = 8) {
    const std::string out = tmp.dir() + "out.psml";
    std::ofstream(out) << psml;
    DissectorOptions o;
    o.program = "/bin/sh";
    o.args = {FAKE_DISSECTOR, mode, tmp.dir() + "in.bin", out, std::to_string(status)};
    o.buffer_bytes = buffer;
    o.max_live = max_live;
    return std::make_shared<LiveDissectors>(o, queue, [this](const Uuid& k) {
      // The marker must already be queued when the stop request goes out.
      std::lock_guard l(mu);
      while (auto m = queue->Pop(std::chrono::steady_clock::now())) events.push_back(Describe(*m));
      events.push_back("stop " + k.String());
    });
  }
  static std::string Describe(const std::string& m) {
    auto key = Uuid::FromRaw(std::string_view(m).substr(0, 16));
    return m.size() == 16 ? "end " + key->String() : m.substr(16);
  }
};

constexpr const char* kTwoRows =
    "<?xml version=\"1.0\"?>\n<psml version=\"0\">\n<structure><section>No.</section></structure>\n\n"
    "<packet>\n<section>1</section>\n<section>0.0</section>\n</packet>\n\n"
    "<packet>\n<section>2</section>\n<section>bad</section>\n</packet>\n\n</psml>\n";

TEST(LiveDissector, RowsThenMarkerThenStopRequest) {
  LiveFixture f;
  auto ld = f.Make("copy", kTwoRows, 0);
  std::string err;
  auto d = ld->Start(kA, err);
  ASSERT_TRUE(d) << err;
  EXPECT_EQ(ld->live(), 1u);
  d->Feed(GlobalHeader());
  d->Feed(Record(1, "frame"));
  d->CloseInput();
  ASSERT_TRUE(ld->WaitIdle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(f.events, (std::vector<std::string>{R"({"no":"1","time":"0.0"})", R"({"no":"2","time":"bad"})",
                                                "end " + kA.String(), "stop " + kA.String()}));
  EXPECT_EQ(ReadFile(f.tmp.path() / "in.bin"), GlobalHeader() + Record(1, "frame"));
}

TEST(LiveDissector, EarlyExitSendsMarkerAndStopAtOnceAndLaterInputIsHarmless) {
  LiveFixture f;
  auto ld = f.Make("early", kTwoRows, 2);
  std::string err;
  auto d = ld->Start(kB, err);
  ASSERT_TRUE(d) << err;
  ASSERT_TRUE(ld->WaitIdle(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(f.events.size(), 4u);
  EXPECT_EQ(f.events[2], "end " + kB.String());
  EXPECT_EQ(f.events[3], "stop " + kB.String());
  for (int i = 0; i < 100; ++i) d->Feed(Record(1, std::string(1000, 'z')));  // no signal, no block
  d->CloseInput();
}

TEST(LiveDissector, OverflowCutsTheDissectorOffAndItStillEnds) {
  LiveFixture f;
  // The stand-in reads nothing for two seconds; a 64 KiB buffer overflows long before.
  auto ld = f.Make("hold", "", 0, 64 << 10);
  std::string err;
  auto d = ld->Start(kA, err);
  ASSERT_TRUE(d) << err;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) d->Feed(Record(1, std::string(1000, 'z')));  // never blocks
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(ld->WaitIdle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(f.events, (std::vector<std::string>{"end " + kA.String(), "stop " + kA.String()}));
}

TEST(LiveDissector, CapOnLiveDissectorsAndMissingProgram) {
  LiveFixture f;
  auto ld = f.Make("hold", "", 0, 1 << 20, 1);
  std::string err;
  auto d = ld->Start(kA, err);
  ASSERT_TRUE(d) << err;
  EXPECT_FALSE(ld->Start(kB, err));
  EXPECT_EQ(err, "too many live dissectors (1)");
  d->CloseInput();
  ASSERT_TRUE(ld->WaitIdle(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(ld->Start(kB, err) != nullptr) << err;
  ASSERT_TRUE(ld->WaitIdle(std::chrono::steady_clock::now() + 10s));

  DissectorOptions o;
  o.program = "/nonexistent/dissector";
  auto missing = std::make_shared<LiveDissectors>(o, f.queue, [](const Uuid&) {});
  EXPECT_FALSE(missing->Start(kA, err));
  EXPECT_EQ(err, "fork/exec /nonexistent/dissector: No such file or directory");
  EXPECT_EQ(missing->live(), 0u);
}

}  // namespace
}  // namespace pkg::pktsplit
