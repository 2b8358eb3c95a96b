/*
 * Checks how control command text becomes a kind, an index and a reply, how interface switches
 * behave around the hold-down that follows a down, and how durations are printed. The switch tests
 * share a fixture whose clock is the member now_, so adding to it is what moves time and no test
 * sleeps. Nothing here runs a timer either: a test calls Enable itself at the moment a timer would
 * end. Announced indexes collect in announced_, in call order.
 */
#include "pkg/jevrunner/switches.h"

#include <gtest/gtest.h>

#include "pkg/jevrunner/l1.h"
#include "pkg/jevrunner/runner.h"

namespace pkg::jevrunner {
namespace {

using std::chrono::seconds;
using Kind = ControlCommand::Kind;

// The parser is given 8 ports, so 0 to 7 are good and 99 is refused with 7 as the maximum. An
// error carries index -1.
TEST(ControlCommand, RepliesAndErrors) {
  struct Case {
    std::string_view read;
    Kind kind;
    int index;
    std::string_view reply;
  } cases[] = {
      {"up 3", Kind::kUp, 3, "OK: enabling port 3\n"},
      {"  down 7\r\n", Kind::kDown, 7, "OK: disabling port 7\n"},
      {"up 0\n", Kind::kUp, 0, "OK: enabling port 0\n"},
      {"UP 3", Kind::kError, -1, "ERROR: unknown command UP\n"},
      {"up x", Kind::kError, -1, "ERROR: x is not a number\n"},
      {"up 3x", Kind::kError, -1, "ERROR: 3x is not a number\n"},
      {"up 99", Kind::kError, -1, "ERROR: invalid index 99, max 7\n"},
      {"down -1", Kind::kError, -1, "ERROR: invalid index -1, max 7\n"},
      {"up  3", Kind::kError, -1, "ERROR: need \"up|down <ifce-idx>\"\n"},
      {"down 1\ndown 2", Kind::kError, -1, "ERROR: need \"up|down <ifce-idx>\"\n"},
      {"up", Kind::kError, -1, "ERROR: need \"up|down <ifce-idx>\"\n"},
      {"", Kind::kError, -1, "ERROR: need \"up|down <ifce-idx>\"\n"},
      {"up 99999999999999999999", Kind::kError, -1, "ERROR: 99999999999999999999 is not a number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.read));
    const ControlCommand got = ParseControlCommand(c.read, 8);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.index, c.index);
    EXPECT_EQ(got.reply, c.reply);
  }
  EXPECT_EQ(NoInterfacesLine(), "ERROR: no interfaces defined, stopping\n");
}

// The hold-down with a clock the test moves; announced keepalives are recorded with the switch
// state seen under the lock.
class SwitchesTest : public ::testing::Test {
 protected:
  // An hour past the clock's zero, so a default time point lies far more than 12 s back.
  InterfaceSwitches::Clock::time_point now_ = InterfaceSwitches::Clock::time_point{} + std::chrono::hours(1);
  std::vector<int> announced_;
  InterfaceSwitches sw_{8, [this] { return now_; }, [this](int i) { announced_.push_back(i); }};
};

TEST_F(SwitchesTest, UpWithoutDownIsOnAtOnceWithOneKeepalive) {
  const auto r = sw_.Up(3);
  EXPECT_EQ(r.kind, InterfaceSwitches::UpResult::Kind::kOnNow);
  EXPECT_TRUE(sw_.On(3));
  EXPECT_EQ(announced_, std::vector<int>{3});
  // The keepalive announced for index 3 names slot 0, port 3.
  Config c;
  c.local_app = 10;
  c.remote_app = 1023;
  std::uint8_t bytes[kHeaderSize];
  EncodeHeader(ToRouterHeader(c, 3, 3), bytes);
  // The two application numbers are 16 bits wide, high byte first: 10 is 0, 10 and 1023 is 0x03,
  // 0xff.
  const std::uint8_t want[kHeaderSize] = {0, 10, 0x03, 0xff, 0x30, 3, 3, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + kHeaderSize), std::vector<std::uint8_t>(want, want + kHeaderSize));
}

TEST_F(SwitchesTest, UpWithinHoldDownWaitsUntilTwelveSecondsAfterDown) {
  sw_.Down(3);
  EXPECT_FALSE(sw_.On(3));
  EXPECT_TRUE(sw_.On(2));
  now_ += seconds(5);
  const auto r = sw_.Up(3);
  EXPECT_EQ(r.kind, InterfaceSwitches::UpResult::Kind::kPrimed);
  // Down at 0 s, up at 5 s: 12 - 5 = 7 s are left.
  EXPECT_EQ(r.wait, seconds(7));
  EXPECT_FALSE(sw_.On(3));
  EXPECT_TRUE(announced_.empty());
  now_ += seconds(2);
  // At 7 s the first wait still runs, so a second up is answered with kAlreadyPrimed instead of a
  // new wait.
  EXPECT_EQ(sw_.Up(3).kind, InterfaceSwitches::UpResult::Kind::kAlreadyPrimed);
  now_ += seconds(5);
  sw_.Enable(3);
  EXPECT_TRUE(sw_.On(3));
  EXPECT_FALSE(sw_.Primed(3));
  EXPECT_EQ(announced_, std::vector<int>{3});
}

TEST_F(SwitchesTest, DownWhilePendingKeepsTheFirstTimer) {
  sw_.Down(3);
  now_ += seconds(5);
  const auto r = sw_.Up(3);
  ASSERT_EQ(r.kind, InterfaceSwitches::UpResult::Kind::kPrimed);
  now_ += seconds(3);
  sw_.Down(3);
  EXPECT_TRUE(sw_.Primed(3));
  // The timer started by the up ends 12 s after the first down and switches on regardless.
  now_ += r.wait - seconds(3);
  // The clock stands at 5 + 3 + 4 = 12 s, only 4 s after the down at 8 s.
  sw_.Enable(3);
  EXPECT_TRUE(sw_.On(3));
  EXPECT_EQ(announced_, std::vector<int>{3});
  // A later up is measured from the second down: 4 s remain.
  sw_.Down(3);
  now_ += seconds(8);
  const auto again = sw_.Up(3);
  EXPECT_EQ(again.kind, InterfaceSwitches::UpResult::Kind::kPrimed);
  // The latest down came at 12 s and this up at 20 s, so 12 - 8 = 4 s are left.
  EXPECT_EQ(again.wait, seconds(4));
}

TEST_F(SwitchesTest, OutOfRangeIndexesChangeNothing) {
  sw_.Down(8);
  sw_.Down(-1);
  sw_.Enable(8);
  EXPECT_FALSE(sw_.On(8));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(sw_.On(i));
  EXPECT_TRUE(announced_.empty());
}

TEST(DurationText, AsTheTimerLinePrintsIt) {
  using namespace std::chrono_literals;
  EXPECT_EQ(DurationText(7s), "7s");
  EXPECT_EQ(DurationText(11500ms), "11.5s");
  // One nanosecond short of 7 s keeps nine decimals instead of rounding up.
  EXPECT_EQ(DurationText(6999999999ns), "6.999999999s");
  EXPECT_EQ(DurationText(250ms), "250ms");
  EXPECT_EQ(DurationText(1500us), "1.5ms");
}

}  // namespace
}  // namespace pkg::jevrunner
