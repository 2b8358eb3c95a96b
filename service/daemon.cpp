/*
 * Turns the command line and two environment variables into a ServiceOptions, builds the
 * controller service from it and runs its loop on the calling thread. The flags are all parsed and
 * checked before the service is constructed, since construction already creates the state
 * directory and opens the database. A second thread waits for SIGINT or SIGTERM and then stops the
 * service, which makes the loop return here for the orderly teardown. The exit status is 2 for a
 * bad command line, 1 when the service cannot be built or cannot listen, and 0 after a stop; the
 * admin command returns its own.
 */
#include "service/daemon.h"

#include <csignal>
#include <map>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "service/accounts.h"
#include "service/api/memory_trim.h"
#include "service/controller_service.h"

namespace service {

namespace log = pkg::kit::log;

namespace {

// Empty items are dropped, so ",a,,b," gives a and b, and an empty text gives an empty list.
// Blanks are kept: "a, b" gives "a" and " b".
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// "NAME=DURATION,..." of -test-token-lifetime.
bool parse_lifetimes(const std::string& text, std::map<std::string, double>& out) {
  // Each item is cut at its first '=', and an item without one or with an empty name fails the
  // whole text. "ann=1s" stores 1.0 under "ann"; a name given twice keeps the later value. On
  // failure the items before the bad one are already in `out`, so the caller must not go on with
  // it.
  for (const auto& item : split_list(text)) {
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    // A throwaway flag set reads the duration, so this accepts the same spelling as -heartbeat.
    pkg::kit::FlagSet one("lifetime");
    auto* d = one.Duration("d", std::chrono::seconds(0), "");
    if (!one.Parse({"-d", item.substr(eq + 1)}).ok()) return false;
    out[item.substr(0, eq)] = std::chrono::duration<double>(*d).count();
  }
  return true;
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  api::configure_allocator();
  pkg::kit::IgnoreSigpipe();
  pkg::kit::StopSignals signals({SIGINT, SIGTERM});

  // The variable only supplies the flag's default, so -state on the command line wins. An
  // ORVEK_STATE that is set but empty counts as unset.
  const char* state_env = std::getenv("ORVEK_STATE");
  pkg::kit::FlagSet fs(pkg::kit::BaseName(argv[0]));
  auto* state = fs.String("state", state_env && *state_env ? state_env : "/var/local/orvek",
                          "state directory (database, definitions, images, secrets)");
  auto* listen = fs.String("listen", "127.0.0.1:8001", "TCP addresses of the REST API, comma separated");
  auto* internal_socket = fs.String("internal-socket", "", "unix socket of the internal paths (mode 0660)");
  auto* socket_group = fs.String("internal-socket-group", "", "group of the internal socket file");
  auto* tls_cert = fs.String("tls-cert", "", "TLS certificate chain file (PEM)");
  auto* tls_key = fs.String("tls-key", "", "TLS private key file (PEM)");
  auto* heartbeat = fs.Duration("heartbeat", std::chrono::seconds(1), "heartbeat period");
  const char* admin_env = std::getenv("ORVEK_ADMIN_SECRET_FILE");
  auto* admin_secret = fs.String("admin-secret-file", admin_env ? admin_env : "",
                                 "password of the first administrator \"admin\" (one line, mode 0600); "
                                 "empty: a random one in secrets/admin_password");
  auto* pwhash_ops = fs.Uint("pwhash-ops", 0, "password hash passes of new hashes (0: 2)");
  auto* pwhash_mem = fs.Uint("pwhash-mem", 0, "password hash memory of new hashes in bytes (0: 19 MiB)");
  auto* pwhash_pending = fs.Int("pwhash-pending", 16, "logins waiting for password hashing before 503");
  auto* pwhash_budget = fs.Uint("pwhash-budget", 0,
                                "bytes all running password hashes may take together (0: 2 x -pwhash-mem)");
  auto* test_lifetime = fs.String("test-token-lifetime", "",
                                  "NAME=DURATION,...: login tokens of these users live that long (tests only)");
  auto* dispatcher = fs.String("dispatcher", "http://[::1]:8006", "dispatcher API for boot progress; empty: none");
  auto* mock = fs.String("mock", "",
                         "mock mode: simulated compute hosts with simulated consoles, settings "
                         "COMPUTES:CONTROLLER_SIM(T/F):SCALE_TIME:CPUS:RAM_GIB:ADMIN_NAME (each optional, "
                         "e.g. 2); a password field is refused");
  auto* dropfolder = fs.String("dropfolder", "/var/local/tavro2/dropfolder",
                               "folder of uploaded disk images (the SSH service's -dropfolder)");
  auto* dropfolder_group = fs.String("dropfolder-group", "tavro2",
                                     "group that may write the drop folder (the SSH service's -group)");
  auto* socktty = fs.String("socktty", "/usr/local/bin/socktty",
                            "console client that configuration extraction runs (an executable file)");
  pkg::kit::AddLogFlags(fs);
  const std::string argv0 = argv[0];
  // The banner gives the version: the usage is the command lines and the flags alone.
  fs.SetUsage([&fs, argv0](std::ostream& out) {
    out << "usage: " << pkg::kit::BaseName(argv0) << " [flags]\n       " << pkg::kit::BaseName(argv0)
        << " admin create ...\n";
    fs.PrintDefaults(out);
  });
  // Printed before parsing, so the banner also stands above a usage text or a flag error.
  std::cerr << pkg::kit::BannerText("Orvek Controller Service", {"labs, nodes, links and their REST API"}, argv0);
  fs.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();
  // Decided before any service option is looked at: "admin create x" hands {"create", "x"} to the
  // admin command, and no service is built in this process.
  if (fs.NArg() > 0) {
    if (fs.Arg(0) == "admin")
      return admin_command(std::vector<std::string>(fs.Args().begin() + 1, fs.Args().end()));
    std::cerr << "unknown command " << fs.Arg(0) << "\n";
    fs.Usage();
    return 2;
  }
  if (heartbeat->count() <= 0) {
    std::cerr << "invalid value for flag -heartbeat: must be positive\n";
    return 2;
  }

  ServiceOptions opts;
  opts.state_dir = *state;
  opts.listen = split_list(*listen);
  opts.internal_socket = *internal_socket;
  opts.internal_socket_group = *socket_group;
  opts.tls_cert = *tls_cert;
  opts.tls_key = *tls_key;
  opts.heartbeat_period = std::chrono::duration_cast<std::chrono::milliseconds>(*heartbeat);
  // An empty flag leaves the optional unset, which is how the service is told that there is no
  // dispatcher.
  if (!dispatcher->empty()) opts.dispatcher_url = *dispatcher;
  // Asks whether the flag was given, not whether it has text: -mock "" turns mock mode on with its
  // default values, while leaving the flag out keeps it off.
  if (fs.IsSet("mock")) opts.mock = *mock;
  opts.socktty_binary = *socktty;
  opts.dropfolder_dir = *dropfolder;
  opts.dropfolder_group = *dropfolder_group;
  opts.accounts.admin_secret_file = *admin_secret;
  opts.accounts.hash = {.opslimit = *pwhash_ops,
                        .memlimit = static_cast<std::size_t>(*pwhash_mem),
                        .threads = 2,
                        .max_pending = static_cast<int>(*pwhash_pending),
                        .memory_budget = static_cast<std::size_t>(*pwhash_budget),
                        .on_claim = {}};
  if (!parse_lifetimes(*test_lifetime, opts.accounts.token_lifetime_override)) {
    std::cerr << "invalid value for flag -test-token-lifetime: expected NAME=DURATION,...\n";
    return 2;
  }

  // Before the service sizes its connection caps by it.
  if (std::string err = raise_open_file_limit(); !err.empty())
    log::Warning("open file limit left as it is: {}", err);
  std::unique_ptr<ControllerService> svc;
  try {
    svc = std::make_unique<ControllerService>(opts);
  } catch (const std::exception& e) {
    log::Error("cannot start: {}", e.what());
    return 1;
  }
  // Listening comes before the stopper thread is started. A return from here with that thread
  // running would destroy a joinable std::thread, which ends the process with std::terminate.
  if (std::string err = svc->listen(); !err.empty()) {
    log::Error("{}", err);
    return 1;
  }
  // stop() blocks while requests finish and must not be called on the loop's own thread, and run()
  // occupies this one, so the wait needs a thread of its own. A wait that ends with 0 had no
  // signal to log, but stop() is called all the same.
  std::thread stopper([&signals, &svc] {
    int sig = signals.Wait();
    if (sig != 0) log::Info("signal caught: {}", pkg::kit::SignalName(sig));
    // A second signal ends the process at once.
    signals.StopCatching();
    svc->stop();
  });
  svc->run();
  // Releases the stopper if it is still waiting when run() returns; without it the join could
  // block for good.
  signals.Cancel();
  stopper.join();
  // Only after the join, because the stopper uses svc by reference. The reset makes the last log
  // line come after the service's teardown.
  svc.reset();
  log::Info("controller service stopped");
  return 0;
}

}  // namespace service
