// jev-creator as root over a scratch root directory: the layout it leaves, reruns, and names
// planted below the root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/jev/tests/jev_test_support.h"
#include "tests/support/skip.h"

namespace pkg::jev {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// What one entry below the root is, without following links.
struct Entry {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;
  std::string link;  // a symbolic link's target
  std::string data;  // a regular file's bytes
  ino_t ino = 0;
  bool operator==(const Entry& o) const {
    return mode == o.mode && uid == o.uid && gid == o.gid && rdev == o.rdev && link == o.link && data == o.data;
  }
};
using Tree = std::map<std::string, Entry>;

using testing::Slurp;

Tree Snapshot(const fs::path& root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    Entry e{st.st_mode, st.st_uid, st.st_gid, st.st_rdev, "", "", st.st_ino};
    if (S_ISLNK(st.st_mode)) e.link = fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) e.data = Slurp(it->path());
    t[it->path().lexically_relative(root).string()] = e;
  }
  return t;
}

class JevCreatorSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("jev-creator makes a device node and gives tmp/run away: needs root");
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    nobody_uid_ = pw->pw_uid;
    nobody_gid_ = pw->pw_gid;
  }
  // Runs jev-creator with -user nobody, the stand-in router as image and jev-splice as runner.
  int Create(const std::string& root, std::vector<std::string> extra = {}, const std::string& image = FAKE_JEV_ROUTER_BIN) {
    std::vector<std::string> args = {"-user", "nobody", "-runner", JEV_SPLICE_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(root);
    args.push_back(image);
    return testing::RunToEnd(JEV_CREATOR_BIN, args, dir_.path().string() + ".out", out_);
  }
  void TearDown() override { fs::remove(dir_.path().string() + ".out"); }

  ScratchDir dir_{"jev-creator-sys"};
  std::string out_;
  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
};

TEST_F(JevCreatorSystem, LayoutModesOwnersDeviceLibrariesAndConfig) {
  const std::string root = dir_ / "lab/node1";  // missing parents are made
  ASSERT_EQ(Create(root), 0) << out_;
  const Tree t = Snapshot(root);
  struct Want {
    const char* path;
    mode_t mode;  // type and permission bits
    bool run_owner;
  } wants[] = {
      {"etc", S_IFDIR | 0755, false},
      // Everyone's, as a system's /tmp: the sticky bit keeps what the runner and the router
      // put there (console log, sockets) from being removed or replaced by another account.
      {"tmp", S_IFDIR | 01777, false},
      {"tmp/run", S_IFDIR | 0755, true},
      {"dev", S_IFDIR | 0755, false},
      {"dev/null", S_IFCHR | 0666, false},
      {"fake_jev_router", S_IFREG | 0555, false},
      {"jev-splice", S_IFREG | 0555, false},
      {"config.json", S_IFREG | 0644, false},
      {"usr/lib/x86_64-linux-gnu", S_IFDIR | 0755, false},
      {"usr/lib/x86_64-linux-gnu/libc.so.6", S_IFREG | 0555, false},
      {"usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", S_IFREG | 0555, false},
      {"usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", S_IFREG | 0555, false},
  };
  for (const auto& w : wants) {
    auto it = t.find(w.path);
    ASSERT_NE(it, t.end()) << w.path << "\n" << out_;
    EXPECT_EQ(it->second.mode, w.mode) << w.path;
    EXPECT_EQ(it->second.uid, w.run_owner ? nobody_uid_ : ::geteuid()) << w.path;
    EXPECT_EQ(it->second.gid, w.run_owner ? nobody_gid_ : ::getegid()) << w.path;
  }
  struct stat root_st {};
  ASSERT_EQ(::stat(root.c_str(), &root_st), 0);
  // Writable by its owner only: nobody else can replace what the runner reads or loads as root.
  EXPECT_EQ(root_st.st_mode & 07777, 0755u);
  EXPECT_EQ(t.at("dev/null").rdev, ::makedev(1, 3));
  EXPECT_TRUE(t.at("fake_jev_router").data == Slurp(FAKE_JEV_ROUTER_BIN));
  EXPECT_TRUE(t.at("usr/lib/x86_64-linux-gnu/libc.so.6").data == Slurp("/usr/lib/x86_64-linux-gnu/libc.so.6"));

  // The loader's paths are relative links to the copies; on this host /lib is a link to usr/lib.
  struct Link {
    const char* path;
    const char* target;
  } links[] = {
      {"lib/x86_64-linux-gnu/libc.so.6", "../../usr/lib/x86_64-linux-gnu/libc.so.6"},
      {"lib/x86_64-linux-gnu/libstdc++.so.6", "../../usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30"},
      {"lib64/ld-linux-x86-64.so.2", "../usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"},
  };
  for (const auto& l : links) {
    ASSERT_TRUE(t.count(l.path)) << l.path;
    EXPECT_TRUE(S_ISLNK(t.at(l.path).mode)) << l.path;
    EXPECT_EQ(t.at(l.path).link, l.target) << l.path;
    EXPECT_TRUE(fs::is_regular_file(fs::path(root) / l.path)) << l.path << " does not resolve inside the root";
  }
  EXPECT_EQ(t.at("config.json").data,
            "{\"memory\":256,\"num-eth\":4,\"num-serial\":0,\"local-app\":10,\"remote-app\":1023,"
            "\"binary\":\"/fake_jev_router\",\"user-id\":" + std::to_string(nobody_uid_) +
                ",\"group-id\":" + std::to_string(nobody_gid_) + "}\n");
  EXPECT_NE(out_.find("creator.cpp:"), std::string::npos);
  EXPECT_NE(out_.find(": Copied /usr/lib/x86_64-linux-gnu/libc.so.6 to " + root + "/usr/lib/x86_64-linux-gnu/libc.so.6\n"),
            std::string::npos)
      << out_;
  // The runner shares libc with the image: its pass copies it no second time.
  std::size_t copies = 0;
  for (std::size_t p = out_.find("Copied /usr/lib/x86_64-linux-gnu/libc.so.6 "); p != std::string::npos;
       p = out_.find("Copied /usr/lib/x86_64-linux-gnu/libc.so.6 ", p + 1)) {
    ++copies;
  }
  EXPECT_EQ(copies, 1u);
}

// Status of `program` run with the root as its file-system root, as jev-runner and the image
// will be: what the copies and links hold is all they have.
int RunInRoot(const std::string& root, std::vector<std::string> args, uid_t uid, gid_t gid, const std::string& out) {
  const pid_t pid = testing::StartLikeRunner({std::move(args), "/tmp/run", out, root, std::make_pair(uid, gid)});
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// (The runner of these tests is a sanitizer build, which cannot run without /proc; the image
// is built plain and shows what a root holds.)
TEST_F(JevCreatorSystem, ThePreparedRootRunsTheImage) {
  const std::string root = dir_ / "root";
  ASSERT_EQ(Create(root), 0) << out_;
  std::ofstream(root + "/tmp/run/NETMAP") << "10:0/0 1023:0\n";
  const std::string out = dir_ / "in-root.out";
  EXPECT_EQ(RunInRoot(root, {"/fake_jev_router", "-n", "256", "-cconfig", "-L", "-e", "1", "-s", "0", "-m", "256", "10", "exit=0:0"},
                      nobody_uid_, nobody_gid_, out),
            0)
      << Slurp(out);
  const std::string report = Slurp(root + "/tmp/run/router.report");
  EXPECT_NE(report.find("cwd /tmp/run\nuid " + std::to_string(nobody_uid_) + "\n"), std::string::npos) << report;
  EXPECT_EQ(Slurp(root + "/tmp/run/nvram_00010"), "boot 1\n");
}

TEST_F(JevCreatorSystem, RerunKeepsLibrariesCopiesProgramsAndReplacesConfigWhole) {
  const std::string root = dir_ / "root";
  ASSERT_EQ(Create(root, {"-memory", "1234567", "-local", "1022", "-remote", "65535", "-eths", "64"}), 0) << out_;
  const Tree first = Snapshot(root);
  ASSERT_EQ(Create(root), 0) << out_;
  const Tree second = Snapshot(root);
  EXPECT_EQ(out_.find("Copied "), std::string::npos) << out_;
  EXPECT_EQ(first.at("usr/lib/x86_64-linux-gnu/libc.so.6").ino, second.at("usr/lib/x86_64-linux-gnu/libc.so.6").ino);
  EXPECT_NE(first.at("fake_jev_router").ino, second.at("fake_jev_router").ino);
  EXPECT_TRUE(second.at("fake_jev_router").data == Slurp(FAKE_JEV_ROUTER_BIN));
  EXPECT_EQ(second.at("config.json").data.rfind("{\"memory\":256,\"num-eth\":4,", 0), 0u);
  EXPECT_EQ(std::count(second.at("config.json").data.begin(), second.at("config.json").data.end(), '\n'), 1);
  EXPECT_EQ(second.at("config.json").data.back(), '\n');
  EXPECT_EQ(second.at("config.json").data.find("1022"), std::string::npos);
  EXPECT_EQ(first.size(), second.size()) << "a rerun left extra names";
}

TEST_F(JevCreatorSystem, RelativeRootAndCopyFalseGiveTheSameTree) {
  ASSERT_EQ(Create(dir_ / "absolute"), 0) << out_;
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  const int rc = Create("relative/root", {"-copy=false"});
  fs::current_path(before);
  ASSERT_EQ(rc, 0) << out_;
  const Tree a = Snapshot(dir_ / "absolute"), b = Snapshot(dir_ / "relative/root");
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [path, e] : a) {
    ASSERT_TRUE(b.count(path)) << path;
    EXPECT_TRUE(e == b.at(path)) << path;
  }
}

TEST_F(JevCreatorSystem, AStaticImageEndsAfterTheFixedDirectories) {
  const std::string root = dir_ / "root";
  EXPECT_EQ(Create(root, {}, FAKE_JEV_STATIC_BIN), 1) << out_;
  EXPECT_NE(out_.find("not a dynamic executable " FAKE_JEV_STATIC_BIN "\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find(": other error: exit status 1, lineNo: "), std::string::npos) << out_;
  for (const char* p : {"etc", "tmp/run", "dev/null"}) EXPECT_TRUE(fs::exists(fs::path(root) / p)) << p;
  for (const char* p : {"usr", "lib", "config.json", "jev-splice"}) EXPECT_FALSE(fs::exists(fs::path(root) / p)) << p;
}

// A root directory that already exists may hold names planted by whoever could write there
// before: they are replaced or refused, never followed to a file outside.
TEST_F(JevCreatorSystem, PlantedNamesNeverReachAFileOutsideTheRoot) {
  const std::string outside = dir_ / "outside";
  auto plant_outside = [&] {
    std::ofstream(outside, std::ios::trunc) << "host file\n";
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  };
  auto outside_intact = [&] {
    struct stat st {};
    ::stat(outside.c_str(), &st);
    return Slurp(outside) == "host file\n" && (st.st_mode & 07777) == 0600;
  };

  // dev is a directory of someone else's holding null -> a host file.
  plant_outside();
  {
    const std::string root = dir_ / "r-dev";
    fs::create_directories(fs::path(root) / "dev");
    fs::create_symlink(outside, fs::path(root) / "dev/null");
    EXPECT_EQ(Create(root), 1) << out_;
    EXPECT_NE(out_.find("other error: " + root + "/dev/null exists and is not the null device"), std::string::npos) << out_;
    EXPECT_TRUE(outside_intact());
  }
  // dev itself a link to a directory outside: refused, nothing made there.
  {
    const std::string root = dir_ / "r-devlink";
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directories(root);
    fs::create_directory_symlink(dir_ / "elsewhere", fs::path(root) / "dev");
    EXPECT_EQ(Create(root), 1) << out_;
    EXPECT_NE(out_.find("open " + root + "/dev: Not a directory"), std::string::npos) << out_;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  }
  // config.json and the image's copy are links to a host file: each is replaced by a file.
  for (const char* name : {"config.json", "fake_jev_router", "jev-splice"}) {
    plant_outside();
    const std::string root = dir_ / (std::string("r-") + name);
    fs::create_directories(root);
    fs::create_symlink(outside, fs::path(root) / name);
    EXPECT_EQ(Create(root), 0) << out_;
    EXPECT_TRUE(outside_intact()) << name;
    struct stat st {};
    ASSERT_EQ(::lstat((fs::path(root) / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  // A library's copy planted as a link counts as present (it is never written through), and a
  // library directory planted as a link to a directory outside is refused.
  plant_outside();
  {
    const std::string root = dir_ / "r-lib";
    fs::create_directories(fs::path(root) / "usr/lib/x86_64-linux-gnu");
    fs::create_symlink(outside, fs::path(root) / "usr/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_EQ(Create(root), 0) << out_;
    EXPECT_TRUE(outside_intact());
    EXPECT_TRUE(fs::is_symlink(fs::path(root) / "usr/lib/x86_64-linux-gnu/libc.so.6"));
    EXPECT_EQ(out_.find("Copied /usr/lib/x86_64-linux-gnu/libc.so.6 "), std::string::npos) << out_;
  }
  {
    const std::string root = dir_ / "r-usr";
    fs::create_directories(dir_ / "host-usr");
    fs::create_directories(root);
    fs::create_directory_symlink(dir_ / "host-usr", fs::path(root) / "usr");
    EXPECT_EQ(Create(root), 1) << out_;
    EXPECT_NE(out_.find("open " + root + "/usr: Not a directory"), std::string::npos) << out_;
    EXPECT_TRUE(fs::is_empty(dir_ / "host-usr"));
  }
  // A regular file at dev/null is no device either.
  {
    const std::string root = dir_ / "r-devfile";
    fs::create_directories(fs::path(root) / "dev");
    std::ofstream(fs::path(root) / "dev/null") << "x";
    EXPECT_EQ(Create(root), 1) << out_;
    EXPECT_NE(out_.find("exists and is not the null device"), std::string::npos) << out_;
  }
}

}  // namespace
}  // namespace pkg::jev
