/*
 * Checks History through real files and in memory: what is kept, what reaches the disk, which
 * paths are refused, and how a backward search moves through the entries. The file tests share a
 * fixture that gives each one an empty directory of its own and removes it afterwards.
 */
#include "pkg/kit/lineedit/history.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pkg::kit::lineedit {
namespace {

namespace fs = std::filesystem;

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen at the same time apart; remove_all
    // clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("lineedit-hist-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(HistoryFile, LinesSurviveAReopenAndTheFileIsPrivate) {
  const std::string path = Path("h");
  {
    // The scope ends the first History before the file is examined and opened again.
    History h;
    ASSERT_TRUE(h.Open(path));
    h.Add("list");
    h.Add("list");  // a repeat of the newest is not kept twice
    h.Add("");
    h.Add("open /lab_1/n0/0");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(path), "list\nopen /lab_1/n0/0\n");
  History again;
  ASSERT_TRUE(again.Open(path));
  EXPECT_EQ(again.entries(), (std::vector<std::string>{"list", "open /lab_1/n0/0"}));
}

TEST_F(HistoryFile, KeepsTheNewestEntriesAndTrimsTheFile) {
  const std::string path = Path("h");
  {
    std::ofstream out(path);
    for (int i = 0; i < 10; ++i) out << "cmd" << i << "\n";
  }
  ::chmod(path.c_str(), 0600);
  History h(3);
  ASSERT_TRUE(h.Open(path));
  EXPECT_EQ(h.entries(), (std::vector<std::string>{"cmd7", "cmd8", "cmd9"}));
  h.Add("new");
  EXPECT_EQ(h.entries(), (std::vector<std::string>{"cmd8", "cmd9", "new"}));
  // The file may run ahead of the limit: "cmd7" has left memory to make room for "new" but is
  // still on disk, which gives four lines for a limit of three.
  EXPECT_EQ(Read(path), "cmd7\ncmd8\ncmd9\nnew\n");
}

TEST_F(HistoryFile, UnusableFilesMeanAHistoryInMemoryOnly) {
  const std::string target = Path("target");
  { std::ofstream(target) << "secret\n"; }
  const std::string link = Path("link");
  fs::create_symlink(target, link);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A symbolic link, a FIFO, a file in a directory that does not exist, and the directory itself.
  // A plain blocking open of a FIFO waits for the other end, so a mistake there could show as a
  // hang.
  for (const std::string& path : {link, fifo, Path("missing-dir/h"), Path("")}) {
    History h;
    EXPECT_FALSE(h.Open(path)) << path;
    EXPECT_FALSE(h.saved());
    h.Add("kept in memory");
    EXPECT_EQ(h.entries(), std::vector<std::string>{"kept in memory"}) << path;
  }
  EXPECT_EQ(Read(target), "secret\n");  // never written through the link
}

TEST(History, SearchBackwardWithAndWithoutLetterCase) {
  History h;
  h.Add("Show Labs");
  h.Add("list");
  h.Add("labs");
  h.Add("\xc3\x84rger");  // "Ärger"
  // The second argument is an exclusive upper index: the entry count searches everything, and
  // passing the last match's index moves on to older entries.
  auto m = h.SearchBackward(U"lab", h.entries().size(), false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 2u);
  m = h.SearchBackward(U"lab", m->index, false);
  EXPECT_FALSE(m);  // "Show Labs" differs in case
  // Starting at 2 skips "labs" at index 2, so the match is "Show Labs" at index 0, five characters
  // in.
  m = h.SearchBackward(U"LAB", 2, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 0u);
  EXPECT_EQ(m->position, 5u);
  m = h.SearchBackward(U"\u00e4r", h.entries().size(), true);  // "är" finds "Är"
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 3u);
  EXPECT_FALSE(h.SearchBackward(U"zzz", h.entries().size(), true));
}

}  // namespace
}  // namespace pkg::kit::lineedit
