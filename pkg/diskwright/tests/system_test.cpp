// diskwright as a real program, as root, in a mount namespace of its own: temporary directories
// are bound over its fixed directories, so the host's are never touched. The real qemu-img,
// mv, tar and rm do the work; the accounts are nobody and nogroup.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/kit/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace pkg::diskwright {
namespace {

namespace fs = std::filesystem;
namespace ts = tests::support;

constexpr char kImages[] = "/var/local/tavro2/images";
constexpr char kDrop[] = "/var/local/tavro2/dropfolder";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

struct RunResult {
  int status = -1;
  std::string out;
};

class DiskwrightSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("diskwright works as root in a mount namespace");
    char tmpl[] = "/tmp/diskwright_sys_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    for (const char* d : {"base/images", "base/dropfolder", "varlib/images", "run/lxc", "outside"})
      fs::create_directories(root_ + "/" + d);
    WriteConfig("binaries:\n  image: /usr/bin/qemu-img\n  move: /usr/bin/mv\n  tar: /usr/bin/tar\n"
                "  remove: /usr/bin/rm\n"
                "clone:\n  user: nobody\n  group: nogroup\n  mode: 0640\n"
                "move:\n  user1: nobody\n  user2: nobody\n  group: nogroup\n  mode: 0660\n");
    victim_ = root_ + "/outside/victim";
    WriteFile(victim_, "victim text", 0600);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  void WriteConfig(const std::string& text) { WriteFile(config(), text, 0644); }
  std::string config() const { return root_ + "/config.yml"; }
  // The host path behind a path the program sees.
  std::string Host(const std::string& inside) const {
    if (inside.starts_with("/var/local/tavro2")) return root_ + "/base" + inside.substr(17);
    if (inside.starts_with("/var/lib/libvirt")) return root_ + "/varlib" + inside.substr(16);
    if (inside.starts_with("/run/libvirt")) return root_ + "/run" + inside.substr(12);
    return inside;
  }

  // The libvirt directories are bound one level up: their parents need not exist on the host.
  std::vector<std::string> Mounted(const std::vector<std::string>& argv) const {
    return ts::PrivateMountCommand({{root_ + "/base", "/var/local/tavro2"},
                                    {root_ + "/varlib", "/var/lib/libvirt"},
                                    {root_ + "/run", "/run/libvirt"}},
                                   argv);
  }

  // Runs a program in the namespace; with `between`, diskwright pauses after its checks and
  // `between` runs there.
  RunResult Exec(const std::vector<std::string>& argv, std::vector<std::string> env = {},
           const std::function<void()>& between = nullptr) const {
    const auto full = Mounted(argv);
    pkg::kit::ChildOptions o;
    o.program = full[0];
    o.args.assign(full.begin() + 1, full.end());
    o.merge_stderr = true;
    o.pipe_stdin = static_cast<bool>(between);
    if (!env.empty()) {
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
      o.env = env;
    }
    std::string err;
    auto c = pkg::kit::ChildProcess::Start(o, err);
    RunResult r;
    if (!c) {
      r.out = err;
      return r;
    }
    char buf[4096];
    bool resumed = !between;
    for (;;) {
      const ssize_t n = ::read(c->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
      if (!resumed && r.out.find("paused after check") != std::string::npos) {
        between();
        [[maybe_unused]] auto w = ::write(c->stdin_fd(), "x", 1);
        c->CloseStdin();
        resumed = true;
      }
    }
    const auto st = c->Wait();
    r.status = st.exited ? st.code : 128 + st.signal;
    return r;
  }

  RunResult Diskwright(std::vector<std::string> args, std::vector<std::string> env = {},
                 const std::function<void()>& between = nullptr) const {
    args.insert(args.begin(), {DISKWRIGHT_BINARY, "-config", config()});
    if (between) env.emplace_back("DISKWRIGHT_TEST_PAUSE=1");
    return Exec(args, env, between);
  }

  std::string root_, victim_;
};

void ExpectOwned(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, uid) << path;
  EXPECT_EQ(st.st_gid, gid) << path;
  EXPECT_EQ(st.st_mode & 07777, mode) << path;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

TEST_F(DiskwrightSystem, CloneCreatesAndResizesARealOverlay) {
  const std::string base = std::string(kImages) + "/base.qcow2";
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(base) + " 1G"));
  fs::create_directories(Host(std::string(kImages) + "/node1"));
  fs::create_directories(Host(std::string(kImages) + "/node2"));
  const std::string d1 = std::string(kImages) + "/node1/disk.qcow2", d2 = std::string(kImages) + "/node2/disk.qcow2";

  RunResult r = Diskwright({"clone", base, d1});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Cloning disk 0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Resizing disk"), std::string::npos) << r.out;
  r = Diskwright({"-newsize", "20", "clone", base, d2});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Resizing disk"), std::string::npos) << r.out;

  const RunResult i1 = Exec({"/usr/bin/qemu-img", "info", "--output=json", d1});
  const RunResult i2 = Exec({"/usr/bin/qemu-img", "info", "--output=json", d2});
  EXPECT_NE(i1.out.find("\"virtual-size\": 1073741824"), std::string::npos) << i1.out;
  EXPECT_NE(i2.out.find("\"virtual-size\": 21474836480"), std::string::npos) << i2.out;
  EXPECT_NE(i2.out.find("\"backing-filename\": \"" + base + "\""), std::string::npos) << i2.out;
  ExpectOwned(Host(d1), kNobody, kNogroup, 0640);
  ExpectOwned(Host(d2), kNobody, kNogroup, 0640);

  // A source outside the image directories never becomes a backing file.
  r = Diskwright({"clone", Host(base), std::string(kImages) + "/node1/other.qcow2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("illegal path '" + Host(base) + "'"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Host(std::string(kImages) + "/node1/other.qcow2")));
}

TEST_F(DiskwrightSystem, BadSizesAndTooFewArgumentsEndAtStart) {
  const struct {
    std::vector<std::string> args;
    bool size_line;
  } cases[] = {
      {{"-newsize", "16385", "clone", "/a", std::string(kImages) + "/x"}, true},
      {{"-newsize", "-1", "clone", "/a", std::string(kImages) + "/x"}, true},
      {{"-newsize", "x", "clone", "/a", std::string(kImages) + "/x"}, true},
      {{"-newsize", "99999", "remove", std::string(kImages) + "/x"}, true},
      {{"clone", "/a"}, false},
      {{"remove"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const RunResult r = Diskwright(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Usage:\n\tdiskwright [flags] <cmd> sourcePath destinationPath"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("size must be a positive integer between 0 and 16384") != std::string::npos, c.size_line)
        << r.out;
    EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
  }
  EXPECT_EQ(Diskwright({"-h"}).status, 0);
  EXPECT_EQ(Diskwright({"-nosuchflag"}).status, 2);
  const RunResult unknown = Diskwright({"frob", "/a", "/b"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("unknown command frob"), std::string::npos) << unknown.out;
}

TEST_F(DiskwrightSystem, CopyOfFilesDirectoriesAndLinks) {
  const std::string img = std::string(kImages) + "/src.img";
  WriteFile(Host(img), std::string(100000, 'i'), 0600);
  fs::create_directories(Host(std::string(kImages) + "/adir"));
  fs::create_symlink(img, Host(std::string(kImages) + "/link.img"));
  fs::create_symlink(victim_, Host(std::string(kImages) + "/out.img"));

  RunResult r = Diskwright({"copy", img, std::string(kImages) + "/copy1.img"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(Host(std::string(kImages) + "/copy1.img")), std::string(100000, 'i'));
  ExpectOwned(Host(std::string(kImages) + "/copy1.img"), kNobody, kNogroup, 0640);

  r = Diskwright({"copy", std::string(kImages) + "/link.img", std::string(kImages) + "/copy2.img"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(Host(std::string(kImages) + "/copy2.img")), std::string(100000, 'i'));

  const struct {
    std::string src, want;
  } refused[] = {
      {std::string(kImages) + "/adir", std::string(kImages) + "/adir is not a regular file"},
      {std::string(kImages) + "/out.img", "illegal path '" + std::string(kImages) + "/out.img'"},
      {victim_, "illegal path '" + victim_ + "'"},
  };
  for (const auto& c : refused) {
    r = Diskwright({"copy", c.src, std::string(kImages) + "/refused.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(Host(std::string(kImages) + "/refused.img")));
  }
  ExpectOwned(victim_, 0, 0, 0600);
  EXPECT_EQ(ReadFile(victim_), "victim text");
  // Nothing half-written is left behind.
  for (const auto& e : fs::directory_iterator(Host(kImages)))
    EXPECT_EQ(e.path().filename().string().find("diskwright-"), std::string::npos) << e.path();
}

TEST_F(DiskwrightSystem, MovePlainAndMultipart) {
  const std::string plain = std::string(kDrop) + "/plain.img";
  WriteFile(Host(plain), "plain image\n", 0600);
  RunResult r = Diskwright({"move", plain, std::string(kImages) + "/plain.img"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(Host(plain)));
  EXPECT_EQ(ReadFile(Host(std::string(kImages) + "/plain.img")), "plain image\n");
  ExpectOwned(Host(std::string(kImages) + "/plain.img"), kNobody, kNogroup, 0660);

  const std::string content = std::string(300000, 'q') + "\r\n--bnd-ish\r\n";
  const std::string body = "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"disk.qcow2\"\r\n\r\n" +
                           content + "\r\n--bnd--\r\n";
  const std::string mp = std::string(kDrop) + "/upload.mp";
  WriteFile(Host(mp), body, 0600);
  r = Diskwright({"-multipart", "move", mp, std::string(kImages) + "/disk.qcow2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("boundary: bnd"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Part name disk.qcow2, Form name file."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Host(mp)));
  EXPECT_EQ(ReadFile(Host(std::string(kImages) + "/disk.qcow2")), content);
  struct stat st {};
  ASSERT_EQ(::stat(Host(std::string(kImages) + "/disk.qcow2").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);

  // Several parts: the first that carries a file name is the file, the others are skipped.
  const std::string multi = std::string(kDrop) + "/multi.mp";
  WriteFile(Host(multi),
            "--m\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nform field\r\n"
            "--m\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.img\"\r\n\r\nthe file\r\n"
            "--m\r\nContent-Disposition: form-data; name=\"more\"; filename=\"b.img\"\r\n\r\nlater\r\n--m--\r\n",
            0600);
  r = Diskwright({"-multipart", "move", multi, std::string(kImages) + "/multi.img"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(Host(std::string(kImages) + "/multi.img")), "the file");
  EXPECT_NE(r.out.find("skipping part b.img"), std::string::npos) << r.out;

  // A first line that is no boundary: a plain move.
  const std::string raw = std::string(kDrop) + "/raw.img";
  WriteFile(Host(raw), "-x\nnot multipart", 0600);
  r = Diskwright({"-multipart", "move", raw, std::string(kImages) + "/raw.img"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("no boundary found in file, doing regular move"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(Host(std::string(kImages) + "/raw.img")), "-x\nnot multipart");

  // A body with no part fails and keeps its source.
  const std::string empty = std::string(kDrop) + "/empty.mp";
  WriteFile(Host(empty), "--bnd\r\n", 0600);
  r = Diskwright({"-multipart", "move", empty, std::string(kImages) + "/empty.img"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(ReadFile(Host(empty)), "--bnd\r\n");
  EXPECT_FALSE(fs::exists(Host(std::string(kImages) + "/empty.img")));

  // A victim outside the allowed directories is neither chowned nor moved.
  r = Diskwright({"move", victim_, std::string(kDrop) + "/stolen"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("illegal path '" + victim_ + "'"), std::string::npos) << r.out;
  ExpectOwned(victim_, 0, 0, 0600);
  EXPECT_FALSE(fs::exists(Host(std::string(kDrop) + "/stolen")));
}

TEST_F(DiskwrightSystem, UntarRunsUnprivilegedIntoTheTarget) {
  const std::string src = root_ + "/srcdir";
  fs::create_directories(src + "/sub");
  WriteFile(src + "/sub/file.txt", "payload", 0644);
  WriteFile(src + "/top.txt", "top", 0644);
  const std::string target = std::string(kImages) + "/node1";
  fs::create_directories(Host(target));
  ::chmod(Host(target).c_str(), 0750);
  for (const std::string flag : {"", "z"}) {
    const std::string archive = std::string(kImages) + "/a.tar" + (flag.empty() ? "" : ".gz");
    ASSERT_TRUE(ts::Sh("tar -c" + flag + "f " + Host(archive) + " -C " + src + " sub top.txt"));
    const RunResult r = Diskwright({"untar", archive, target});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(Host(target + "/sub/file.txt")), "payload");
    ExpectOwned(Host(target + "/top.txt"), kNobody, kNogroup, 0644);
    ExpectOwned(Host(target), 0, 0, 0750);  // the target itself is left as it was
    fs::remove_all(Host(target + "/sub"));
    fs::remove(Host(target + "/top.txt"));
  }
  // The images directory itself is no target.
  const RunResult r = Diskwright({"untar", std::string(kImages) + "/a.tar.gz", kImages});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("illegal path '" + std::string(kImages) + "'"), std::string::npos) << r.out;
}

TEST_F(DiskwrightSystem, HostileArchivesPlantNothing) {
  const std::string target = std::string(kImages) + "/node1";
  fs::create_directories(Host(target));
  const std::string work = root_ + "/craft";
  fs::create_directories(work + "/a");
  // A setuid-root program, then names reaching out: absolute, "../", and a file through a link.
  WriteFile(work + "/a/suid", "#!/bin/sh\n", 04755);
  fs::create_directory_symlink(root_ + "/outside", work + "/a/lnk");
  fs::create_directories(work + "/b/lnk");
  WriteFile(work + "/b/lnk/victim", "overwritten", 0644);
  WriteFile(work + "/b/dotdot", "escaped", 0644);
  const std::string suid_tar = Host(std::string(kImages) + "/suid.tar");
  ASSERT_TRUE(ts::Sh("tar -cf " + suid_tar + " -C " + work + "/a suid"));
  const std::string bad_tar = Host(std::string(kImages) + "/bad.tar");
  ASSERT_TRUE(ts::Sh("tar -cf " + bad_tar + " -C " + work + "/a lnk && tar -rf " + bad_tar + " -C " + work +
                     "/b lnk/victim && tar -rPf " + bad_tar + " " + victim_ + " && tar -rPf " + bad_tar + " -C " +
                     work + "/b --transform 's,^dotdot,../../dotdot,' dotdot"));
  ASSERT_EQ(::mknod((work + "/a/disk").c_str(), S_IFBLK | 0666, ::makedev(7, 0)), 0);
  const std::string dev_tar = Host(std::string(kImages) + "/dev.tar");
  ASSERT_TRUE(ts::Sh("tar -cf " + dev_tar + " -C " + work + "/a disk"));

  RunResult r = Diskwright({"untar", std::string(kImages) + "/suid.tar", target});
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectOwned(Host(target + "/suid"), kNobody, kNogroup, 0755);

  r = Diskwright({"untar", std::string(kImages) + "/dev.tar", target});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("untar failed: exit status"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cannot mknod"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Host(target + "/disk")));

  r = Diskwright({"untar", std::string(kImages) + "/bad.tar", target});
  EXPECT_EQ(ReadFile(victim_), "victim text") << r.out;
  ExpectOwned(victim_, 0, 0, 0600);
  EXPECT_FALSE(fs::exists(Host(kImages) + "/dotdot"));
  EXPECT_FALSE(fs::exists(root_ + "/base/dotdot"));
  EXPECT_FALSE(fs::exists(root_ + "/dotdot"));
  // Nothing of the work directory is left behind, whatever tar made of the archive.
  for (const auto& e : fs::directory_iterator(Host(target)))
    EXPECT_EQ(e.path().filename().string().find("diskwright-"), std::string::npos) << e.path();
}

TEST_F(DiskwrightSystem, RemoveChecksEveryPathBeforeOneRun) {
  const std::string a = std::string(kImages) + "/a.img", c = "/var/lib/libvirt/images/c.img";
  WriteFile(Host(a), "a");
  WriteFile(Host(c), "c");
  RunResult r = Diskwright({"remove", a, std::string(kImages) + "/missing.img", c});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(Host(a)));
  EXPECT_FALSE(fs::exists(Host(c)));
  EXPECT_NE(r.out.find("will remove " + a), std::string::npos) << r.out;

  WriteFile(Host(a), "a");
  r = Diskwright({"remove", a, victim_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("illegal path '" + victim_ + "'"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(Host(a)));
  EXPECT_TRUE(fs::exists(victim_));

  fs::create_symlink(root_ + "/outside", Host(std::string(kImages) + "/lnk"));
  r = Diskwright({"remove", std::string(kImages) + "/lnk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("special path '" + std::string(kImages) + "/lnk'"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(victim_));

  const std::string sock = Host("/run/libvirt/lxc/node.sock");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  r = Diskwright({"remove", "/run/libvirt/lxc/node.sock"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(sock));
}

TEST_F(DiskwrightSystem, ConfigurationOwnerMissingAndPartial) {
  const std::string a = std::string(kImages) + "/a.img";
  WriteFile(Host(a), "a");
  // At -v 2 the effective configuration is logged line by line.
  RunResult r = Diskwright({"-v", "2", "remove", std::string(kImages) + "/none.img"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("configuration:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  user: nobody"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  mode: 416"), std::string::npos) << r.out;  // 0640

  ASSERT_EQ(::chown(config().c_str(), kNobody, kNogroup), 0);
  r = Diskwright({"remove", a});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad owner for configuration file: " + config()), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(Host(a)));

  fs::remove(config());
  r = Diskwright({"remove", a});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("can't read configuration file, using defaults"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Host(a)));

  WriteConfig("binaries:\n  image: /usr/bin/qemu-img\n");
  const std::string base = std::string(kImages) + "/base.qcow2";
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(base) + " 64M"));
  r = Diskwright({"clone", base, std::string(kImages) + "/c.qcow2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("user: unknown user"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Host(std::string(kImages) + "/c.qcow2")));
}

TEST_F(DiskwrightSystem, NamePlantedAfterTheCheckRedirectsNothing) {
  const std::string img = std::string(kImages) + "/src.img";
  WriteFile(Host(img), "image bytes", 0600);
  const std::string dst = std::string(kImages) + "/node1/copy.img";
  fs::create_directories(Host(std::string(kImages) + "/node1"));
  // Between check and use the destination becomes a link to the victim.
  RunResult r = Diskwright({"copy", img, dst}, {}, [&] { fs::create_symlink(victim_, Host(dst)); });
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("present path '" + dst + "'"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(victim_), "victim text");
  ExpectOwned(victim_, 0, 0, 0600);
  fs::remove(Host(dst));

  // The same for a clone: the image program never writes through the planted link.
  const std::string base = std::string(kImages) + "/base.qcow2";
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(base) + " 64M"));
  const std::string overlay = std::string(kImages) + "/node1/disk.qcow2";
  r = Diskwright({"clone", base, overlay}, {}, [&] { fs::create_symlink(victim_, Host(overlay)); });
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("present path '" + overlay + "'"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(victim_), "victim text");
  fs::remove(Host(overlay));

  // The checked parent itself is swapped for a link to the outside.
  r = Diskwright({"copy", img, dst}, {}, [&] {
    fs::rename(Host(std::string(kImages) + "/node1"), Host(std::string(kImages) + "/node1.old"));
    fs::create_directory_symlink(root_ + "/outside", Host(std::string(kImages) + "/node1"));
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(root_ + "/outside/copy.img"));
  EXPECT_EQ(ReadFile(Host(std::string(kImages) + "/node1.old/copy.img")), "image bytes");
}

TEST_F(DiskwrightSystem, CallerChosenLogDirectoryIsNotFollowed) {
  const std::string logs = root_ + "/logs";
  fs::create_directories(logs);
  ASSERT_EQ(::chown(logs.c_str(), kNobody, kNogroup), 0);
  fs::create_symlink(victim_, logs + "/diskwright.log");
  const RunResult r = Diskwright({"-log_dir", logs, "remove", std::string(kImages) + "/none.img"}, {"SUDO_UID=65534"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("log directory " + logs), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(victim_), "victim text");

  // A root-owned directory closed to others is used, but a link in it is still not followed.
  ASSERT_EQ(::chown(logs.c_str(), 0, 0), 0);
  ::chmod(logs.c_str(), 0755);
  const RunResult r2 = Diskwright({"-log_dir", logs, "remove", std::string(kImages) + "/none.img"}, {"SUDO_UID=65534"});
  EXPECT_EQ(r2.status, 0) << r2.out;
  EXPECT_EQ(ReadFile(victim_), "victim text");
  fs::remove(logs + "/diskwright.log");
  const RunResult r3 = Diskwright({"-log_dir", logs, "remove", std::string(kImages) + "/none.img"}, {"SUDO_UID=65534"});
  EXPECT_EQ(r3.status, 0) << r3.out;
  EXPECT_NE(ReadFile(logs + "/diskwright.log").find("Done."), std::string::npos);
}

}  // namespace
}  // namespace pkg::diskwright
