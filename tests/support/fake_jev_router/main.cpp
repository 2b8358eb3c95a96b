// A stand-in router image for the router-image tools' tests.
//
// It takes the argument template's arguments (-l, -n N, -cconfig, -L, -e <eth slots>,
// -s <serial slots>, -m <mem>, <app id>) and then extra words that choose behaviours:
//   echo            send every frame back on the interface it came from
//   forward=A:B     send frames of interface A out on interface B
//   upper           answer console input with the same bytes upper-cased
//   banner          write a boot banner to the console at start
//   keepalive=MS    send an L1 keepalive for every interface each MS milliseconds
//   bind-delay=MS   bind its sockets only after MS milliseconds
//   start-delay=MS  do nothing at all (no report, no directories) for MS milliseconds first
//   exit=MS:K       end with status K after MS milliseconds
//   ignore-int      ignore SIGINT
//   root=DIR        take DIR as the file-system root (a test that runs it without a chroot)
// At start it writes its arguments, environment, working directory and ids to
// <root>/tmp/run/router.report, reads its NVRAM file (nvram_<app, five digits> in the working
// directory) and appends one line to it. It reads the runner's id from NETMAP.
// Standard output gets one line per event ("frame 2 60", "ka-answer 2 32", "console 5").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int app = 0;
  int eth_slots = 0;
  int serial_slots = 0;
  bool keepalive_flag = false;  // -l
  bool echo = false;
  int forward_from = -1, forward_to = -1;
  bool upper = false;
  bool banner = false;
  int keepalive_ms = 0;
  int bind_delay_ms = 0;
  int start_delay_ms = 0;
  int exit_ms = -1, exit_code = 0;
  bool ignore_int = false;
  std::string root;
  std::vector<std::string> extras;
};

int Bound(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::printf("bind %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(3);
  }
  return fd;
}

void SendTo(int fd, const std::string& path, const void* data, std::size_t n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // A peer that is not there yet, or does not read, loses the datagram; the router never waits
  // for it (a full keepalive queue must not hold up frames and console).
  (void)!::sendto(fd, data, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void PutHeader(std::uint8_t* h, int dapp, int sapp, int dport, int sport, int mtype) {
  h[0] = static_cast<std::uint8_t>(dapp >> 8);
  h[1] = static_cast<std::uint8_t>(dapp);
  h[2] = static_cast<std::uint8_t>(sapp >> 8);
  h[3] = static_cast<std::uint8_t>(sapp);
  h[4] = static_cast<std::uint8_t>(dport);
  h[5] = static_cast<std::uint8_t>(sport);
  h[6] = static_cast<std::uint8_t>(mtype);
  h[7] = 0;
}

std::uint8_t PortByte(int index) { return static_cast<std::uint8_t>((index % 4) * 16 + (index / 4) % 16); }

Settings Parse(int argc, char** argv) {
  Settings s;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-l") {
      s.keepalive_flag = true;
    } else if (a == "-n" || a == "-m") {
      ++i;
    } else if (a == "-e" && i + 1 < argc) {
      s.eth_slots = std::atoi(argv[++i]);
    } else if (a == "-s" && i + 1 < argc) {
      s.serial_slots = std::atoi(argv[++i]);
    } else if (a.rfind("-", 0) == 0) {
      continue;  // -cconfig, -L
    } else {
      s.app = std::atoi(a.c_str());
      ++i;
      break;
    }
  }
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    s.extras.push_back(a);
    if (a == "echo") s.echo = true;
    else if (a == "upper") s.upper = true;
    else if (a == "banner") s.banner = true;
    else if (a == "ignore-int") s.ignore_int = true;
    else if (a.rfind("forward=", 0) == 0) std::sscanf(a.c_str() + 8, "%d:%d", &s.forward_from, &s.forward_to);
    else if (a.rfind("keepalive=", 0) == 0) s.keepalive_ms = std::atoi(a.c_str() + 10);
    else if (a.rfind("bind-delay=", 0) == 0) s.bind_delay_ms = std::atoi(a.c_str() + 11);
    else if (a.rfind("start-delay=", 0) == 0) s.start_delay_ms = std::atoi(a.c_str() + 12);
    else if (a.rfind("exit=", 0) == 0) std::sscanf(a.c_str() + 5, "%d:%d", &s.exit_ms, &s.exit_code);
    else if (a.rfind("root=", 0) == 0) s.root = a.substr(5);
  }
  return s;
}

// The runner's id: the second application id of the first NETMAP line ("10:0/0 1023:0").
int RemoteFromNetmap() {
  std::ifstream in("NETMAP");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto sp = line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::atoi(line.c_str() + sp + 1);
}

void WriteReport(const Settings& s, int argc, char** argv) {
  std::ofstream out(s.root + "/tmp/run/router.report", std::ios::trunc);
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  out << "cwd " << cwd << "\n";
  out << "uid " << ::getuid() << "\ngid " << ::getgid() << "\n";
  out << "pid " << ::getpid() << "\npgid " << ::getpgrp() << "\n";
}

void TouchNvram(int app) {
  char name[32];
  std::snprintf(name, sizeof name, "nvram_%05d", app);
  int lines = 0;
  {
    std::ifstream in(name);
    std::string l;
    while (std::getline(in, l)) ++lines;
  }
  std::ofstream out(name, std::ios::app);
  out << "boot " << lines + 1 << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = Parse(argc, argv);
  if (s.ignore_int) ::signal(SIGINT, SIG_IGN);
  // A router slow to start: its socket directory does not exist until it gets going.
  if (s.start_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.start_delay_ms));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  WriteReport(s, argc, argv);
  TouchNvram(s.app);
  const int remote = RemoteFromNetmap();
  const int count = 4 * (s.eth_slots + s.serial_slots);
  std::printf("fake router %d for %d, %d interfaces\n", s.app, remote, count);

  const std::string uid = std::to_string(::getuid());
  const std::string netio = s.root + "/tmp/netio" + uid;
  const std::string netl1 = s.root + "/tmp/netl1" + uid;
  ::mkdir(netio.c_str(), 0755);
  ::mkdir(netl1.c_str(), 0755);
  const std::string app = std::to_string(s.app), rem = std::to_string(remote);
  const std::string to_runner = netio + "/" + rem, to_console = netio + "/ttyC" + app;
  const std::string to_keepalive = netl1 + "/L1" + rem;

  const auto start = Clock::now();
  if (s.bind_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.bind_delay_ms));
  const int net = Bound(netio + "/" + app);
  const int tty = Bound(netio + "/ttyS" + app);
  const int l1 = Bound(netl1 + "/L1" + app);
  std::printf("bound\n");

  if (s.banner) {
    const std::string b = "\r\nfake router " + app + " booted\r\nlogin: ";
    SendTo(tty, to_console, b.data(), b.size());
  }

  std::vector<std::uint8_t> buf(65536);
  auto next_ka = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (s.exit_ms >= 0 && now - start >= std::chrono::milliseconds(s.exit_ms)) {
      std::printf("exit %d\n", s.exit_code);
      return s.exit_code;
    }
    if (s.keepalive_ms > 0 && now >= next_ka) {
      for (int i = 0; i < count; ++i) {
        std::uint8_t h[8];
        PutHeader(h, remote, s.app, i, PortByte(i), 3);
        SendTo(l1, to_keepalive, h, sizeof h);
      }
      next_ka = now + std::chrono::milliseconds(s.keepalive_ms);
    }
    pollfd p[3] = {{net, POLLIN, 0}, {tty, POLLIN, 0}, {l1, POLLIN, 0}};
    if (::poll(p, 3, 10) <= 0) continue;
    if (p[0].revents & POLLIN) {
      const ssize_t n = ::recv(net, buf.data(), buf.size(), 0);
      if (n >= 8) {
        // From the runner: Dport is our port byte, Sport the runner's index.
        const int index = buf[5];
        std::printf("frame %d %zd\n", index, n - 8);
        int out = -1;
        if (index == s.forward_from) out = s.forward_to;
        else if (s.echo) out = index;
        if (out >= 0) {
          PutHeader(buf.data(), remote, s.app, out, PortByte(out), 1);
          SendTo(net, to_runner, buf.data(), static_cast<std::size_t>(n));
        }
      }
    }
    if (p[1].revents & POLLIN) {
      const ssize_t n = ::recv(tty, buf.data(), buf.size(), 0);
      if (n > 0) {
        std::printf("console %zd\n", n);
        if (s.upper) {
          for (ssize_t i = 0; i < n; ++i) buf[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::toupper(buf[static_cast<std::size_t>(i)]));
          SendTo(tty, to_console, buf.data(), static_cast<std::size_t>(n));
        }
      }
    }
    if (p[2].revents & POLLIN) {
      const ssize_t n = ::recv(l1, buf.data(), buf.size(), 0);
      if (n >= 8) std::printf("ka-answer %d %d\n", buf[4], buf[5]);
    }
  }
}
