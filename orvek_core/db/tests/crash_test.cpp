// A process killed in the middle of a commit leaves the file as it was before that commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "orvek_core/db/tests/fixture.h"

namespace orvek_core::db::testing {
namespace {

// In the child: once the commit has run this many progress steps, report and stop for good.
int on_progress(void* arg) {
  auto* state = static_cast<std::pair<int, int>*>(arg);
  if (--state->first == 0) {
    char c = 'k';
    if (write(state->second, &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  return 0;
}

TEST(DbCrash, KilledMidCommitLeavesAllOrNothing) {
  TempDir dir;
  const std::string path = dir.file("controller.db");
  std::string lab_id;
  {
    DbHandler h(path);
    Session s = h.db_session_cls()();
    lab_id = build_small_lab(s).lab->id();
    s.commit();
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    try {
      DbHandler h(path);
      Session s = h.db_session_cls()();
      s.get<m::Lab>(lab_id)->set_title("half-written");
      auto lab = m::make<m::Lab>();
      lab->set_title("big");
      s.add(lab);
      for (int i = 0; i < 8000; ++i) {
        auto n = m::make<m::Node>();
        n->set_label("n" + std::to_string(i));
        n->set_lab(lab);
        for (int k = 0; k < 2; ++k) make_interface(n, k);
      }
      // A small page cache makes the transaction spill pages into the log before it commits.
      h.graph().connection().exec("PRAGMA cache_size=50");
      std::pair<int, int> state{300, fds[1]};
      sqlite3_progress_handler(h.graph().connection().get(), 1000, on_progress, &state);
      s.commit();
    } catch (...) {
      _exit(2);
    }
    _exit(1);  // the commit was expected to be stopped before it finished
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1) << "the child did not reach the middle of its commit";
  close(fds[0]);
  // The transaction has written pages to the log by now.
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 100u * 1024u);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  {
    Connection c(path, SQLITE_OPEN_READONLY);
    Statement check = c.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
  }
  EXPECT_EQ(file_count(path, "lab"), 1);
  EXPECT_EQ(file_count(path, "node"), 2);
  EXPECT_EQ(file_count(path, "interface"), 3);
  DbHandler h(path);
  Session s = h.db_session_cls()();
  EXPECT_EQ(s.get<m::Lab>(lab_id)->title(), "Lab");
  EXPECT_EQ(s.all<m::Node>().size(), 2u);
}

}  // namespace
}  // namespace orvek_core::db::testing
