/*
 * Pins the timestamp text to UTC whole seconds and checks that parsing undoes it, with refused
 * spellings beside accepted ones; the clock readers get plausibility checks, since their values
 * change from run to run.
 */
#include "orvek_core/common/timeutil.h"

#include <gtest/gtest.h>

namespace orvek_core::common {
namespace {

using std::chrono::microseconds;

TEST(TimeUtil, DatetimeToStrIsUtcWholeSecondsAndReadsBack) {
  TimePoint t{microseconds(1709647629'999999)};  // 2024-03-05 14:07:09.999999 UTC
  EXPECT_EQ(datetime_to_str(t), "2024-03-05T14:07:09+00:00");
  EXPECT_EQ(datetime_to_str(TimePoint{}), "1970-01-01T00:00:00+00:00");
  // One microsecond before the epoch tells flooring from truncation toward zero, which would give
  // 1970-01-01T00:00:00.
  EXPECT_EQ(datetime_to_str(TimePoint{microseconds(-1)}), "1969-12-31T23:59:59+00:00");

  auto back = str_to_datetime("2024-03-05T14:07:09+00:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time_since_epoch().count(), 1709647629'000000);
  EXPECT_EQ(str_to_datetime("2024-03-05 14:07:09.5Z")->time_since_epoch().count(),
            1709647629'500000);
  EXPECT_EQ(str_to_datetime("2024-03-05T16:07:09+02:00")->time_since_epoch().count(),
            1709647629'000000);
  for (const char* bad : {"", "2024-03-05", "2024-02-30T00:00:00", "2024-03-05T14:07:09+0200",
                          "2024-03-05T14:07:09x", "2024-13-01T00:00:00"})
    EXPECT_FALSE(str_to_datetime(bad)) << bad;
}

TEST(TimeUtil, LocalTimeTextAndClock) {
  EXPECT_EQ(local_time_text().size(), std::string("2024-03-05 14:07").size());
  auto a = epoch_seconds_whole();
  // The whole-second reading was taken first, so a second that ticks over between the two calls
  // still passes.
  EXPECT_LE(a, static_cast<std::int64_t>(epoch_seconds()));
  EXPECT_GT(a, 1600000000);
}

}  // namespace
}  // namespace orvek_core::common
