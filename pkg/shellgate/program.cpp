#include "pkg/shellgate/program.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include <libssh/libssh.h>

#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/shellgate/login.h"
#include "pkg/shellgate/privileges.h"
#include "pkg/shellgate/server.h"
#include "pkg/shellgate/sftp_service.h"
#include "pkg/shellgate/upload_file.h"

namespace shellgate {

namespace log = pkg::kit::log;

namespace {

constexpr const char* kVersion = "0.1.0";

// The menu program when -linehall is not given: the one installed beside this program (a build
// directory, or /usr/local/bin where scripts/run installs both), else the flag's default.
std::string LinehallBesideSelf(const std::string& fallback) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fallback;
  std::string path(buf, static_cast<std::size_t>(n));
  path.erase(path.rfind('/') + 1);
  path += "linehall";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return fallback;
  return path;
}

}  // namespace

int Main(int argc, char** argv) {
  pkg::kit::IgnoreSigpipe();
  // Children are reaped through their pidfds; their status goes back to the client.
  ::signal(SIGCHLD, SIG_DFL);
  const std::string argv0 = argc > 0 ? argv[0] : "shellgate";
  const std::string name = pkg::kit::BaseName(argv0);
  pkg::kit::FlagSet fs(name);
  std::string* controller = fs.String("controller", "http://localhost:8001", "controller to connect to");
  std::string* controller_socket =
      fs.String("controller-socket", kControllerSocket, "controller's internal unix socket (public-key logins)");
  auto* grace = fs.Duration("logingrace", kLoginGraceTime, "time a connection has to log in");
  std::string* hostkey = fs.String("hostkey", "id_rsa", "host key filename to use");
  std::string* listen = fs.String("listen", ":22", "where to listen");
  bool* noverify = fs.Bool("noverify", false, "disable TLS verify");
  std::string* linehall = fs.String("linehall", "/usr/local/bin/linehall", "which terminal server to launch");
  std::string* user = fs.String("user", "nobody", "username to use when dropping privs");
  std::string* group = fs.String("group", "tavro2", "groupname to use when dropping privs");
  std::string* dropfolder = fs.String("dropfolder", "/var/local/tavro2/dropfolder", "dropfolder location");
  std::string* logfolder = fs.String("logfolder", "/var/log/shellgate",
                                     "folder of the menu's logs and line histories, writable by -user alone");
  pkg::kit::AddLogFlags(fs);
  fs.SetUsage([&](std::ostream& out) {
    out << pkg::kit::VersionText(argv0, kVersion) << "\n\nUsage:\n\t" << name << " [flags]\n"
        << "\ncreate a host key via 'ssh-keygen -f testkey -t ecdsa -b 521 -q -N \"\"'\n"
        << "or use an existing system host key in /etc/ssh/\n\n"
        << "Flags:\n";
    fs.PrintDefaults(out);
  });
  fs.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();

  ssh_init();
  if (grace->count() <= 0) log::Fatal("-logingrace must be positive");
  ControllerAuth auth(*controller, *controller_socket, *noverify, *dropfolder);
  const struct group* gr = ::getgrnam(group->c_str());
  if (gr == nullptr) log::Fatal("groupname {} is not known to the system!", *group);
  const gid_t gid = gr->gr_gid;
  const struct passwd* pw = ::getpwnam(user->c_str());
  if (pw == nullptr) log::Fatal("username {} is not known to the system!", *user);
  const uid_t uid = pw->pw_uid;
  ServerOptions so;
  so.listen = *listen;
  so.grace = std::chrono::duration_cast<std::chrono::milliseconds>(*grace);
  so.pubkey_auth = PubkeyAuthEnabled(std::getenv("TAVRO_ALLOW_SSH_PUBKEY_AUTH"));
  so.session.linehall = fs.IsSet("linehall") ? *linehall : LinehallBesideSelf(*linehall);
  so.session.controller = *controller;
  so.session.noverify = *noverify;
  // Made while the rights to make it are still there.
  if (!logfolder->empty()) {
    std::string why;
    if (PrepareLogFolder(*logfolder, uid, gid, why)) {
      so.session.log_folder = *logfolder;
    } else {
      log::Error("log folder: {}; the menu keeps no logs or line histories", why);
    }
  }
  // so.subsystems names the subsystems served; a request for any other is refused.
  so.subsystems["sftp"] = &StartSftp;
  Server server(std::move(so), auth);

  // An unusable key file is passed over: a fresh key at every start instead.
  if (!server.LoadHostKey(*hostkey)) {
    std::string err;
    if (!server.GenerateHostKey(err)) log::Fatal("{}", err);
  }

  std::string err;
  if (!server.Listen(err)) {
    log::Error("{}", err);
    return 1;
  }
  if (!DropPrivileges(uid, gid, err)) {
    log::Error("dropping privileges: {}", err);
    return 1;
  }
  // Uploads a stopped service left unfinished; those of another service running on the same
  // folder are held and stay.
  if (const int root = ::open(dropfolder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); root >= 0) {
    if (const int n = ClearStaleUploads(root); n > 0) log::Info("removed {} unfinished uploads from {}", n, *dropfolder);
    ::close(root);
  }
  log::Info("starting ssh server on {}", *listen);
  err = server.Serve();
  log::Fatal("{}", err);
}

}  // namespace shellgate
