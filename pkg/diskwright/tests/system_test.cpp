// diskwright as a real program, as root, in a mount namespace of its own: temporary directories
// are bound over its fixed directories, so the host's are never touched. The real qemu-img,
// mv, tar and rm do the work; the accounts are nobody and nogroup.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/diskwright/qcow2.h"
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
  // They are always laid on a fresh directory: a private libvirt daemon's run beside this one
  // makes and removes them on the host, which would take away a mount on the host's.
  std::vector<std::string> Mounted(const std::vector<std::string>& argv) const {
    return ts::PrivateMountCommand({{root_ + "/base", "/var/local/tavro2"},
                                    {root_ + "/varlib", "/var/lib/libvirt", true},
                                    {root_ + "/run", "/run/libvirt", true}},
                                   argv);
  }

  // Runs a program in the namespace; with `between`, diskwright pauses at step `pause` of its run
  // and `between` runs there. A run that outlasts its bound is killed (status 128 + 9).
  RunResult Exec(const std::vector<std::string>& argv, std::vector<std::string> env = {},
                 const std::function<void()>& between = nullptr, const std::string& pause = "check") const {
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    bool resumed = !between;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{c->stdout_fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
        r.out += "\n[killed: the run outlasted its bound]";
        c->Kill();
        break;
      }
      const ssize_t n = ::read(c->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
      if (!resumed && r.out.find("paused after " + pause) != std::string::npos) {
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
                       const std::function<void()>& between = nullptr, const std::string& pause = "check") const {
    args.insert(args.begin(), {DISKWRIGHT_BINARY, "-config", config()});
    if (between) env.emplace_back("DISKWRIGHT_TEST_PAUSE=" + pause);
    return Exec(args, env, between, pause);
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
  // A setuid-root program and a device node: the unprivileged tar can restore neither.
  WriteFile(work + "/a/suid", "#!/bin/sh\n", 04755);
  const std::string suid_tar = Host(std::string(kImages) + "/suid.tar");
  ASSERT_TRUE(ts::Sh("tar -cf " + suid_tar + " -C " + work + "/a suid"));
  ASSERT_EQ(::mknod((work + "/a/disk").c_str(), S_IFBLK | 0666, ::makedev(7, 0)), 0);
  const std::string dev_tar = Host(std::string(kImages) + "/dev.tar");
  ASSERT_TRUE(ts::Sh("tar -cf " + dev_tar + " -C " + work + "/a disk"));

  RunResult r = Diskwright({"untar", std::string(kImages) + "/suid.tar", target});
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectOwned(Host(target + "/suid"), kNobody, kNogroup, 0755);
  fs::remove(Host(target + "/suid"));

  r = Diskwright({"untar", std::string(kImages) + "/dev.tar", target});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("untar failed: exit status"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cannot mknod"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Host(target + "/disk")));
}

// Names that reach out of the target. Everything around the target (the images directory, the
// base directory, the victim and its directory) belongs to the account tar runs as, so only tar's
// own handling of absolute names, "../" and links, and the discarded work directory, keep the
// archive in.
TEST_F(DiskwrightSystem, ArchiveNamesReachingOutStayInTheTarget) {
  const std::string target = std::string(kImages) + "/node1";
  fs::create_directories(Host(target));
  const std::string work = root_ + "/craft";
  fs::create_directories(work + "/a");
  fs::create_directories(work + "/b/lnk");
  fs::create_directory_symlink(root_ + "/outside", work + "/a/lnk");
  WriteFile(work + "/b/lnk/victim", "overwritten", 0644);
  WriteFile(work + "/b/over", "overwritten", 0644);
  ASSERT_TRUE(ts::Sh("chown -R nobody:nogroup " + root_ + "/base " + root_ + "/outside && chmod 0644 " + victim_));
  const std::string images = std::string(kImages);
  ASSERT_TRUE(ts::Sh("tar -cPf " + Host(images + "/abs.tar") + " -C " + work + "/b --transform 's|^over$|" + victim_ +
                     "|' over"));
  ASSERT_TRUE(ts::Sh("tar -cf " + Host(images + "/dotdot.tar") + " -C " + work +
                     "/b --transform 's|^over$|../../over|' over"));
  ASSERT_TRUE(ts::Sh("tar -cf " + Host(images + "/link.tar") + " -C " + work + "/a lnk && tar -rf " +
                     Host(images + "/link.tar") + " -C " + work + "/b lnk/victim"));

  const struct {
    std::string archive;
    int status;
    std::string landed;  // what the target holds afterwards ("" for nothing)
  } cases[] = {
      {"abs.tar", 0, victim_.substr(1)},  // the leading slash goes: the file lands inside
      {"dotdot.tar", 1, ""},              // tar skips the member and fails; nothing is kept
      {"link.tar", 1, ""},                // the link is no directory for the next member; nothing is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const RunResult r = Diskwright({"untar", images + "/" + c.archive, target});
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status != 0) {
      EXPECT_NE(r.out.find("untar failed: exit status 2"), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadFile(victim_), "victim text");
    EXPECT_FALSE(fs::exists(root_ + "/outside/lnk"));
    for (const std::string& up : {Host(images) + "/over", root_ + "/base/over", root_ + "/over", root_ + "/outside/over"})
      EXPECT_FALSE(fs::exists(up)) << up;
    std::vector<std::string> held;
    for (const auto& e : fs::directory_iterator(Host(target))) held.push_back(e.path().filename().string());
    if (c.landed.empty()) {
      EXPECT_TRUE(held.empty()) << held.front();
    } else {
      EXPECT_EQ(held, std::vector<std::string>{c.landed.substr(0, c.landed.find('/'))});
      EXPECT_EQ(ReadFile(Host(target) + "/" + c.landed), "overwritten");
      fs::remove_all(Host(target) + "/" + c.landed.substr(0, c.landed.find('/')));
    }
  }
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

// Under sudo the caller picks -config. Only a regular file of root's, closed to group and others,
// on a file system that stores files, reached without a link through directories only root can
// change, of bounded size and without NUL bytes configures a run; anything else ends the run
// before any program starts. Each case names a program of the test's as `remove`, which would
// leave a mark. The /proc cases are a caller's own arguments and environment: through a name
// like "a: b #" as the program's argv[0] and a later argument that begins with a newline, they
// read as YAML that sets `binaries`.
TEST_F(DiskwrightSystem, CallerChosenConfigurationMustBeRootsClosedFile) {
  const std::string mark = root_ + "/ran", program = root_ + "/remover.sh";
  WriteFile(program, "#!/bin/sh\ntouch " + mark + "\n", 0755);
  const std::string text = "binaries:\n  remove: " + program + "\n";
  const std::string payload = "\n" + text + "#";
  const std::string a = std::string(kImages) + "/a.img";
  // The program reached through a link whose name reads as a YAML key with a comment after it.
  fs::create_directories(root_ + "/a: b #");
  const std::string linked = root_ + "/a: b #/diskwright";
  fs::create_symlink(DISKWRIGHT_BINARY, linked);

  // A terminal: owned by root and open to its group, and it reads what its other side types.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string tty = ::ptsname(master);
  const int slave = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  const std::string good = root_ + "/good.yml";
  WriteFile(good, text, 0644);
  const auto direct = [&](const std::string& config, std::vector<std::string> env = {}) {
    env.emplace_back("SUDO_UID=65534");
    return Exec({DISKWRIGHT_BINARY, "-config", config, "remove", a}, env);
  };
  const struct {
    std::string name, want;
    std::function<void()> prepare;
    std::function<RunResult()> run;
  } cases[] = {
      {"terminal", "is not a regular file",
       [&] { ASSERT_EQ(::write(master, (text + "\x04").data(), text.size() + 1), static_cast<ssize_t>(text.size() + 1)); },
       [&] { return direct(tty); }},
      {"endless device", "is not a regular file", [] {}, [&] { return direct("/dev/zero"); }},
      {"link to root's file", "is a symbolic link", [&] { fs::create_symlink(good, root_ + "/link.yml"); },
       [&] { return direct(root_ + "/link.yml"); }},
      {"directory reached through a link", "is reached through a symbolic link",
       [&] { fs::create_directory_symlink(root_, root_ + "/dirlink"); },
       [&] { return direct(root_ + "/dirlink/good.yml"); }},
      {"directory others can change", "which others than root can change",
       [&] {
         fs::create_directories(root_ + "/open");
         ::chmod((root_ + "/open").c_str(), 0777);
         WriteFile(root_ + "/open/conf.yml", text, 0644);
       },
       [&] { return direct(root_ + "/open/conf.yml"); }},
      {"group-writable", "is writable by group or others", [&] { WriteFile(root_ + "/group.yml", text, 0664); },
       [&] { return direct(root_ + "/group.yml"); }},
      {"other-writable", "is writable by group or others", [&] { WriteFile(root_ + "/other.yml", text, 0646); },
       [&] { return direct(root_ + "/other.yml"); }},
      {"oversized", "is larger than",
       [&] { WriteFile(root_ + "/big.yml", text + std::string(2 << 20, '#') + "\n", 0644); },
       [&] { return direct(root_ + "/big.yml"); }},
      {"NUL byte", "holds a NUL byte", [&] { WriteFile(root_ + "/nul.yml", text + std::string("#\0\n", 3), 0644); },
       [&] { return direct(root_ + "/nul.yml"); }},
      {"own arguments", "is reached through a symbolic link", [] {},
       [&] { return Exec({linked, "-config", "/proc/self/cmdline", "remove", a, payload}, {"SUDO_UID=65534"}); }},
      {"a parent's arguments", "is not on a file system that stores files", [] {},
       [&] {
         // The parent runs as "x: y #" and carries the payload; diskwright reads its arguments.
         return Exec({"/bin/bash", "-c",
                      "exec -a 'x: y #' /bin/bash -c '\"$0\" -config /proc/$$/cmdline remove \"$1\" \"$2\"; exit $?' "
                      "\"$@\"",
                      "bash", DISKWRIGHT_BINARY, a, payload},
                     {"SUDO_UID=65534"});
       }},
      {"own environment", "is reached through a symbolic link", [] {},
       [&] { return direct("/proc/self/environ", {"X=: x #", "Y=" + payload}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Host(a), "a");
    c.prepare();
    const RunResult r = c.run();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_TRUE(fs::exists(Host(a)));
    fs::remove(mark);
  }
  ::close(slave);
  ::close(master);

  // The same text in root's closed regular file configures the run.
  const RunResult r = direct(good);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(mark));
}

// The same through real sudo, as an account that may run diskwright and nothing else: a link
// named "a: b #/diskwright" makes sudo pass that name as argv[0], and a parent started as
// "x: y #" carries the payload in its own arguments. Neither configures the run.
TEST_F(DiskwrightSystem, CallerChosenConfigurationThroughSudoRunsNothing) {
  if (!fs::exists("/usr/bin/sudo") || !fs::exists("/usr/bin/setpriv"))
    ORVEK_SKIP_OR_FAIL("needs sudo and setpriv (scripts/setup installs them)");
  // A sudoers entry of the test's own, removed again however the test ends.
  const std::string sudoers = "/etc/sudoers.d/orvek-diskwright-test-" + std::to_string(::getpid());
  struct Remove {
    std::string path;
    ~Remove() { fs::remove(path); }
  } remove_sudoers{sudoers};
  WriteFile(sudoers, "nobody ALL=(root) NOPASSWD: " + std::string(DISKWRIGHT_BINARY) + "\n", 0440);
  ASSERT_TRUE(ts::Sh("visudo -cqf " + sudoers));

  const std::string mark = root_ + "/ran", program = root_ + "/remover.sh";
  WriteFile(program, "#!/bin/sh\ntouch " + mark + "\n", 0755);
  const std::string payload = "\nbinaries:\n  remove: " + program + "\n#";
  const std::string a = std::string(kImages) + "/a.img";
  // The caller's own directory, with the link in it.
  const std::string home = root_ + "/caller";
  fs::create_directories(home + "/a: b #");
  const std::string linked = home + "/a: b #/diskwright";
  fs::create_symlink(DISKWRIGHT_BINARY, linked);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chown((home + "/a: b #").c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::lchown(linked.c_str(), kNobody, kNogroup), 0);
  const std::vector<std::string> as_caller = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

  const struct {
    std::string name, want;
    std::vector<std::string> argv;
  } cases[] = {
      {"own arguments through the link", "is reached through a symbolic link",
       {"/usr/bin/sudo", "-n", linked, "-config", "/proc/self/cmdline", "remove", a, payload}},
      {"the parent sudo's arguments", "is not on a file system that stores files",
       {"/bin/bash", "-c", "exec -a 'x: y #' /usr/bin/sudo -n \"$0\" -config /proc/$$/cmdline remove \"$1\" \"$2\"",
        DISKWRIGHT_BINARY, a, payload}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Host(a), "a");
    std::vector<std::string> argv = as_caller;
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const RunResult r = Exec(argv);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(mark)) << "root ran the caller's program";
    EXPECT_TRUE(fs::exists(Host(a)));
    fs::remove(mark);
  }

  // The account's sudo works: the same removal with the defaults (no configuration file where it
  // looks) runs the system's rm.
  WriteFile(Host(a), "a");
  std::vector<std::string> argv = as_caller;
  argv.insert(argv.end(), {"/usr/bin/sudo", "-n", DISKWRIGHT_BINARY, "-config", home + "/none.yml", "remove", a});
  const RunResult ok = Exec(argv);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_FALSE(fs::exists(Host(a)));
}

// A plain move lands at the checked name or nowhere: a link to a directory planted there after
// the check does not carry the file out of the allowed directories, on one file system or across two.
TEST_F(DiskwrightSystem, MoveIntoAPlantedLinkLandsNowhere) {
  for (const std::string& dst : {std::string(kImages) + "/moved.img", std::string("/var/lib/libvirt/images/moved.img")}) {
    SCOPED_TRACE(dst);
    const std::string src = std::string(kDrop) + "/upload.img";
    WriteFile(Host(src), "uploaded bytes", 0600);
    const RunResult r = Diskwright({"move", src, dst}, {}, [&] { fs::create_directory_symlink(root_ + "/outside", Host(dst)); });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("present path '" + dst + "'"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(root_ + "/outside/upload.img"));
    EXPECT_FALSE(fs::exists(root_ + "/outside/moved.img"));
    EXPECT_EQ(ReadFile(Host(src)), "uploaded bytes");
    fs::remove(Host(dst));

    // The checked source swapped for a link to the victim: only the file that was checked moves.
    WriteFile(Host(src), "uploaded bytes", 0600);
    const RunResult swapped = Diskwright({"move", src, dst}, {}, [&] {
      fs::rename(Host(src), Host(src) + ".old");
      fs::create_symlink(victim_, Host(src));
    });
    EXPECT_EQ(swapped.status, 1) << swapped.out;
    EXPECT_NE(swapped.out.find("source '" + src + "' changed after its check"), std::string::npos) << swapped.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host(dst)))) << "something took the destination's name";
    ExpectOwned(victim_, 0, 0, 0600);
    fs::remove(Host(src));
    fs::rename(Host(src) + ".old", Host(src));

    // Unhindered, the same move succeeds; the second destination lies on another mount.
    const RunResult ok = Diskwright({"move", src, dst});
    ASSERT_EQ(ok.status, 0) << ok.out;
    EXPECT_FALSE(fs::exists(Host(src)));
    EXPECT_EQ(ReadFile(Host(dst)), "uploaded bytes");
    ExpectOwned(Host(dst), kNobody, kNogroup, 0660);
    fs::remove(Host(dst));
  }
  for (const auto& e : fs::directory_iterator(root_ + "/varlib/images"))
    EXPECT_EQ(e.path().filename().string().find("diskwright-"), std::string::npos) << e.path();
}

// The image program writes the placeholder clone holds, never a name swapped in after it was made.
TEST_F(DiskwrightSystem, ClonePlaceholderSwappedForALinkWritesNothingElse) {
  const std::string base = std::string(kImages) + "/base.qcow2";
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(base) + " 64M"));
  fs::create_directories(Host(std::string(kImages) + "/node1"));
  const std::string overlay = std::string(kImages) + "/node1/disk.qcow2";
  const RunResult r = Diskwright({"-newsize", "1", "clone", base, overlay}, {}, [&] {
    fs::remove(Host(overlay));
    fs::create_symlink(victim_, Host(overlay));
  }, "placeholder");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("'" + overlay + "' changed"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(victim_) == "victim text") << "the victim was written";
  ExpectOwned(victim_, 0, 0, 0600);
}

// A clone source whose backing chain names a file outside the image directories is refused before
// the image program opens anything: the node's disk would read that file.
TEST_F(DiskwrightSystem, CloneRefusesABackingChainLeavingTheImageDirectories) {
  const std::string drop = std::string(kDrop), images = std::string(kImages);
  const std::string mid = images + "/mid.qcow2";
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 -u -b " + victim_ + " -F raw " + Host(mid) + " 64M"));
  const std::string json = "json:{\"driver\":\"raw\",\"file\":{\"driver\":\"file\",\"filename\":\"" + victim_ + "\"}}";
  const struct {
    std::string name, create, want;
  } cases[] = {
      {"outside file", "-b " + victim_ + " -F raw", "illegal path '" + victim_ + "'"},
      {"second link of the chain", "-b " + mid + " -F qcow2", "illegal path '" + victim_ + "'"},
      {"pseudo-protocol name", "-b '" + json + "' -F raw", "names no file"},
      {"unclean name", "-b " + images + "/../../../.." + victim_ + " -F raw", "unclean path"},
      {"linked image", "-b " + images + "/lnk.qcow2 -F qcow2", "illegal path '" + images + "/lnk.qcow2'"},
      {"external data file", "-o data_file=" + root_ + "/outside/data.raw", "illegal path '" + root_ + "/outside/data.raw'"},
      {"backing file in the drop folder", "-b " + drop + "/base.qcow2 -F qcow2", "illegal path '" + drop + "/base.qcow2'"},
  };
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(drop + "/base.qcow2") + " 64M"));
  fs::create_symlink(victim_, Host(images + "/lnk.qcow2"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = images + "/upload.qcow2", dst = images + "/node.qcow2";
    fs::remove(Host(src));
    ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 -u " + c.create + " " + Host(src) + " 64M"));
    const RunResult r = Diskwright({"clone", src, dst});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("backing file of '"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Cloning disk"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(Host(dst)));
  }

  // A chain that stays inside passes: raw base in the images directory, qcow2 above it.
  const std::string raw = images + "/base.raw", top = images + "/top.qcow2";
  WriteFile(Host(raw), std::string(1 << 20, '\0'));
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 -u -b " + raw + " -F raw " + Host(top) + " 1M"));
  const RunResult r = Diskwright({"clone", top, images + "/node.qcow2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(victim_), "victim text");
}

// A clone's source and its chain come only from image directories that only root can change,
// and the overlay is made without the image program opening anything by name: a source swapped
// after its checks is never read as root, and the overlay records only the checked name, with
// the checked size.
TEST_F(DiskwrightSystem, CloneSourceSwappedAfterItsCheckIsNeverOpened) {
  const std::string images = std::string(kImages), dst = images + "/node.qcow2";
  // Names in directories others can change are refused before anything runs.
  const std::string dropped = std::string(kDrop) + "/upload.qcow2", shared = images + "/shared/upload.qcow2";
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(dropped) + " 64M"));
  fs::create_directories(Host(images + "/shared"));
  ::chmod(Host(images + "/shared").c_str(), 0775);
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(shared) + " 64M"));
  const std::string raw = images + "/plain.raw";
  WriteFile(Host(raw), std::string(1 << 20, '\0'));
  const struct {
    std::string src, want;
  } refused[] = {
      {dropped, "illegal path '" + dropped + "'"},
      {shared, "unsafe path '" + shared + "'"},
      {raw, "'" + raw + "' is not a qcow2 image"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.src);
    const RunResult r = Diskwright({"clone", c.src, dst});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Cloning disk"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(Host(dst)));
    fs::remove(Host(dst));
  }

  // Once the checks passed, the source's name is given an image of twice the size whose backing
  // file is the victim. Nothing opens the victim or the swapped image.
  const std::string src = images + "/base.qcow2", swapped = root_ + "/outside/swapped.qcow2";
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(src) + " 64M"));
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 -u -b " + victim_ + " -F raw " + swapped + " 128M"));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, victim_.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(watch, swapped.c_str(), IN_OPEN | IN_ACCESS), 0);
  const RunResult r = Diskwright({"clone", src, dst}, {}, [&] { fs::rename(swapped, Host(src)); }, "placeholder");
  char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  const int read_errno = errno;
  ::close(watch);
  EXPECT_EQ(got, -1) << "the victim or the swapped image was opened";
  EXPECT_EQ(read_errno, EAGAIN);
  EXPECT_EQ(r.status, 0) << r.out;

  // The overlay names the checked source and has its size.
  std::string head = ReadFile(Host(dst));
  Qcow2Refs refs;
  ASSERT_EQ(ParseQcow2Refs(head, refs), "");
  EXPECT_EQ(refs.backing, src);
  EXPECT_EQ(refs.backing_format, "qcow2");
  EXPECT_EQ(refs.virtual_size, std::uint64_t{64} << 20);
  ExpectOwned(Host(dst), kNobody, kNogroup, 0640);
  EXPECT_EQ(ReadFile(victim_), "victim text");

  // A new size above the source's is the overlay's size from the start.
  fs::remove(Host(src));
  ASSERT_TRUE(ts::Sh("qemu-img create -q -f qcow2 " + Host(src) + " 64M"));
  const RunResult big = Diskwright({"-newsize", "2", "clone", src, images + "/big.qcow2"});
  ASSERT_EQ(big.status, 0) << big.out;
  ASSERT_EQ(ParseQcow2Refs(ReadFile(Host(images + "/big.qcow2")), refs), "");
  EXPECT_EQ(refs.virtual_size, std::uint64_t{2} << 30);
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

// Under sudo the log goes where root's configuration says, never where the caller's -log_dir
// points (a root-owned diskwright.log in any root-owned directory), and what the caller typed
// cannot start a line of its own there.
TEST_F(DiskwrightSystem, LogGoesWhereTheConfigurationSaysUnderSudo) {
  const std::string theirs = root_ + "/theirs", ours = root_ + "/ours";
  fs::create_directories(theirs);
  fs::create_directories(ours);
  ::chmod(theirs.c_str(), 0755);
  ::chmod(ours.c_str(), 0755);
  WriteConfig("clone:\n  user: nobody\n  group: nogroup\nlog:\n  dir: " + ours + "\n");
  const std::string target = std::string(kImages) + "/node1";
  fs::create_directories(Host(target));
  const std::string forged = std::string(kImages) + "/none.tar\nE0101 00:00:00.000000 1 forged.cpp:1] forged line";

  RunResult r = Diskwright({"-log_dir", theirs, "untar", forged, target}, {"SUDO_UID=65534"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ignoring -log_dir " + theirs + " under sudo"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(theirs + "/diskwright.log"));
  const std::string log = ReadFile(ours + "/diskwright.log");
  EXPECT_NE(log.find("Done."), std::string::npos) << log;
  EXPECT_NE(log.find("none.tar\\nE0101"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("E0101")) << line;

  // A link in the configured directory is not followed.
  fs::remove(ours + "/diskwright.log");
  fs::create_symlink(victim_, ours + "/diskwright.log");
  r = Diskwright({"remove", std::string(kImages) + "/none.img"}, {"SUDO_UID=65534"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(victim_), "victim text");
  ExpectOwned(victim_, 0, 0, 0600);
  fs::remove(ours + "/diskwright.log");

  // A configured directory that others can change is not used either.
  ASSERT_EQ(::chown(ours.c_str(), kNobody, kNogroup), 0);
  r = Diskwright({"remove", std::string(kImages) + "/none.img"}, {"SUDO_UID=65534"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("log directory " + ours), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(ours + "/diskwright.log"));

  // A direct root caller still picks the directory.
  r = Diskwright({"-log_dir", theirs, "remove", std::string(kImages) + "/none.img"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(ReadFile(theirs + "/diskwright.log").find("Done."), std::string::npos);
}

}  // namespace
}  // namespace pkg::diskwright
