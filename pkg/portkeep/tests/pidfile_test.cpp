/*
 * Runs PidFile against real files in a temporary directory and real processes: a running sleep and
 * a child that has already ended. Check reads the pid found in the file, and either refuses with
 * an error and leaves the file alone, or replaces it with this process's own pid. The second test
 * covers the file's mode and what Check, Create and Remove do when a symbolic link stands at the
 * path.
 */
#include "pkg/portkeep/pidfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "pkg/portkeep/tests/test_support.h"

namespace pkg::portkeep {
namespace {

using testing::EventLog;
using testing::TempDir;

// Reads to the end of the stream rather than by file size, which /proc reports as 0. A missing
// file gives "", the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A live process whose command line is "sleep 30".
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    // If exec fails, _exit ends the child without running the test program's exit handlers or
    // flushing its copied buffers.
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The command line changes at exec; wait until it shows.
    for (int i = 0; i < 500 && slurp("/proc/" + std::to_string(pid_) + "/cmdline").rfind("sleep", 0) != 0; ++i) {
      ::usleep(2000);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Waiting reaps the child; unreaped, it would stay a zombie and its pid would still exist. The
// system may hand the number out again later.
pid_t deadPid() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST(PidFile, CheckTable) {
  Sleeper sleeper;
  const std::string own = std::to_string(::getpid()) + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string appname;
    std::string error;                   // "" : start-up goes on
    std::string warning;                 // the warning logged, if any
    std::string after;                   // the file's content afterwards
  };
  const std::string live = std::to_string(sleeper.pid());
  const std::string dead = std::to_string(deadPid());
  // The same live pid appears under two program names: "sleep" matches its command line and stops
  // the start, "portkeep" does not and the file counts as stale. Blanks around the number are
  // accepted. In each case that ends in an error the content stays as it was.
  const std::vector<Case> cases = {
      {"none", std::nullopt, "sleep", "", "", own},
      {"live process of this program", live + "\n", "sleep", "sleep already running, pid " + live, "", live + "\n"},
      {"live process of another program", " " + live + " \n", "portkeep", "", "stale pid file, removing", own},
      {"dead process", dead + "\n", "sleep", "", "does not exist, removing", own},
      {"garbage", "abc\n", "sleep", "couldn't read pid from file: parsing \"abc\": invalid syntax", "", "abc\n"},
      {"empty", "", "sleep", "couldn't read pid from file: parsing \"\": invalid syntax", "", ""},
      {"out of range", "99999999999999999999\n", "sleep",
       "couldn't read pid from file: parsing \"99999999999999999999\": value out of range", "",
       "99999999999999999999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("portkeep.pid");
    // The temporary stream closes at the end of the statement, so the content is on file before
    // Check reads it.
    if (c.content) std::ofstream(path) << *c.content;
    EventLog events;
    PidFile pf(path, c.appname, events.log());
    const Status s = pf.Check();
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
    EXPECT_EQ(slurp(path), c.after);
    if (c.warning.empty()) {
      for (const auto& e : events.events()) EXPECT_NE(e["level"], "warn") << e.dump();
    } else {
      const auto w = events.with(c.warning);
      ASSERT_EQ(w.size(), 1u) << events.text();
      EXPECT_EQ(w[0]["level"], "warn");
      EXPECT_EQ(w[0]["pidfile"], path);
    }
  }
}

TEST(PidFile, WrittenWithoutWorldWriteAndNeverThroughALink) {
  TempDir dir;
  EventLog events;
  const std::string path = dir.file("portkeep.pid");
  // With no umask the file shows exactly the mode it was created with; a usual 022 would turn 0666
  // into 0644 and hide the difference.
  const mode_t old = ::umask(0);
  PidFile pf(path, "portkeep", events.log());
  const Status created = pf.Check();
  ::umask(old);
  ASSERT_TRUE(created.ok()) << created.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A link planted where the pid file goes: neither read through nor written through.
  const std::string target = dir.file("precious");
  std::ofstream(target) << "keep me\n";
  // symlink fails if the name is already taken, so the pid file has to go first.
  ASSERT_TRUE(pf.Remove().ok());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  const Status s = pf.Check();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(slurp(target), "keep me\n");
  EXPECT_FALSE(pf.Create().ok());
  EXPECT_EQ(slurp(target), "keep me\n");

  ASSERT_TRUE(pf.Remove().ok());
  // symlink_status looks at the link itself; following it would report on the target instead.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(events.with("removing").size(), 2u);
  const Status again = pf.Remove();
  EXPECT_FALSE(again.ok());
  EXPECT_THAT(again.error(), ::testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace pkg::portkeep
