#include "pkg/kit/rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pkg::kit::log {
namespace {

RateLimitedLine::Clock::time_point g_now{};
RateLimitedLine::Clock::time_point FakeNow() { return g_now; }

std::vector<std::string> Texts(const Capture& cap) {
  std::vector<std::string> out;
  for (const auto& l : cap.lines()) out.push_back(l.text);
  return out;
}

TEST(RateLimitedLine, FirstLineOfEachWindowCarriesTheCountHeldBack) {
  using namespace std::chrono_literals;
  Capture cap;
  g_now = RateLimitedLine::Clock::time_point{} + 100s;
  RateLimitedLine line(Severity::kWarning, 1s, &FakeNow);

  EXPECT_TRUE(line("port {}: packet dropped", "a"));
  int evaluated = 0;
  for (int i = 0; i < 5; ++i) {
    g_now += 100ms;  // 0.1 .. 0.5 s: inside the first window
    EXPECT_FALSE(line("port {}: packet dropped {}", "a", ++evaluated));
  }
  EXPECT_EQ(line.held(), 5u);
  g_now += 600ms;  // 1.1 s after the first line
  EXPECT_TRUE(line("port {}: packet dropped", "a"));
  g_now += 2s;  // a quiet window: the next line has nothing held back
  EXPECT_TRUE(line("port {}: packet dropped", "a"));

  EXPECT_EQ(Texts(cap), (std::vector<std::string>{"port a: packet dropped",
                                                  "port a: packet dropped (5 more)",
                                                  "port a: packet dropped"}));
  EXPECT_EQ(cap.lines()[0].severity, Severity::kWarning);
}

TEST(RateLimitedLine, FlushWritesWhatIsHeldBackOnce) {
  using namespace std::chrono_literals;
  Capture cap;
  g_now = RateLimitedLine::Clock::time_point{} + 5s;
  RateLimitedLine line(Severity::kError, 1s, &FakeNow);
  line("write failed");
  line("write failed");
  line("write failed");
  line.Flush("port b: write failed ");
  line.Flush("port b: write failed ");  // nothing left: writes nothing
  EXPECT_EQ(Texts(cap), (std::vector<std::string>{"write failed", "port b: write failed (2 more)"}));
}

TEST(RateLimitedLine, ConcurrentCallersWriteOneLineAndCountTheRest) {
  Capture cap;
  RateLimitedLine line(Severity::kWarning, std::chrono::hours(1));
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) line("flood");
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(cap.lines().size(), 1u);
  // Calls that land between the winner taking the window and taking the count are reported in
  // the winner's own line; none is lost and none is counted twice.
  std::uint64_t in_line = 0;
  const std::string text = Texts(cap).front();
  if (auto open = text.find(" ("); open != std::string::npos) in_line = std::stoull(text.substr(open + 2));
  EXPECT_EQ(in_line + line.held(), static_cast<std::uint64_t>(kThreads * kEach - 1));
}

// A program's own log as the output: the sink gets the bare text and the count, and nothing
// reaches the process log.
TEST(RateLimitedLine, SinkReceivesTextAndHeldCountInsteadOfTheProcessLog) {
  using namespace std::chrono_literals;
  Capture cap;
  g_now = RateLimitedLine::Clock::time_point{} + 50s;
  struct Got {
    Severity severity;
    std::string text;
    std::uint64_t held;
    bool operator==(const Got&) const = default;
  };
  std::vector<Got> got;
  RateLimitedLine line(
      Severity::kWarning, [&](Severity s, std::string_view t, std::uint64_t h) { got.push_back({s, std::string(t), h}); },
      1s, &FakeNow);
  line("unknown message type");
  line("unknown message type");
  line("unknown message type");
  g_now += 2s;
  line("unknown message type");
  line("unknown message type");
  line.Flush("unknown message type");
  EXPECT_EQ(got, (std::vector<Got>{{Severity::kWarning, "unknown message type", 0},
                                   {Severity::kWarning, "unknown message type", 2},
                                   {Severity::kWarning, "unknown message type", 1}}));
  EXPECT_TRUE(cap.lines().empty());
}

}  // namespace
}  // namespace pkg::kit::log
