/*
 * Checks the helpers behind the console logs: stamping lines with a time in milliseconds, naming,
 * opening and wiping a log file, and writing a time as RFC 3339 text. The stamping tests work on
 * strings with a counter as the clock, so their results are exact. The file tests each use their
 * own temporary directory and judge the outcome by file contents, returned descriptors and
 * captured log lines. The file name is the console key, which is how opening and wiping arrive at
 * the same file.
 */
#include "pkg/ttyplex/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/kit/log.h"
#include "pkg/ttyplex/device.h"
#include "pkg/ttyplex/tests/test_support.h"

namespace pkg::ttyplex {
namespace {

using test::TempDir;

const kit::Uuid kLogKey = *kit::Uuid::Parse("0b5e7a4c-2d1f-4e8a-9c3b-6f7d8e9a0b1c");

TEST(LogStamp, StampsHaveTenDigitsAndGrowWhenNeeded) {
  EXPECT_EQ(getTimestamp(0), "|0000000000|");
  EXPECT_EQ(getTimestamp(1234), "|0000001234|");
  EXPECT_EQ(getTimestamp(9999999999), "|9999999999|");
  // 116 days are 10022400000 ms, which takes eleven digits: ten is a minimum width and nothing is
  // cut off. The LL suffix is needed because the product does not fit in 32 bits.
  EXPECT_EQ(getTimestamp(116LL * 24 * 3600 * 1000), "|10022400000|");
}

TEST(LogStamp, StampsGoInFrontOfEveryLineAsChunksPass) {
  struct Case {
    const char* name;
    // True means that the first byte already begins a line and gets a stamp at once.
    bool atStart;
    std::vector<std::string> chunks;
    std::string want;
  };
  // The clock reads 1, 2, 3... milliseconds at each stamp taken.
  const Case cases[] = {
      {"lines across chunks", false, {"abc\ndef", "ghi\n", "jkl"},
       "abc\n|0000000001|defghi\n|0000000002|jkl"},
      {"a chunk ending in a newline leaves the stamp to the next byte", false, {"one\n", "two\n"},
       "one\n|0000000001|two\n"},
      {"at line start", true, {"x"}, "|0000000001|x"},
      {"empty lines get stamps too", false, {"\n\n\n"}, "\n|0000000001|\n|0000000002|\n"},
      {"no newline at all", false, {"ab", "cd"}, "abcd"},
      {"carriage returns are bytes like any other", false, {"ready\r\n", "x"},
       "ready\r\n|0000000001|x"},
  };
  for (const auto& c : cases) {
    // One stamper serves all chunks of a case, because it has to remember between calls whether a
    // line has just ended.
    LineStamper s(c.atStart);
    std::int64_t clock = 0;
    std::string out;
    // The clock advances only when a stamp is written. In the first case the newline after "abc"
    // gives stamp 1 before "def"; "ghi" continues that line, and its newline leaves stamp 2 to
    // wait for "jkl".
    for (const auto& chunk : c.chunks) s.Stamp(chunk, [&] { return ++clock; }, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(LogFile, NameIsTheKeyUnderTheDirectoryAndNoneWithoutDirectory) {
  EXPECT_EQ(getConsoleLogFilename("/var/log/x", kLogKey),
            "/var/log/x/0b5e7a4c-2d1f-4e8a-9c3b-6f7d8e9a0b1c");
  // An empty directory gives no name at all, not a path under the root.
  EXPECT_FALSE(getConsoleLogFilename("", kLogKey).has_value());
}

TEST(LogFile, OpensNewFilesPrivateAppendsOrEmptiesExistingOnes) {
  TempDir dir;
  const std::string path = dir.file(kLogKey.String());
  bool created = false;
  int fd = openConsoleLog(path, false, kLogKey, created);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  writeAllIgnoringErrors(fd, "first\n");
  ::close(fd);

  fd = openConsoleLog(path, false, kLogKey, created);
  ASSERT_GE(fd, 0);
  // The flag is still true from the first call, so this shows that the function resets it.
  EXPECT_FALSE(created);
  writeAllIgnoringErrors(fd, "second\n");
  ::close(fd);
  EXPECT_EQ(test::readFile(path), "first\nsecond\n");

  // The second argument chooses between emptying the file (true) and appending to it (false).
  fd = openConsoleLog(path, true, kLogKey, created);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(created);
  writeAllIgnoringErrors(fd, "third\n");
  ::close(fd);
  EXPECT_EQ(test::readFile(path), "third\n");
}

TEST(LogFile, PlantedSymlinkIsRefusedAndItsTargetUntouched) {
  TempDir dir;
  const std::string target = dir.file("target");
  test::writeFile(target, "precious\n");
  const std::string path = dir.file(kLogKey.String());
  std::filesystem::create_symlink(target, path);
  kit::log::Capture cap;
  // Starts as true so that the check below proves the failing call cleared it.
  bool created = true;
  // Asks for emptying, the mode that would destroy the target's content if the link were followed.
  EXPECT_EQ(openConsoleLog(path, true, kLogKey, created), -1);
  EXPECT_FALSE(created);
  EXPECT_TRUE(cap.contains("EstablishDevice " + kLogKey.String() + ": open logfile: "));
  EXPECT_EQ(test::readFile(target), "precious\n");
}

TEST(LogFile, MissingDirectoryIsAnOpenErrorAndNotCreated) {
  TempDir dir;
  kit::log::Capture cap;
  bool created = true;
  EXPECT_EQ(openConsoleLog(dir.file("absent/" + kLogKey.String()), false, kLogKey, created), -1);
  EXPECT_TRUE(cap.contains("open logfile: No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
}

TEST(LogFile, WipeDeletesTheFileAndToleratesItsAbsence) {
  TempDir dir;
  const std::string path = dir.file(kLogKey.String());
  test::writeFile(path, "x");
  kit::log::Capture cap;
  wipeConsoleLog(dir.path(), kLogKey);
  EXPECT_FALSE(std::filesystem::exists(path));
  wipeConsoleLog(dir.path(), kLogKey);  // gone already: no error
  wipeConsoleLog("", kLogKey);          // logging off: nothing to do
  EXPECT_TRUE(cap.lines().empty());

  std::filesystem::create_directory(path);  // something that unlink refuses
  wipeConsoleLog(dir.path(), kLogKey);
  EXPECT_TRUE(cap.contains("failed wipe console key " + kLogKey.String() + ": "));
}

TEST(Rfc3339, ZeroTimeAndFractionsAsJsonShowsThem) {
  EXPECT_EQ(Rfc3339(std::nullopt), "0001-01-01T00:00:00Z");
  const auto t = Clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(Rfc3339(t), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped, so 250 ms becomes .25, and a whole second has no
  // fraction at all.
  EXPECT_EQ(Rfc3339(t + std::chrono::milliseconds(250)), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(Rfc3339(t + std::chrono::microseconds(1)), "2023-11-14T22:13:20.000001Z");
}

}  // namespace
}  // namespace pkg::ttyplex
