#include "pkg/shellgate/sftp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace shellgate {
namespace {

namespace fs = std::filesystem;

// A client's side of the protocol, as bytes.
struct Out {
  std::string b;
  Out& U8(std::uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Out& U32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    return *this;
  }
  Out& U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v >> 32)).U32(static_cast<std::uint32_t>(v)); }
  Out& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    b.append(s);
    return *this;
  }
  // The packet with its length in front.
  std::string Framed() const { return Out().U32(static_cast<std::uint32_t>(b.size())).b + b; }
};

std::string Init() { return Out().U8(1).U32(3).Framed(); }

struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t status = 0xffffffff;  // STATUS
  std::string handle;                 // HANDLE
  std::string data;                   // DATA
  std::vector<std::string> names;     // NAME
  std::uint32_t perms = 0;            // ATTRS
  std::uint64_t size = 0;
};

class In {
 public:
  explicit In(std::string_view s) : s_(s) {}
  bool empty() const { return s_.empty(); }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s_.at(i));
    s_.remove_prefix(4);
    return v;
  }
  std::uint64_t U64() {
    const std::uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  std::uint8_t U8() {
    const auto v = static_cast<std::uint8_t>(s_.at(0));
    s_.remove_prefix(1);
    return v;
  }
  std::string Str() {
    const std::uint32_t n = U32();
    std::string v(s_.substr(0, n));
    s_.remove_prefix(n);
    return v;
  }
  void Attrs(Reply& r) {
    const std::uint32_t f = U32();
    if (f & 1) r.size = U64();
    if (f & 2) U64();
    if (f & 4) r.perms = U32();
    if (f & 8) U64();
  }

 private:
  std::string_view s_;
};

std::vector<Reply> Parse(std::string_view bytes) {
  std::vector<Reply> out;
  In in(bytes);
  while (!in.empty()) {
    const std::uint32_t len = in.U32();
    (void)len;
    Reply r;
    r.type = in.U8();
    r.id = in.U32();
    switch (r.type) {
      case 101:
        r.status = in.U32();
        in.Str();
        in.Str();
        break;
      case 102: r.handle = in.Str(); break;
      case 103: r.data = in.Str(); break;
      case 104: {
        const std::uint32_t n = in.U32();
        for (std::uint32_t i = 0; i < n; ++i) {
          r.names.push_back(in.Str());
          in.Str();
          in.Attrs(r);
        }
        break;
      }
      case 105: in.Attrs(r); break;
      default: break;
    }
    out.push_back(r);
  }
  return out;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A drop folder "drop" inside a temporary folder that also holds a file outside it.
class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sftp_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    drop_ = tmp_ / "drop";
    fs::create_directories(drop_ / "d");
    std::ofstream(drop_ / "a") << "inside";
    std::ofstream(drop_ / "d" / "f") << "deeper";
    std::ofstream(tmp_ / "outside") << "host file";
    fs::create_symlink("a", drop_ / "in");
    fs::create_symlink(tmp_ / "outside", drop_ / "abs_out");
    fs::create_symlink("../outside", drop_ / "rel_out");
    fs::create_symlink("..", drop_ / "d" / "up");
    root_ = ::open(drop_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
    server_ = std::make_unique<SftpServer>(root_);
    Send(Init());
  }
  void TearDown() override {
    server_.reset();
    if (root_ >= 0) ::close(root_);
    fs::remove_all(tmp_);
  }

  // Feeds the packets and returns the answers they produced.
  std::vector<Reply> Send(const std::string& bytes) {
    EXPECT_EQ(server_->Take(bytes.data(), bytes.size()), bytes.size());
    const std::string out(server_->Output());
    server_->Consumed(out.size());
    return Parse(out);
  }
  Reply One(const Out& packet) {
    auto r = Send(packet.Framed());
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Reply{} : r[0];
  }
  std::uint32_t Status(const Out& packet) { return One(packet).status; }
  // An open answered with a handle, or "" with the status in `status`.
  std::string Open(const std::string& path, std::uint32_t pflags, std::uint32_t* status = nullptr,
                   std::uint32_t mode = 0644) {
    const Reply r = One(Out().U8(3).U32(next_++).Str(path).U32(pflags).U32(4).U32(mode));
    if (status) *status = r.status;
    return r.handle;
  }

  // What the drop folder holds, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(drop_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path tmp_, drop_;
  int root_ = -1;
  std::unique_ptr<SftpServer> server_;
  std::uint32_t next_ = 1;
};

TEST(CleanSftpPath, RootedAtTheDropFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {".", "/"},          {"/", "/"},         {"a", "/a"},
      {"/a/./b/", "/a/b"}, {"a/../b", "/b"},   {"..", "/"},        {"/../x", "/x"},
      {"../../etc", "/etc"}, {"a//b", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanSftpPath(in), want) << in;
}

TEST_F(SftpTest, PathsResolveOnlyBelowTheDropFolder) {
  struct Case {
    std::string path;
    int err;  // 0: opens
  } cases[] = {
      {"a", 0},           {"/a", 0},          {"///a", 0},        {"d/../a", 0},
      {"/", 0},           {"", 0},            {"d/f", 0},         {"in", 0},
      {"d/up/a", 0},      {"..", EXDEV},      {"../outside", EXDEV}, {"/../outside", EXDEV},
      {"d/../../outside", EXDEV}, {"abs_out", EXDEV}, {"rel_out", EXDEV}, {"d/up/..", EXDEV},
      {"nothing", ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    const int fd = OpenBeneath(root_, c.path, O_RDONLY);
    if (c.err == 0) {
      EXPECT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
    }
    if (fd >= 0) ::close(fd);
  }
}

// Every request resolves its path anew: a link planted after a look at the name is refused
// when it points out, and the host file stays as it was.
TEST_F(SftpTest, LinkPlantedAfterACheckIsRefused) {
  EXPECT_EQ(Status(Out().U8(17).U32(1).Str("late")), 2u);  // no such file yet
  fs::create_symlink(tmp_ / "outside", drop_ / "late");
  std::uint32_t st = 0;
  EXPECT_EQ(Open("late", 2 | 8 | 0x10, &st), "");
  EXPECT_EQ(st, 3u);
  EXPECT_EQ(Status(Out().U8(9).U32(2).Str("late").U32(4).U32(0777)), 3u);
  EXPECT_EQ(ReadText(tmp_ / "outside"), "host file");
  EXPECT_EQ(fs::status(tmp_ / "outside").permissions(), fs::status(drop_ / "a").permissions());
}

TEST_F(SftpTest, UploadReadBackAndDirectoryOperations) {
  const std::string h = Open("/up.bin", 2 | 8 | 0x10, nullptr, 0600);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(Status(Out().U8(6).U32(5).Str(h).U64(0).Str("hello ")), 0u);
  EXPECT_EQ(Status(Out().U8(6).U32(6).Str(h).U64(6).Str("world")), 0u);
  EXPECT_EQ(Status(Out().U8(4).U32(7).Str(h)), 0u);
  EXPECT_EQ(ReadText(drop_ / "up.bin"), "hello world");
  EXPECT_EQ(fs::status(drop_ / "up.bin").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string r = Open("up.bin", 1);
  Reply data = One(Out().U8(5).U32(8).Str(r).U64(6).U32(100));
  EXPECT_EQ(data.type, 103);
  EXPECT_EQ(data.data, "world");
  EXPECT_EQ(Status(Out().U8(5).U32(9).Str(r).U64(11).U32(100)), 1u);  // end of file
  Reply attrs = One(Out().U8(8).U32(10).Str(r));
  EXPECT_EQ(attrs.type, 105);
  EXPECT_EQ(attrs.size, 11u);
  EXPECT_EQ(Status(Out().U8(4).U32(11).Str(r)), 0u);
  EXPECT_EQ(Status(Out().U8(4).U32(12).Str(r)), 4u);  // closed already

  EXPECT_EQ(Status(Out().U8(14).U32(20).Str("/sub").U32(0)), 0u);
  EXPECT_TRUE(fs::is_directory(drop_ / "sub"));
  EXPECT_EQ(Status(Out().U8(18).U32(21).Str("up.bin").Str("sub/moved")), 0u);
  EXPECT_TRUE(fs::exists(drop_ / "sub" / "moved"));
  // An existing target is an error, never replaced.
  EXPECT_EQ(Status(Out().U8(18).U32(22).Str("a").Str("/sub/moved")), 4u);
  EXPECT_EQ(ReadText(drop_ / "sub" / "moved"), "hello world");
  EXPECT_EQ(Status(Out().U8(15).U32(23).Str("sub")), 4u);  // not empty
  EXPECT_EQ(Status(Out().U8(13).U32(24).Str("sub/moved")), 0u);
  EXPECT_EQ(Status(Out().U8(15).U32(25).Str("sub")), 0u);
  EXPECT_FALSE(fs::exists(drop_ / "sub"));

  const Reply dh = One(Out().U8(11).U32(30).Str("/"));
  ASSERT_EQ(dh.type, 102);
  std::vector<std::string> names;
  for (;;) {
    Reply n = One(Out().U8(12).U32(31).Str(dh.handle));
    if (n.type != 104) {
      EXPECT_EQ(n.status, 1u);
      break;
    }
    names.insert(names.end(), n.names.begin(), n.names.end());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "abs_out", "d", "in", "rel_out"}));
  EXPECT_EQ(Status(Out().U8(4).U32(32).Str(dh.handle)), 0u);

  const Reply rp = One(Out().U8(16).U32(40).Str("d/../../.."));
  ASSERT_EQ(rp.names.size(), 1u);
  EXPECT_EQ(rp.names[0], "/");
}

// Requests that would leave the folder, hand out a file, or set more than permission bits.
TEST_F(SftpTest, RefusedAndMaskedRequests) {
  struct Case {
    const char* what;
    Out packet;
    std::uint32_t status;
  } cases[] = {
      {"open outside", Out().U8(3).U32(1).Str("../x").U32(2 | 8).U32(0), 3},
      {"open through a link out", Out().U8(3).U32(1).Str("abs_out").U32(1).U32(0), 3},
      {"stat outside", Out().U8(17).U32(1).Str("/../outside"), 3},
      {"lstat of a link out is the link", Out().U8(7).U32(1).Str("rel_out"), 0xffffffff},
      {"mkdir outside", Out().U8(14).U32(1).Str("../newdir").U32(0), 3},
      {"remove outside", Out().U8(13).U32(1).Str("d/up/../outside"), 3},
      {"remove the folder", Out().U8(15).U32(1).Str("/"), 3},
      {"rename out", Out().U8(18).U32(1).Str("a").Str("../a"), 3},
      {"rename in from outside", Out().U8(18).U32(1).Str("../outside").Str("b"), 3},
      {"symlink", Out().U8(20).U32(1).Str("x").Str("/"), 3},
      {"chown", Out().U8(9).U32(1).Str("a").U32(2).U32(0).U32(0), 3},
      {"readlink", Out().U8(19).U32(1).Str("in"), 8},
      {"extension", Out().U8(200).U32(1).Str("posix-rename@openssh.com").Str("a").Str("b"), 8},
      {"directory as a file", Out().U8(3).U32(1).Str("d").U32(1).U32(0), 4},
      {"unknown handle", Out().U8(5).U32(1).Str("zzzz").U64(0).U32(10), 4},
  };
  std::vector<std::string> trace;
  server_->SetTrace([&](const std::string& line) { trace.push_back(line); });
  for (const auto& c : cases) EXPECT_EQ(One(c.packet).status, c.status) << c.what;
  EXPECT_EQ(trace.size(), std::size(cases));
  EXPECT_EQ(trace.at(9), "sftp symlink (id 1): Permission denied");
  EXPECT_EQ(trace.at(3), "sftp lstat (id 1): answered");
  EXPECT_EQ(ReadText(tmp_ / "outside"), "host file");
  EXPECT_TRUE(fs::exists(drop_ / "a"));
  EXPECT_FALSE(fs::exists(tmp_ / "newdir"));
  EXPECT_FALSE(fs::exists(drop_ / "x"));
  EXPECT_FALSE(server_->Failed());

  // Set-id and sticky bits, and others' write, never land; the open's mode is masked the same
  // way; a directory keeps its set-group-id bit.
  EXPECT_EQ(Status(Out().U8(9).U32(2).Str("a").U32(4).U32(04757)), 0u);
  EXPECT_EQ(fs::status(drop_ / "a").permissions(), static_cast<fs::perms>(0755));
  fs::permissions(drop_ / "d", fs::perms::set_gid, fs::perm_options::add);
  EXPECT_EQ(Status(Out().U8(9).U32(3).Str("d").U32(4).U32(01777)), 0u);
  EXPECT_EQ(fs::status(drop_ / "d").permissions(), static_cast<fs::perms>(02775));
  const mode_t old = ::umask(0);
  const std::string h = Open("setid", 2 | 8, nullptr, 06777);
  EXPECT_EQ(Status(Out().U8(14).U32(4).Str("d/made").U32(4).U32(0777)), 0u);
  ::umask(old);
  EXPECT_EQ(fs::status(drop_ / "d" / "made").permissions(), static_cast<fs::perms>(02775));
  EXPECT_EQ(Status(Out().U8(10).U32(4).Str(h).U32(2).U32(1).U32(1)), 3u);
  EXPECT_EQ(Status(Out().U8(10).U32(6).Str(h).U32(1).U64(3)), 0u);  // truncate by handle
  EXPECT_EQ(One(Out().U8(8).U32(7).Str(h)).perms & 07777, 0775u);
  EXPECT_EQ(Status(Out().U8(10).U32(5).Str(h).U32(4).U32(02646)), 0u);
  EXPECT_EQ(Status(Out().U8(4).U32(8).Str(h)), 0u);
  EXPECT_EQ(fs::status(drop_ / "setid").permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::file_size(drop_ / "setid"), 3u);
}

// A write the file system stops part-way answers a failure, and the upload never takes its name:
// not at its close either.
TEST_F(SftpTest, WriteFailingPartWayNeverTakesTheName) {
  const std::string h = Open("part", 2 | 8);
  ASSERT_EQ(h.size(), 4u);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::uint32_t st = Status(Out().U8(6).U32(1).Str(h).U64(0).Str("0123456789abcdefghij"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(st, 4u);
  EXPECT_EQ(Status(Out().U8(4).U32(2).Str(h)), 4u);
  EXPECT_FALSE(fs::exists(drop_ / "part"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "abs_out", "d", "in", "rel_out"}));
}

// Writes left to the caller (done off the thread that feeds the server): each is handed over
// once and answered when reported, in its order, and nothing behind it is answered before:
// the close that follows a write sees it in. A write reported failed keeps the upload from
// its name.
TEST_F(SftpTest, DeferredWritesAreAnsweredInOrder) {
  server_->DeferWrites();
  const std::string h = Open("late", 2 | 8);
  ASSERT_EQ(h.size(), 4u);
  for (const int failure : {0, EIO}) {
    SCOPED_TRACE(failure);
    const std::string name = failure == 0 ? "late" : "late2";
    const std::string hh = failure == 0 ? h : Open(name, 2 | 8);
    // The second does not follow on from the first: each waits on its own.
    const std::string batch = Out().U8(6).U32(100).Str(hh).U64(6).Str("world").Framed() +
                              Out().U8(6).U32(101).Str(hh).U64(0).Str("hello ").Framed() +
                              Out().U8(4).U32(102).Str(hh).Framed() + Out().U8(17).U32(103).Str(name).Framed();
    EXPECT_TRUE(Send(batch).empty()) << "answered before the write was done";
    EXPECT_TRUE(server_->WriteWaiting());
    auto first = server_->TakeWrite();
    ASSERT_TRUE(first);
    EXPECT_FALSE(server_->TakeWrite()) << "handed over twice";
    EXPECT_EQ(first->offset, 6u);
    EXPECT_EQ(first->data, "world");
    ASSERT_EQ(::pwrite(first->fd, first->data.data(), first->data.size(), 6), 5);
    EXPECT_FALSE(fs::exists(drop_ / name));
    server_->WriteDone(0);
    auto replies = Parse(server_->Output());
    server_->Consumed(server_->Output().size());
    ASSERT_EQ(replies.size(), 1u) << "the requests behind the second write went on";
    EXPECT_EQ(replies[0].id, 100u);
    EXPECT_EQ(replies[0].status, 0u);
    auto second = server_->TakeWrite();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->offset, 0u);
    if (failure == 0) {
      ASSERT_EQ(::pwrite(second->fd, second->data.data(), second->data.size(), 0), 6);
    }
    server_->WriteDone(failure);
    EXPECT_FALSE(server_->WriteWaiting());
    replies = Parse(server_->Output());
    server_->Consumed(server_->Output().size());
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].id, 101u);
    EXPECT_EQ(replies[0].status, failure == 0 ? 0u : 4u);
    EXPECT_EQ(replies[1].id, 102u);
    EXPECT_EQ(replies[1].status, failure == 0 ? 0u : 4u) << "the close";
    EXPECT_EQ(replies[2].id, 103u);
    if (failure == 0) {
      EXPECT_EQ(replies[2].type, 105) << "the file under its name after the close";
      EXPECT_EQ(ReadText(drop_ / name), "hello world");
    } else {
      EXPECT_EQ(replies[2].status, 2u);
      EXPECT_FALSE(fs::exists(drop_ / name));
    }
  }
}

// Writes that follow on in the same file join the waiting one while it has not been handed
// over: one piece of data for them all, each answered, in order, when it is done. A write
// elsewhere, to another file, or any other request, is not joined and waits its turn.
TEST_F(SftpTest, WritesThatFollowOnJoinTheWaitingOne) {
  server_->DeferWrites();
  const std::string a = Open("joined", 2 | 8), b = Open("other", 2 | 8);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  auto write = [](std::uint32_t id, const std::string& h, std::uint64_t at, const std::string& data) {
    return Out().U8(6).U32(id).Str(h).U64(at).Str(data).Framed();
  };
  // Two arrive together, one more before the waiting write is taken, then ones it cannot join.
  EXPECT_TRUE(Send(write(10, a, 0, "abc") + write(11, a, 3, "def")).empty());
  EXPECT_TRUE(Send(write(12, a, 6, "ghi") + write(13, a, 100, "gap") + write(14, b, 9, "jkl") +
                   write(15, a, 109, "")).empty());
  auto w = server_->TakeWrite();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->offset, 0u);
  EXPECT_EQ(w->data, "abcdefghi");
  // Taken: nothing joins it any more.
  EXPECT_TRUE(Send(write(16, a, 9, "xyz")).empty());
  server_->WriteDone(0);
  auto replies = Parse(server_->Output());
  server_->Consumed(server_->Output().size());
  std::vector<std::uint32_t> ids;
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 0u) << r.id;
    ids.push_back(r.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{10, 11, 12}));
  for (const auto& [offset, data] : std::vector<std::pair<std::uint64_t, std::string>>{{100, "gap"}, {9, "jkl"}}) {
    w = server_->TakeWrite();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->offset, offset);
    EXPECT_EQ(w->data, data);
    server_->WriteDone(0);
  }
  w = server_->TakeWrite();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->offset, 109u);
  EXPECT_EQ(w->data, "");
  server_->WriteDone(0);
  w = server_->TakeWrite();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->offset, 9u);
  EXPECT_EQ(w->data, "xyz");
  server_->WriteDone(0);
  ids.clear();
  for (const Reply& r : Parse(server_->Output())) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{13, 14, 15, 16}));
  EXPECT_FALSE(server_->WriteWaiting());
}

// An upload over a name is received beside it and replaces the name at its close: a hard link
// planted there (to a file outside the folder) is replaced, never written into, and until the
// close the old file is what the name shows. An upload whose handle is never closed (the session
// ends) leaves the name as it was. Writing in place (no truncation) into a file with more than
// one link is refused.
TEST_F(SftpTest, UploadsReplaceTheNameWhenWhole) {
  fs::create_hard_link(tmp_ / "outside", drop_ / "hlink");
  std::string h = Open("hlink", 2 | 8 | 0x10);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(Status(Out().U8(6).U32(1).Str(h).U64(0).Str("new")), 0u);
  EXPECT_EQ(ReadText(drop_ / "hlink"), "host file") << "the name shows the old file until the close";
  EXPECT_EQ(Status(Out().U8(4).U32(2).Str(h)), 0u);
  EXPECT_EQ(ReadText(drop_ / "hlink"), "new");
  EXPECT_EQ(ReadText(tmp_ / "outside"), "host file");
  EXPECT_EQ(fs::hard_link_count(tmp_ / "outside"), 1u);

  // Written from the start without truncating (as some clients overwrite), the same.
  fs::create_hard_link(tmp_ / "outside", drop_ / "hlink2");
  h = Open("hlink2", 1 | 2 | 8);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(Status(Out().U8(6).U32(1).Str(h).U64(0).Str("new2")), 0u);
  EXPECT_EQ(Status(Out().U8(4).U32(2).Str(h)), 0u);
  EXPECT_EQ(ReadText(drop_ / "hlink2"), "new2");
  EXPECT_EQ(ReadText(tmp_ / "outside"), "host file");
  // Appending writes in place: never into a file with another name, nor through a link.
  fs::create_hard_link(tmp_ / "outside", drop_ / "hlink3");
  std::uint32_t st = 0;
  EXPECT_EQ(Open("hlink3", 2 | 4, &st), "");
  EXPECT_EQ(st, 3u);
  EXPECT_EQ(Open("in", 2 | 4, &st), "") << "a link inside the folder";
  EXPECT_EQ(st, 3u);
  EXPECT_EQ(Open("in", 2, &st), "");
  EXPECT_EQ(st, 3u);
  EXPECT_EQ(Open("a", 2 | 8 | 0x20, &st), "");  // exclusive: the name is taken
  EXPECT_EQ(st, 4u);

  // Cut short: a new name stays absent, an old one keeps its content; nothing is left behind.
  for (const std::string name : {"new.img", "a"}) {
    h = Open(name, 2 | 8 | 0x10);
    ASSERT_EQ(h.size(), 4u) << name;
    EXPECT_EQ(Status(Out().U8(6).U32(3).Str(h).U64(0).Str("half")), 0u);
  }
  server_.reset();
  EXPECT_FALSE(fs::exists(drop_ / "new.img"));
  EXPECT_EQ(ReadText(drop_ / "a"), "inside");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "abs_out", "d", "hlink", "hlink2", "hlink3", "in", "rel_out"}));
  EXPECT_EQ(ReadText(tmp_ / "outside"), "host file");
}

TEST_F(SftpTest, HandlesAreCapped) {
  std::vector<std::string> handles;
  for (std::size_t i = 0; i < kSftpMaxHandles; ++i) handles.push_back(Open("a", 1));
  for (const auto& h : handles) EXPECT_EQ(h.size(), 4u);
  std::uint32_t st = 0;
  EXPECT_EQ(Open("a", 1, &st), "");
  EXPECT_EQ(st, 4u);
  EXPECT_EQ(Status(Out().U8(4).U32(1).Str(handles[7])), 0u);
  EXPECT_EQ(Open("a", 1), handles[7]);
}

// One client script fed in two pieces, cut at every offset, answers exactly as fed whole.
TEST_F(SftpTest, PacketsSplitAtEveryOffset) {
  std::string script = Init();
  script += Out().U8(3).U32(1).Str("s.txt").U32(2 | 8 | 0x10).U32(0).Framed();
  script += Out().U8(6).U32(2).Str(std::string("\0\0\0\0", 4)).U64(0).Str("split me").Framed();
  script += Out().U8(4).U32(3).Str(std::string("\0\0\0\0", 4)).Framed();
  script += Out().U8(3).U32(4).Str("/s.txt").U32(1).U32(0).Framed();
  script += Out().U8(5).U32(5).Str(std::string("\0\0\0\0", 4)).U64(6).U32(64).Framed();
  script += Out().U8(4).U32(6).Str(std::string("\0\0\0\0", 4)).Framed();
  script += Out().U8(16).U32(7).Str("x/../s.txt").Framed();
  script += Out().U8(13).U32(8).Str("s.txt").Framed();

  auto run = [&](std::size_t cut) {
    SftpServer s(root_);
    std::string out;
    for (auto [from, len] : {std::pair{std::size_t{0}, cut}, std::pair{cut, script.size() - cut}}) {
      EXPECT_EQ(s.Take(script.data() + from, len), len);
      out += s.Output();
      s.Consumed(s.Output().size());
    }
    EXPECT_FALSE(s.Failed()) << s.Error();
    EXPECT_EQ(s.Held(), 0u);
    return out;
  };
  const std::string whole = run(script.size());
  const auto replies = Parse(whole);
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[0].type, 2);
  EXPECT_EQ(replies[5].data, "me");
  EXPECT_EQ(replies[7].names, std::vector<std::string>{"/s.txt"});
  EXPECT_EQ(replies[8].status, 0u);
  for (std::size_t cut = 0; cut < script.size(); ++cut) ASSERT_EQ(run(cut), whole) << "cut at " << cut;
}

// A bad packet ends the session: the server stops taking input and answers nothing more.
TEST_F(SftpTest, MalformedOrOversizedPacketsEndTheSession) {
  struct Case {
    const char* what;
    std::string bytes;
    bool init = true;
  } cases[] = {
      {"longer than the cap", Out().U32(kSftpMaxPacket + 1).b},
      {"empty packet", Out().U32(0).b},
      {"too short for an id", Out().U8(17).U8(0).Framed()},
      {"string past the end", Out().U8(17).U32(1).U32(100).Str("ab").Framed()},
      {"attributes cut short", Out().U8(9).U32(1).Str("a").U32(4).Framed()},
      {"request before init", Out().U8(17).U32(1).Str("a").Framed(), false},
      {"second init", Init()},
  };
  for (const auto& c : cases) {
    SftpServer s(root_);
    if (c.init) s.Take(Init().data(), Init().size());
    s.Consumed(s.Output().size());
    const std::string bytes = c.bytes + Out().U8(17).U32(9).Str("a").Framed();
    s.Take(bytes.data(), bytes.size());
    EXPECT_TRUE(s.Failed()) << c.what;
    EXPECT_TRUE(s.Output().empty()) << c.what;
    EXPECT_EQ(s.Take("more", 4), 4u) << c.what;  // dropped: the session is ending
  }
  EXPECT_EQ(ReadText(drop_ / "a"), "inside");
}

}  // namespace
}  // namespace shellgate
