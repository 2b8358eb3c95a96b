/*
 * Turns the command line into one of four commands and returns the exit code. Main parses the
 * flags first, because the Riveduda object is built from the file names they carry, then hands it
 * the settings given explicitly and checks for a password. The run and ui commands also need the
 * bridge starter and the signal handlers, which are put in place before either begins. Output and
 * environment come in as parameters, so a caller can supply its own.
 */
#include "pkg/riveduda/program.h"

#include <atomic>
#include <csignal>
#include <ostream>

#include "orvek/buildinfo.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/riveduda/bridge.h"
#include "pkg/riveduda/riveduda.h"
#include "pkg/riveduda/ui_server.h"

namespace pkg::riveduda {

std::string BuildText(const std::string& argv0) {
  namespace bi = orvek::buildinfo;
  // An empty build tag is detected by its first character being the terminator; the version then
  // ends in "-build-dev".
  std::string t = kit::BaseName(argv0) + " " + std::string(kToolVersion) + "-build-" +
                  (*bi::kBuildTag ? std::string(bi::kBuildTag) : std::string("dev")) + "\n";
  t += "Build info:\n";
  t += std::string("  Built:       ") + bi::kBuildTime + "\n";
  t += std::string("  Git commit:  ") + bi::kRevision + "\n";
  t += std::string("  Platform:    ") + bi::kPlatform + "\n";
  t += std::string("  Build host:  ") + bi::kBuildHost + "\n";
  return t;
}

namespace {

// The flag list comes from the flag set, so a new flag shows up by itself, while a new command has
// to be added to the text by hand.
void Usage(const kit::FlagSet& fs, const std::string& build, const std::string& prog, std::ostream& o) {
  o << build << "\n";
  o << "\n\nUsage:\n\t" << prog << " [flags] COMMAND\n";
  o << "Parameters:\n"
       "\tCOMMAND (required), 'config', 'init', 'run' or 'ui'\n"
       "\t'init' takes an optional 'lab' argument:\n"
       "\t- If the lab ID or label matches, then the lab will be enabled.\n"
       "\t- If providing a lab title, it has to be unique.\n"
       "\t- If the arg is \"--enable-all\" then all running labs will be enabled.\n"
       "\tRIVEDUDA_ enviroment variables control config as well.\n"
       "Workflow:\n"
       "\t- create a default configuration file with 'config', adapt to your needs\n"
       "\t- use 'init' to retrieve lab information from controller\n"
       "\t- enable labs or individual nodes in lab configuration file created by 'init'\n"
       "\t- use 'run' to start the hatchway process\n"
       "Alternative:\n"
       "\t- use 'ui' to run a web frontend.\n"
       "Flags:\n";
  fs.PrintDefaults(o);
}

}  // namespace

int Main(const std::string& argv0, const std::vector<std::string>& args, const EnvLookup& env,
         std::ostream& out, std::ostream& err) {
  const std::string prog = kit::BaseName(argv0);
  const std::string build = BuildText(argv0);
  kit::FlagSet fs(prog);
  fs.SetOutput(err);
  fs.SetHelpOutput(err);
  std::string* config_file = fs.String("config", "config.yaml", "global configuration filename");
  std::string* labs_file = fs.String("labs", "labs.yaml", "the data file to use");
  bool* noverify = fs.Bool("noverify", false, "disable TLS verify");
  bool* extralf = fs.Bool("extralf", false, "send an extra LF when serial line is opened");
  std::string* listen = fs.String("listen", "[::1]", "address to listen on");
  int64_t* port = fs.Int("port", 8080, "local port to listen on for UI mode");
  bool* to_stdout = fs.Bool("stdout", false, "write output of init to stdout instead of file");
  kit::AddLogFlags(fs);
  // The callback refers to `build` and `prog`, which are declared before `fs` and so outlive it.
  fs.SetUsage([&](std::ostream& o) { Usage(fs, build, prog, o); });
  const kit::ParseResult parsed = fs.Parse(args);
  if (!parsed.ok()) return parsed.exit_code();
  kit::ApplyLogFlags();

  Riveduda r(*config_file, *labs_file, build, env, out, err);
  r.SetTransportFactory(MakeHttpTransport);
  // Settings are passed on just for flags that were given. Otherwise a flag's default, such as
  // port 8080, would replace the value the object already holds.
  if (fs.IsSet("noverify")) r.DisableTLSVerify(*noverify);
  if (fs.IsSet("extralf")) r.ExtraLF(*extralf);
  if (fs.IsSet("listen")) r.ListenAddress(*listen);
  if (fs.IsSet("port")) r.UIServerPort(*port);
  if (fs.IsSet("stdout")) r.UseStdout(*to_stdout);

  const std::string command = fs.Arg(0);
  // "config" is exempt because it writes the file in which a password can be set. A missing or
  // unknown command meets this check first, so without a password the message is about the
  // password.
  if (command != "config" && r.NoPasswordProvided()) {
    Usage(fs, build, prog, err);
    err << "\n\nNo password was provided, either set it in"
        << " the configuration file or provide it via an environment variable"
        << " (RIVEDUDA_PASSWORD)\n";
    return 1;
  }
  if (command == "config") {
    r.WriteConfig(*config_file);
    return 0;
  }
  if (command == "init") return r.Init(fs.Arg(1));
  // The starter and the lambdas inside it refer to `r`, a local of Main, so no bridge may use them
  // after Main returns.
  r.SetBridgeStarter([&r](int kind, std::string key, std::string path) {
    BridgeSettings bs;
    // Read per client: the local API may change the controller or the certificate check while
    // the device runs, and the token then belongs to the new controller.
    bs.config = [&r] { return r.config(); };
    bs.token = [&r] { return r.CurrentToken(); };
    return MakeBridgeStarter(kind, std::move(key), std::move(path), std::move(bs));
  });
  if (command == "run" || command == "ui") {
    // Static, so that the handlers can reach it: a lambda converts to a plain function pointer
    // only without captures. The handlers do nothing but set the flag, and Run and ServeUI are
    // given a callback that reads it.
    static std::atomic<bool> interrupted{false};
    std::signal(SIGINT, [](int) { interrupted.store(true); });
    std::signal(SIGTERM, [](int) { interrupted.store(true); });
#if defined(SIGBREAK)
    std::signal(SIGBREAK, [](int) { interrupted.store(true); });  // Ctrl-Break in a Windows console
#endif
    if (command == "ui") return ServeUI(r, out, [] { return interrupted.load(); });
    return r.Run(true, [] { return interrupted.load(); });
  }
  // Reached for an unknown command as well as for none at all.
  err << "missing parameter\n";
  Usage(fs, build, prog, err);
  return 1;
}

}  // namespace pkg::riveduda
