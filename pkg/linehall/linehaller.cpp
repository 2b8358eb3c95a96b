/*
 * Keeps one session's copy of the controller's consoles, labs and users, fetched through the REST
 * client, and makes listings and path lookups from it. A listing goes through getSortedConsoles,
 * which first refreshes a stale copy, while findMux searches the copy as it stands. getConsoles
 * has to run before getAllLabDetails, which writes lab titles into the console entries. A failed
 * fetch does not stop the others: the first failure since the last reset stays in failure_ and
 * travels with the listing. The rest lends the terminal to socktty and names and checks the place
 * for per-user files.
 */
#include "pkg/linehall/linehaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "pkg/kit/child_process.h"
#include "pkg/kit/lineedit/editor.h"
#include "pkg/kit/log.h"

namespace linehall {

namespace log = pkg::kit::log;
using pkg::apiclient::Error;

namespace {

// While a program holds the terminal, Ctrl-C and Ctrl-\ typed before it has made the terminal
// raw reach the whole foreground group: they are the program's to act on, not ours.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigemptyset(&ign.sa_mask);
    ::sigaction(SIGINT, &ign, &int_);
    ::sigaction(SIGQUIT, &ign, &quit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction int_ {}, quit_ {};
};

}  // namespace

linehaller::linehaller(configuration config, pkg::apiclient::APIClient& api, Clock now)
    : config_(std::move(config)), api_(api), now_(now ? std::move(now) : Clock(&std::chrono::steady_clock::now)) {}

std::string linehaller::Path(std::string_view path) const {
  return showAll ? fmt::format("{}?show_all=True", path) : std::string(path);
}

std::string linehaller::ErrorText(const Error& e) const {
  // Status 0 stands for a failure without an HTTP reply, so the client's own text is shown;
  // otherwise 401 becomes "401 Unauthorized".
  if (e.http_status() == 0) return e.text();
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(e.http_status()));
  return fmt::format("{} {}", e.http_status(), std::string_view(reason.data(), reason.size()));
}

void linehaller::Failed(std::string text) {
  log::Error("{}", text);
  if (!failure_) failure_ = std::move(text);
}

void linehaller::Failed(const Error& e) {
  // The log keeps the controller's reply; the menu shows its status only. Transport failures
  // the client has logged already.
  if (e.http_status() != 0) log::Error("{}", e.text());
  if (!failure_) failure_ = ErrorText(e);
}

void linehaller::updateFromController() {
  const auto now = now_();
  // Exactly ten seconds still counts as fresh. Before the first full refresh lastUpdate_ is empty,
  // so that call fetches whatever the clock says.
  if (lastUpdate_ && now - *lastUpdate_ <= kRefreshEvery) return;
  failure_.reset();
  getConsoles();
  getAllLabDetails();
  getUsers();
  // The clock is read again so that the ten seconds run from the end of the fetches, however slow
  // they were. The time is set after failures too, so a controller that is down is not asked again
  // on every listing.
  lastUpdate_ = now_();
}

void linehaller::RefreshNow() {
  failure_.reset();
  getConsoles();
  getAllLabDetails();
}

void linehaller::getConsoles() {
  KLOG_V(2, "getConsoles");
  consoles_.clear();
  nlohmann::json reply;
  if (Error e = api_.Do("GET", Path("keys/console"), reply)) {
    Failed(e);
    return;
  }
  if (auto err = DecodeConsoles(reply, consoles_)) {
    Failed(*err);
    return;
  }
  KLOG_V(2, "GetConsoles: {}, {}", ConsolesText(consoles_), consoles_.size());
}

void linehaller::getAllLabDetails() {
  KLOG_V(2, "getAllLabDetails");
  nlohmann::json reply;
  if (Error e = api_.Do("GET", Path("labs"), reply)) {
    Failed(e);
    return;
  }
  std::vector<std::string> ids;
  if (auto err = DecodeLabIds(reply, ids)) {
    Failed(*err);
    return;
  }
  // Cleared only once the id list has decoded, so a failed list request leaves the earlier
  // summaries in place.
  labsInfo_.clear();
  for (const auto& id : ids) {
    KLOG_V(2, "getLabDetails");
    nlohmann::json one;
    if (Error e = api_.Do("GET", fmt::format("labs/{}", id), one)) {
      Failed(e);
      continue;
    }
    lab summary;
    if (auto err = DecodeLab(one, summary)) {
      // One lab the controller describes oddly costs that lab, not the menu.
      Failed(fmt::format("lab {}: {}", id, *err));
      continue;
    }
    // Filed under the id inside the reply, not the one asked for; the title lookup below matches
    // each console's lab_id against this key.
    const std::string key = summary.id;
    labsInfo_[key] = std::move(summary);
  }
  for (auto& [key, m] : consoles_) {
    if (auto it = labsInfo_.find(m.lab_id); it != labsInfo_.end()) m.labLabel = it->second.lab_title;
  }
  KLOG_V(2, "getAllLabDetails {}", LabsText(labsInfo_));
}

void linehaller::getUsers() {
  KLOG_V(2, "getUsers");
  users_.clear();
  nlohmann::json reply;
  if (Error e = api_.Do("GET", Path("users"), reply)) {
    Failed(e);
    return;
  }
  if (auto err = DecodeUsers(reply, users_)) Failed(*err);
}

std::vector<KeyedConsole> linehaller::getSortedConsoles() {
  updateFromController();
  return SortConsoles(consoles_);
}

std::vector<std::string> linehaller::getSortedConsolesFormatted() {
  std::vector<std::string> out;
  for (const auto& [key, m] : getSortedConsoles()) out.push_back(ConsolePath(m));
  return out;
}

std::optional<KeyedConsole> linehaller::findMux(std::string_view text) const {
  for (const auto& [key, m] : consoles_) {
    // Consoles are tried in key order, so when two share a console path the one with the smaller
    // key is returned.
    if (ConsolePath(m) == text || IdPath(m) == text) return KeyedConsole{key, m};
  }
  return std::nullopt;
}

Listing linehaller::MakeListing() {
  Listing l;
  // This comes first because it may refresh, and failure_ must be copied after that. sorted is a
  // copy, but the three pointers refer to members, so a Listing must not outlive this object.
  l.sorted = getSortedConsoles();
  l.consoles = &consoles_;
  l.labsInfo = &labsInfo_;
  l.users = &users_;
  l.username = api_.Username();
  l.showUUID = showUUID;
  l.failure = failure_;
  return l;
}

void linehaller::listAllConsoles(const Output& out) { out(ConsoleTable(MakeListing())); }

void linehaller::listAllLabs(const Output& out) { out(LabTable(MakeListing())); }

void linehaller::serveConsoleWS(const std::string& key, pkg::kit::lineedit::Editor* editor) {
  log::Info("socktty starts");
  pkg::kit::ChildOptions o;
  o.program = config_.commands.socktty;
  o.args = {"-host", config_.controller.host, "-port", std::to_string(kDispatcherPort), key};
  o.inherit_stdio = true;  // standard error: /dev/null
  if (editor) editor->Suspend();
  std::string err;
  auto child = pkg::kit::ChildProcess::Start(o, err);
  if (!child) {
    log::Warning("error: {}", err);
  } else {
    // Made only after Start, because an ignored signal stays ignored across exec and socktty could
    // inherit it. The scope ends after Wait, so the earlier handling is back before the editor
    // resumes.
    IgnoreTerminalSignals quiet;
    const pkg::kit::ChildStatus st = child->Wait();
    if (!st.ok()) log::Warning("error: {}", st.Text());
  }
  if (editor) editor->Resume();
  log::Info("socktty done");
}

namespace {

std::string SafeName(std::string_view user) {
  std::string name(user);
  // Works byte by byte: "a/b" becomes "a_b", and a two-byte UTF-8 letter becomes two underscores.
  for (char& c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return name;
}

}  // namespace

std::string HistoryFileName(std::string_view folder, std::string_view user) {
  return fmt::format("{}/{}-readline.tmp", folder, SafeName(user));
}

std::string LogFileName(std::string_view folder, std::string_view user) {
  return fmt::format("{}/{}-linehall.log", folder, SafeName(user));
}

bool PrivateFolder(const std::string& folder, std::string& why) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = fmt::format("{}: {}", folder, std::strerror(errno == ELOOP ? ENOTDIR : errno));
    return false;
  }
  struct stat st {};
  // Asks about the descriptor, not the path, so the answer concerns the very directory that was
  // opened, even if the path changes meanwhile.
  const bool stat_ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  // Mode 0755 passes, while 0775 fails on the group's write bit. On success why is left untouched,
  // since Main logs any text it finds there.
  if (!stat_ok || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = fmt::format("{}: other accounts may write there", folder);
    return false;
  }
  return true;
}

}  // namespace linehall
