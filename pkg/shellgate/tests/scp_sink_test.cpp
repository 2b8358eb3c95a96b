#include "pkg/shellgate/scp_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

namespace shellgate {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A drop folder and, beside it, a place outside it that planted links point to.
class ScpSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scp_sink_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    drop_ = tmp_ / "drop";
    outside_ = tmp_ / "outside";
    fs::create_directories(drop_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "victim.txt") << "untouched";
    fs::create_symlink(outside_ / "victim.txt", drop_ / "file-link");
    fs::create_symlink(outside_, drop_ / "dir-link");
    root_ = ::open(drop_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    if (root_ >= 0) ::close(root_);
    fs::remove_all(tmp_);
  }

  // Runs a whole upload (the client's bytes, split at `chunk`); returns what the sink answered.
  std::string Run(ScpSinkOptions o, const std::string& input, std::size_t chunk = 7) {
    ScpSink sink(root_, std::move(o));
    std::string replies(sink.Output());
    sink.Consumed(replies.size());
    for (std::size_t i = 0; i < input.size() && !sink.Finished(); i += chunk) {
      sink.Take(input.data() + i, std::min(chunk, input.size() - i));
      replies += sink.Output();
      sink.Consumed(sink.Output().size());
    }
    failed_ = sink.Failed();
    finished_ = sink.Finished();
    at_rest_ = sink.AtRest();
    return replies;
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadAll(outside_ / "victim.txt"), "untouched");
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside_)) ++n;
    EXPECT_EQ(n, 1u) << "something was written outside the drop folder";
  }

  fs::path tmp_, drop_, outside_;
  int root_ = -1;
  bool failed_ = false, finished_ = false, at_rest_ = false;
};

const std::string kOk(1, '\0');

TEST_F(ScpSinkTest, FilesLandInTheDropFolder) {
  // A file named by the target, then one into the folder itself under the client's name.
  std::string r = Run({.target = "disk.qcow2"}, "C0644 5 local.bin\nhello" + kOk);
  EXPECT_EQ(r, kOk + kOk + kOk);
  EXPECT_FALSE(failed_);
  EXPECT_TRUE(at_rest_);
  EXPECT_EQ(ReadAll(drop_ / "disk.qcow2"), "hello");

  r = Run({.target = "."}, "C0600 3 image.bin\nabc" + kOk + "C0644 0 empty\n" + kOk, 1);
  EXPECT_EQ(r, std::string(5, '\0'));
  EXPECT_EQ(ReadAll(drop_ / "image.bin"), "abc");
  EXPECT_TRUE(fs::exists(drop_ / "empty"));

  // A shorter file over a longer one leaves nothing of the old.
  Run({.target = "disk.qcow2"}, "C0644 2 x\nhi" + kOk);
  EXPECT_EQ(ReadAll(drop_ / "disk.qcow2"), "hi");
}

// Whichever way an upload names a planted link (the target itself, a name inside the folder, a
// directory link as the target), nothing is written through it and the client is told.
TEST_F(ScpSinkTest, PlantedLinksAreNeverWrittenThrough) {
  struct Case {
    ScpSinkOptions opts;
    std::string input;
  } cases[] = {
      // What a client sends up to the refusal: it sends no data for a refused file.
      {{.target = "file-link"}, "C0644 4 a\n"},
      {{.target = "."}, "C0644 4 file-link\n"},
      {{.target = "dir-link"}, "C0644 4 victim.txt\n"},
      {{.target = "dir-link"}, "C0644 4 new.txt\n"},
      {{.target = "dir-link", .recursive = true}, "D0755 0 sub\n"},
      {{.target = ".", .recursive = true}, "D0755 0 dir-link\n"},
      {{.target = ".", .recursive = true}, "D0755 0 real\nC0644 4 inner-link\n"},
      {{.target = "dir-link", .target_dir = true}, ""},
  };
  fs::create_directory(drop_ / "real");
  fs::create_symlink(outside_ / "victim.txt", drop_ / "real" / "inner-link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts.target + " / " + c.input.substr(0, c.input.find('\n')));
    const std::string r = Run(c.opts, c.input);
    EXPECT_TRUE(failed_);
    EXPECT_NE(r.find("\x01scp: "), std::string::npos) << r;
    ExpectOutsideUntouched();
    EXPECT_TRUE(fs::is_symlink(drop_ / "file-link"));
    EXPECT_TRUE(fs::is_symlink(drop_ / "dir-link"));
  }
}

TEST_F(ScpSinkTest, RecursiveUploadsTimesAndModes) {
  // With -p the client's times and mode land, the set-id bits never do.
  const std::string input = "T1600000000 0 1600000001 0\nD4755 0 tree\nT1500000000 0 1500000001 0\nC6755 3 run\nabc" +
                            kOk + "D0700 0 inner\nC0644 1 leaf\nz" + kOk + "E\nE\n";
  std::string r = Run({.target = ".", .recursive = true, .preserve = true}, input, 5);
  EXPECT_EQ(r, std::string(11, '\0'));
  EXPECT_FALSE(failed_);
  EXPECT_EQ(ReadAll(drop_ / "tree" / "run"), "abc");
  EXPECT_EQ(ReadAll(drop_ / "tree" / "inner" / "leaf"), "z");
  struct stat st {};
  ASSERT_EQ(::stat((drop_ / "tree" / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  ASSERT_EQ(::stat((drop_ / "tree").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

// A hard link planted in the folder (to a file outside it) is replaced by the upload, never
// written into: whether the upload names it as the target or by the client's name.
TEST_F(ScpSinkTest, HardLinksAreReplacedNotWrittenThrough) {
  struct Case {
    ScpSinkOptions opts;
    std::string input;
  } cases[] = {
      {{.target = "hlink"}, "C0644 4 local\nevil" + kOk},
      {{.target = "."}, "C0644 4 hlink\nevil" + kOk},
      {{.target = "hlink", .preserve = true}, "T1 0 1 0\nC0600 4 local\nevil" + kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, c.input.find('\n')));
    fs::remove(drop_ / "hlink");
    fs::create_hard_link(outside_ / "victim.txt", drop_ / "hlink");
    Run(c.opts, c.input);
    EXPECT_FALSE(failed_);
    EXPECT_EQ(ReadAll(drop_ / "hlink"), "evil");
    EXPECT_EQ(fs::hard_link_count(drop_ / "hlink"), 1u);
    ExpectOutsideUntouched();
    EXPECT_EQ(fs::hard_link_count(outside_ / "victim.txt"), 1u);
  }
}

// Input that ends inside a file (a cut connection) leaves the final name as it was: absent for
// a new file, the old content for one being replaced; no temporary is left behind either.
TEST_F(ScpSinkTest, ACutUploadNeverShowsUnderItsName) {
  std::ofstream(drop_ / "old.img") << "the old content";
  for (const std::string name : {"new.img", "old.img"}) {
    SCOPED_TRACE(name);
    Run({.target = "."}, "C0644 100 " + name + "\n" + std::string(60, 'n'));
    EXPECT_FALSE(at_rest_);
  }
  EXPECT_FALSE(fs::exists(drop_ / "new.img"));
  EXPECT_EQ(ReadAll(drop_ / "old.img"), "the old content");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(drop_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir-link", "file-link", "old.img"}));
}

// Nothing others could write lands, with or without -p; a directory made keeps the folder's
// set-group-id bit, so what lands below it keeps the folder's group.
TEST_F(ScpSinkTest, ModesOthersCouldWriteAreMasked) {
  fs::permissions(drop_, fs::perms::set_gid, fs::perm_options::add);
  const std::string input = "D2777 0 a\nC7777 1 f\nx" + kOk + "E\nD6777 0 b\nE\nD0777 0 c\nE\n";
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve ? "-p" : "no -p");
    fs::remove_all(drop_ / "a");
    fs::remove_all(drop_ / "b");
    fs::remove_all(drop_ / "c");
    Run({.target = ".", .recursive = true, .preserve = preserve}, input);
    EXPECT_FALSE(failed_);
    struct stat st {};
    ASSERT_EQ(::stat((drop_ / "a" / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07002, 0u) << std::oct << st.st_mode;
    for (const char* dir : {"a", "b", "c"}) {
      ASSERT_EQ(::stat((drop_ / dir).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 02775u) << dir << " " << std::oct << st.st_mode;
    }
  }
}

// File data written by the caller (off the feeding thread) in place of Take: the file lands
// whole when every part is reported; a part that failed keeps the file from taking its name.
TEST_F(ScpSinkTest, FileDataWrittenByTheCaller) {
  for (const int error : {0, EIO}) {
    SCOPED_TRACE(error);
    fs::remove(drop_ / "out.img");
    ScpSink sink(root_, {.target = "."});
    sink.Consumed(sink.Output().size());
    const std::string line = "C0644 10 out.img\n";
    sink.Take(line.data(), line.size());
    ASSERT_EQ(sink.DataAhead(), 10u);
    ASSERT_GE(sink.DataFile(), 0);
    ASSERT_EQ(::write(sink.DataFile(), "01234", 5), 5);
    sink.DataWritten(5, 0);
    EXPECT_EQ(sink.DataAhead(), 5u);
    EXPECT_FALSE(fs::exists(drop_ / "out.img")) << "shown before it was whole";
    ASSERT_EQ(::write(sink.DataFile(), "56789", 5), 5);
    sink.DataWritten(5, error);
    EXPECT_EQ(sink.DataAhead(), 0u);
    sink.Take(kOk.data(), 1);
    EXPECT_EQ(fs::exists(drop_ / "out.img"), error == 0);
    if (error == 0) {
      EXPECT_EQ(ReadAll(drop_ / "out.img"), "0123456789");
    }
    EXPECT_EQ(sink.Failed(), error != 0);
    EXPECT_TRUE(sink.AtRest());
  }
}

// Malformed or hostile lines end the transfer with an error to the client; nothing is written.
TEST_F(ScpSinkTest, BadLinesEndTheTransfer) {
  const std::string cases[] = {
      "C0644 3 ../escape\nabc",
      "C0644 3 a/b\nabc",
      "C0644 3 ..\nabc",
      "C0644 3 .\nabc",
      "C0644 3 \nabc",
      "C0944 3 x\nabc",
      "C064 3 x\nabc",
      "C0644 x y\nabc",
      "C0644 99999999999999999999999 x\n",
      "D0755 0 dir\n",  // without -r
      "E\n",
      "T1 2\n",
      "X\n",
      "\n",
      "\x02scp: giving up\n",
      std::string(kScpMaxLine + 10, 'C'),
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input.substr(0, 40));
    const std::string r = Run({.target = "."}, input);
    EXPECT_TRUE(finished_);
    EXPECT_TRUE(failed_);
    EXPECT_NE(r.find("\x01scp: "), std::string::npos);
  }
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(drop_)) ++n;
  EXPECT_EQ(n, 2u) << "only the two planted links";
  ExpectOutsideUntouched();
}

// The client's own trouble with one file is noted and the transfer goes on; an input that ends
// inside a file is not at rest.
TEST_F(ScpSinkTest, ClientErrorsAndCutInput) {
  std::string r = Run({.target = "."}, "\x01scp: local: Permission denied\nC0644 2 b\nok" + kOk);
  EXPECT_FALSE(finished_);
  EXPECT_TRUE(failed_);
  EXPECT_EQ(r, std::string(3, '\0'));
  EXPECT_EQ(ReadAll(drop_ / "b"), "ok");

  Run({.target = "."}, "C0644 10 cut\nabc");
  EXPECT_FALSE(at_rest_);
  Run({.target = "."}, "C0644 1");
  EXPECT_FALSE(at_rest_);
}

}  // namespace
}  // namespace shellgate
