#pragma once
// Network namespaces, veth pairs, bridges, TAP and dummy devices made by a test, and a runner
// that starts a child in a mount namespace of its own. Every object is removed again by its
// destructor, so a failing assertion that leaves the test early leaves nothing behind.
//
//   tests::support::TestNetns host("fbhost" + pid);        // entered by the calling thread
//   tests::support::TestNetns node("fbnode" + pid, false);  // only made, not entered
//   tests::support::Veth v("vh0", "", "vn0", node.name());  // one end here, one in node
//   node.Exec("ip addr add 10.0.0.2/24 dev vn0 && ip link set vn0 up");
//
// Commands run through the shell of the calling thread, so they act in the namespace that
// thread has entered ("" as a namespace name means that one).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tests::support {

// Runs a shell command; true when it exits with status 0.
inline bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Runs a shell command and returns its standard output.
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Quotes text for the shell.
inline std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command prefix that runs a command in the named namespace ("" : the current one).
inline std::string InNetns(const std::string& ns) { return ns.empty() ? "" : "ip netns exec " + ns + " "; }

class TestNetns {
 public:
  // Makes the namespace (removing a stale one of the same name first) and, with enter, moves
  // the calling thread into it until the object goes: children forked from that thread (the
  // daemon under test, shell commands) then live in it too.
  explicit TestNetns(std::string name, bool enter = true) : name_(std::move(name)) {
    Sh("ip netns del " + name_ + " 2>/dev/null");
    ok_ = Sh("ip netns add " + name_);
    if (!ok_) return;
    if (enter) {
      origin_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = origin_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered_ = ok_;
    }
    ok_ = ok_ && Exec("ip link set lo up");
  }
  ~TestNetns() {
    if (entered_) ::setns(origin_, CLONE_NEWNET);
    if (origin_ >= 0) ::close(origin_);
    Sh("ip netns del " + name_ + " 2>/dev/null");
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs a shell command in this namespace.
  bool Exec(const std::string& cmd) const {
    return Sh(entered_ ? cmd : "ip netns exec " + name_ + " sh -c " + ShQuote(cmd));
  }
  std::string ExecOut(const std::string& cmd) const {
    return ShOut(entered_ ? cmd : "ip netns exec " + name_ + " sh -c " + ShQuote(cmd));
  }
  // Runs a shell command in the calling thread's namespace.
  static bool Run(const std::string& cmd) { return Sh(cmd); }

 private:
  std::string name_;
  int origin_ = -1;
  bool ok_ = false;
  bool entered_ = false;
};

// A device created by a command and deleted by name in its namespace when the object goes
// (unless it is gone already, as when its namespace was removed first).
class HostDevice {
 public:
  HostDevice(const HostDevice&) = delete;
  HostDevice& operator=(const HostDevice&) = delete;
  ~HostDevice() {
    if (ok_) Sh(InNetns(ns_) + "ip link del " + name_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // ip link set <name> up.
  bool Up() const { return Sh(InNetns(ns_) + "ip link set " + name_ + " up"); }

 protected:
  HostDevice(std::string name, std::string ns, const std::string& create)
      : name_(std::move(name)), ns_(std::move(ns)) {
    Sh(InNetns(ns_) + "ip link del " + name_ + " 2>/dev/null");
    ok_ = Sh(InNetns(ns_) + create);
  }
  std::string name_, ns_;
  bool ok_ = false;
};

// A bridge, up.
class Bridge : public HostDevice {
 public:
  explicit Bridge(std::string name, std::string ns = "")
      : HostDevice(name, ns, "ip link add name " + name + " type bridge") {
    ok_ = ok_ && Up();
  }
};

// A dummy device (not up). Where the kernel has no dummy devices, one end of a veth pair
// stands in (its peer is named after it with "-p", and goes with it).
class Dummy : public HostDevice {
 public:
  explicit Dummy(std::string name, std::string ns = "")
      : HostDevice(name, ns,
                   "{ ip link add " + name + " type dummy 2>/dev/null || ip link add " + name +
                       " type veth peer name " + name.substr(0, 12) + "-p; }") {}
};

// A persistent TAP device made by ip (not by the code under test), not up.
class Tap : public HostDevice {
 public:
  explicit Tap(std::string name, std::string ns = "")
      : HostDevice(name, ns, "ip tuntap add mode tap name " + name) {}
};

// A veth pair, end a in namespace nsA and end b in nsB ("" : the calling thread's), both up.
// Deleting one end deletes the pair.
class Veth : public HostDevice {
 public:
  Veth(std::string a, std::string nsA, std::string b, std::string nsB, int mtu = 1500)
      : HostDevice(a, "", "ip link add name " + a + " mtu " + std::to_string(mtu) + " type veth peer name " + b +
                              " mtu " + std::to_string(mtu)),
        b_(std::move(b)), nsB_(std::move(nsB)) {
    if (!ok_) return;
    if (!nsB_.empty()) ok_ = Sh("ip link set " + b_ + " netns " + nsB_);
    if (ok_ && !nsA.empty()) {
      ok_ = Sh("ip link set " + name_ + " netns " + nsA);
      ns_ = nsA;
    }
    ok_ = ok_ && Up() && Sh(InNetns(nsB_) + "ip link set " + b_ + " up");
  }
  const std::string& a() const { return name_; }
  const std::string& b() const { return b_; }
  const std::string& nsB() const { return nsB_; }

 private:
  std::string b_, nsB_;
};

// Switches the segmentation and receive offloads of a device off, so that a packet socket on
// it sees frames no longer than the MTU, and the transmit checksum offload, so that the frames
// it sees carry their checksums (a frame relayed with its checksum left to the hardware
// arrives with a wrong one).
inline bool OffloadsOff(const std::string& dev, const std::string& ns = "") {
  return Sh(InNetns(ns) + "ethtool -K " + dev + " tso off gso off gro off tx off >/dev/null 2>&1");
}

// A bind mount for PrivateMountCommand: the file or directory `source` appears at `target`.
struct BindMount {
  std::string source, target;
  // Lay the fresh tmpfs over the target's directory even when the target exists on the host.
  // For a directory another concurrent run makes and removes there (tests/support/private_libvirtd):
  // removing a directory on the host detaches whatever a namespace mounted on it.
  bool fresh_parent = false;
};

// The argv (program first) that runs argv in a fresh mount namespace with the given bind mounts
// and, with private_tmp, an empty /tmp of its own. The mounts vanish with the namespace, so the
// host's files are never touched: a target that does not exist is made inside a fresh tmpfs
// laid over its directory (which hides that directory's other entries from the child only).
inline std::vector<std::string> PrivateMountCommand(const std::vector<BindMount>& binds,
                                                    const std::vector<std::string>& argv,
                                                    bool private_tmp = false) {
  std::string script = "set -e\n";
  if (private_tmp) {
    // A program kept under /tmp (a checkout built there) stays reachable: its directory is bound
    // back from the old /tmp, held open on descriptor 3 while the empty one is laid over it (the
    // path is not canonicalised, which would name the new /tmp instead).
    script += "exec 3</tmp\nmount -t tmpfs fixture-tmp /tmp\n";
    for (const auto& arg : argv) {
      if (!arg.starts_with("/tmp/") || arg.find('/', 5) == std::string::npos) continue;
      const std::string dir = arg.substr(0, arg.rfind('/'));
      script += "if [ -d /proc/self/fd/3/" + ShQuote(dir.substr(5)) + " ]; then mkdir -p " + ShQuote(dir) +
                "; mount --no-canonicalize --bind /proc/self/fd/3/" + ShQuote(dir.substr(5)) + " " + ShQuote(dir) + "; fi\n";
    }
    // A working directory under the old /tmp is gone by name; tools that look it up by name
    // (interpreter shims) would stop there.
    script += "exec 3<&-\ncd \"$PWD\" 2>/dev/null || cd /\n";
  }
  for (const auto& b : binds) {
    const std::string dir = b.target.substr(0, b.target.rfind('/'));
    const std::string t = ShQuote(b.target);
    const std::string fresh = b.fresh_parent ? "true" : "[ ! -e " + t + " ]";
    script += "if " + fresh + "; then mount -t tmpfs fixture-bind " + ShQuote(dir.empty() ? "/" : dir) +
              "; if [ -d " + ShQuote(b.source) + " ]; then mkdir " + t + "; else : > " + t + "; fi; fi\n";
    script += "mount --bind " + ShQuote(b.source) + " " + t + "\n";
  }
  script += "exec \"$@\"\n";
  std::vector<std::string> out = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  script, "private-mount"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace tests::support
