#include "pkg/linehall/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "pkg/apiclient/apiclient.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/lineedit/editor.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/linehall/command_loop.h"
#include "pkg/linehall/config.h"
#include "pkg/linehall/linehaller.h"

namespace linehall {

namespace log = pkg::kit::log;
namespace lineedit = pkg::kit::lineedit;

namespace {

constexpr const char* kVersion = "0.0.4";

constexpr std::string_view kWelcome =
    "\n****\n"
    "Quelm2 Console Server\n"
    "****\n\n"
    "tab completion works\n"
    "list available nodes and node labels / IDs with \"list\"\n"
    "it's also possible to do a \"open /Lab at Wed 22:21 PM/zemov-0/0\" command\n"
    "or to directly connect via UUID \"connect 697bb5b8-7181-49c5-8e85-540eacf9deac\"\n"
    "(e.g. lab name followed by node name and line number\n\n";

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// At a terminal the user's screen is the menu's and its consoles': the program's own lines go
// to the user's log file in the log folder instead (errors to both), unless a flag chose where
// they go. Without a folder they are dropped, errors apart. The file is private to the
// service's account and never followed through a link.
void LogAwayFromTheTerminal(const pkg::kit::FlagSet& fs, const std::string& folder, const std::string& user) {
  for (const char* flag : {"logtostderr", "alsologtostderr", "stderrthreshold", "log_dir"})
    if (fs.IsSet(flag)) return;
  if (::isatty(2) != 1) return;
  const std::string file = folder.empty() ? std::string() : LogFileName(folder, user);
  const int fd = file.empty() ? -1
                              : ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    // Nowhere to write them: quiet rather than on the screen.
    log::SetLeastSeverity(log::Severity::kError);
    return;
  }
  ::close(fd);
  // The logger writes <dir>/<program>.log: the file's directory and its name without ".log".
  const std::string::size_type slash = file.rfind('/');
  const std::string stem = file.substr(slash + 1, file.size() - slash - 1 - std::string_view(".log").size());
  if (!log::SetLogDir(file.substr(0, slash), stem))
    log::SetLeastSeverity(log::Severity::kError);
}

}  // namespace

int Main(int argc, char** argv) {
  pkg::kit::IgnoreSigpipe();
  const std::string argv0 = argc > 0 ? argv[0] : "linehall";
  pkg::kit::FlagSet fs(pkg::kit::BaseName(argv0));
  std::string* command = fs.String("c", "", "initial command");
  std::string* config_path = fs.String("config", "/etc/linehall.yml", "config file");
  std::string* controller = fs.String("controller", "", "controller URL, in place of the configuration's host and port");
  bool* noverify = fs.Bool("noverify", false, "disable TLS verify of an https controller");
  std::string* logfolder = fs.String("logfolder", "", "folder of the users' logs and line histories (none: not kept)");
  pkg::kit::AddLogFlags(fs);
  fs.SetUsage([&](std::ostream& out) {
    out << pkg::kit::VersionText(argv0, kVersion) << "\n\nUsage:\n";
    fs.PrintDefaults(out);
  });
  fs.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();
  const std::string user = Env("USER");
  // Only a folder no other account can write: a name there cannot have been taken first.
  std::string folder = *logfolder, why;
  if (!folder.empty() && !PrivateFolder(folder, why)) folder.clear();
  LogAwayFromTheTerminal(fs, folder, user);
  if (!why.empty()) log::Error("log folder {}", why);

  std::optional<configuration> config = readConfig(*config_path, RunDefaults(SelfPath()));
  if (!config) return 1;
  // The controller the SSH service checked the login against is the one that knows the token;
  // its host is also the dispatcher's.
  std::string base = fmt::format("http://{}:{}", config->controller.host, config->controller.port);
  if (!controller->empty()) {
    base = *controller;
    if (std::string host = ControllerHost(base); !host.empty()) config->controller.host = std::move(host);
  }

  pkg::apiclient::APIClient api(user, "", base, !*noverify);
  api.SetToken(Env("TOKEN"));

  std::optional<std::string> initial;
  if (!command->empty()) initial = *command;
  if (!initial) WriteStdout(kWelcome);

  linehaller lh(*config, api);
  std::string err;
  auto editor = lineedit::Editor::Open(
      {
          .prompt = "consoles> ",
          .history_file = folder.empty() ? std::string() : HistoryFileName(folder, user),
          .completion = CommandTree(lh),
          .interrupt_prompt = "^C",
          .eof_prompt = "exit",
          .history_search_fold = true,
          .filter_input = [](char32_t c) { return c != 26; },  // Ctrl-Z never reaches a line
      },
      err);
  if (!editor) {
    log::Error("{}", err);
    return 1;
  }
  lh.updateFromController();

  CommandLoop loop(lh, *editor);
  loop.Run(initial);
  editor->Close();
  return 0;
}

}  // namespace linehall
