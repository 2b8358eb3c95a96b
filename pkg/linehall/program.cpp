#include "pkg/linehall/program.h"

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

}  // namespace

int Main(int argc, char** argv) {
  pkg::kit::IgnoreSigpipe();
  const std::string argv0 = argc > 0 ? argv[0] : "linehall";
  pkg::kit::FlagSet fs(pkg::kit::BaseName(argv0));
  std::string* command = fs.String("c", "", "initial command");
  std::string* config_path = fs.String("config", "/etc/linehall.yml", "config file");
  pkg::kit::AddLogFlags(fs);
  fs.SetUsage([&](std::ostream& out) {
    out << pkg::kit::VersionText(argv0, kVersion) << "\n\nUsage:\n";
    fs.PrintDefaults(out);
  });
  fs.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();

  std::optional<configuration> config = readConfig(*config_path);
  if (!config) return 1;

  const std::string user = Env("USER");
  pkg::apiclient::APIClient api(user, "", fmt::format("http://{}:{}", config->controller.host, config->controller.port),
                                false);
  api.SetToken(Env("TOKEN"));

  std::optional<std::string> initial;
  if (!command->empty()) initial = *command;
  if (!initial) WriteStdout(kWelcome);

  linehaller lh(*config, api);
  std::string err;
  auto editor = lineedit::Editor::Open(
      {
          .prompt = "consoles> ",
          .history_file = HistoryFileName(user),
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
