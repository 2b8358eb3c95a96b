// The directory checks as one table, over a temporary tree standing in for the fixed directories.
#include "pkg/diskwright/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pkg::diskwright {
namespace {

namespace fs = std::filesystem;

// The rules work on the text alone. In "a/../.." the first ".." cancels "a" and the second has
// nothing left to cancel, so ".." remains; after a leading slash such a leftover is dropped, as in
// "/../a".
TEST(DiskwrightCleanPath, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"a//b", "a/b"},         {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},  {"a/b/", "a/b"},         {"../../a", "../../a"},
      {"a/../..", ".."},   {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Builds a fresh tree for each test: two allowed directories, images and dropfolder, and next to
// them places that must be refused. The links, the pipe or device and the socket give the checks
// one example of each file type they tell apart.
class DiskwrightPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/diskwright_paths_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    images_ = root_ + "/images";
    drop_ = root_ + "/dropfolder";
    fs::create_directories(images_ + "/node1/sub");
    fs::create_directories(drop_);
    // Shares the leading text of images, so a check that compared bare string prefixes without a
    // following slash would wrongly accept it.
    fs::create_directories(root_ + "/images2");
    fs::create_directories(root_ + "/outside");
    std::ofstream(images_ + "/node1/disk.qcow2") << "disk";
    std::ofstream(drop_ + "/upload.img") << "upload";
    std::ofstream(root_ + "/outside/victim") << "victim";
    fs::create_directory_symlink(images_ + "/node1", images_ + "/linkdir");
    fs::create_symlink(images_ + "/node1/disk.qcow2", images_ + "/inlink");
    fs::create_symlink(root_ + "/outside/victim", images_ + "/outlink");
    // A device needs root; a named pipe is just as little a regular file.
    if (::geteuid() != 0 || ::mknod((images_ + "/special").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
      ASSERT_EQ(::mkfifo((images_ + "/special").c_str(), 0600), 0);
    }
    const std::string sock = images_ + "/node1/ctl.sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    // Binding creates the socket file, and closing the descriptor leaves it in place, so no
    // listener is needed for the checks to find it.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }
  // remove_all deletes links themselves and does not descend into what they point to.
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, images_, drop_;
};

TEST_F(DiskwrightPaths, DestinationsAndSourcesAsOneTable) {
  // kDest names something that must not exist yet, kDestExisting something that must. kSource
  // refuses a link as the last component, while kSourceFollow accepts one whose target lies in an
  // allowed directory.
  enum Kind { kDest, kDestExisting, kSource, kSourceFollow };
  struct Case {
    Kind kind;
    std::string path;  // "@" stands for the temporary root
    std::string want;  // expected error, with "@" for the root; "" passes; "lstat" any system error
  };
  // Links are judged by position: one among the parent directories gives "linked path", one as the
  // last component of an existing destination gives "special path". An allowed directory itself is
  // no destination, while a directory or socket below it is accepted as an existing one.
  const std::vector<Case> cases = {
      // destinations
      {kDest, "@/images/node1/new.qcow2", ""},
      {kDest, "@/images/../x", "unclean path '@/images/../x'"},
      {kDest, "@/images/node1/", "unclean path '@/images/node1/'"},
      {kDest, "images/x", "illegal path 'images/x'"},
      {kDestExisting, "@/images", "illegal path '@/images'"},
      {kDest, "@/images2/x", "illegal path '@/images2/x'"},
      {kDest, "@/images/linkdir/x", "linked path '@/images/linkdir/x'"},
      {kDest, "@/images/missing/x", "lstat"},
      {kDest, "@/images/node1/disk.qcow2", "present path '@/images/node1/disk.qcow2'"},
      {kDestExisting, "@/images/node1/disk.qcow2", ""},
      {kDestExisting, "@/images/node1/sub", ""},
      {kDestExisting, "@/images/node1/ctl.sock", ""},
      {kDestExisting, "@/images/inlink", "special path '@/images/inlink'"},
      {kDestExisting, "@/images/special", "special path '@/images/special'"},
      {kDestExisting, "@/images/node1/gone", "lstat"},
      // sources
      {kSource, "@/images/node1/disk.qcow2", ""},
      {kSource, "@/dropfolder/upload.img", ""},
      {kSource, "@/outside/victim", "illegal path '@/outside/victim'"},
      {kSource, "@/images/../outside/victim", "unclean path '@/images/../outside/victim'"},
      {kSource, "@/images/inlink", "illegal path '@/images/inlink'"},
      {kSourceFollow, "@/images/inlink", ""},
      {kSourceFollow, "@/images/outlink", "illegal path '@/images/outlink'"},
      {kSource, "@/images/node1/sub", "illegal path '@/images/node1/sub'"},
      {kSourceFollow, "@/images/node1/sub", "@/images/node1/sub is not a regular file"},
      {kSource, "@/images/special", "illegal path '@/images/special'"},
      {kSource, "@/images/linkdir/disk.qcow2", "linked path '@/images/linkdir/disk.qcow2'"},
  };
  auto expand = [&](std::string s) {
    // Replaces one "@" per round until none is left, so the loop ends only as long as root_
    // contains no "@" of its own.
    for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, root_);
    return s;
  };
  const std::vector<std::string> allowed = {images_, drop_};
  for (const auto& c : cases) {
    const std::string path = expand(c.path), want = expand(c.want);
    std::string error;
    int parent = -1;
    if (c.kind == kDest || c.kind == kDestExisting) {
      auto r = CheckDestination(path, c.kind == kDestExisting, allowed);
      error = r.error;
      // The number is taken out because r ends with this block; below it is only compared with 0
      // and never used as a descriptor.
      parent = r.held.parent.get();
    } else {
      // Copy follows an in-directory link and names a non-file as such; the others refuse both.
      const bool copy = c.kind == kSourceFollow;
      auto r = CheckSource(path, allowed, copy, !copy);
      error = r.error;
      parent = r.held.parent.get();
      // A source that passes also comes with its file already open, so the caller need not open it
      // again by name.
      if (error.empty()) {
        EXPECT_TRUE(r.file.ok()) << path;
      }
    }
    // The rest of such a message is left unchecked; the prefix alone shows that the lookup failed,
    // rather than a rule refusing the path.
    if (want == "lstat") {
      EXPECT_TRUE(error.starts_with("lstat ")) << path << ": " << error;
    } else {
      EXPECT_EQ(error, want) << path;
    }
    // -1 would mean that a check passed without holding the parent directory, which later steps
    // need in order to work without the path.
    if (want.empty()) {
      EXPECT_GE(parent, 0) << path;
    }
  }
}

// A directory descriptor refers to the directory and not to its name, so a file created through it
// follows the rename.
TEST_F(DiskwrightPaths, HeldParentSurvivesASwapOfItsName) {
  auto r = CheckDestination(images_ + "/node1/new.qcow2", false, {images_});
  ASSERT_EQ(r.error, "");
  // The checked directory is renamed away and a link to elsewhere takes its name.
  fs::rename(images_ + "/node1", images_ + "/moved");
  fs::create_directory_symlink(root_ + "/outside", images_ + "/node1");
  // Uses just the last component relative to the held descriptor. Opening the full path here would
  // go through the new link and create the file in outside.
  const int fd = ::openat(r.held.parent.get(), r.held.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(images_ + "/moved/new.qcow2"));
  EXPECT_FALSE(fs::exists(root_ + "/outside/new.qcow2"));
}

}  // namespace
}  // namespace pkg::diskwright
