#pragma once
// linehall's state for one SSH session: the controller data of the last fetch, kept for 10
// seconds, the listings made from it, and the start of socktty for a chosen console.
//
// One thread: the command loop calls everything here, and nothing runs beside it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiclient/apiclient.h"
#include "pkg/linehall/config.h"
#include "pkg/linehall/data.h"

namespace pkg::kit::lineedit {
class Editor;
}

namespace linehall {

// The dispatcher's port, where socktty connects.
inline constexpr int kDispatcherPort = 8006;
// How long a full refresh stays fresh.
inline constexpr std::chrono::seconds kRefreshEvery{10};

class linehaller {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Output = std::function<void(std::string_view)>;

  // now: the clock of the refresh rule (steady_clock::now unless given).
  linehaller(configuration config, pkg::apiclient::APIClient& api, Clock now = {});

  // Fetches consoles, labs and users unless the last full refresh ended 10 seconds ago or less.
  void updateFromController();
  // Consoles and labs at once, leaving the refresh time alone (`all`, `refresh`).
  void RefreshNow();
  void getConsoles();
  void getAllLabDetails();
  void getUsers();

  // All consoles in console-path order, after the cached refresh.
  std::vector<KeyedConsole> getSortedConsoles();
  // Their console paths, in that order.
  std::vector<std::string> getSortedConsolesFormatted();
  // The console whose console path or id path is the text (no refresh).
  std::optional<KeyedConsole> findMux(std::string_view text) const;

  void listAllConsoles(const Output& out);
  void listAllLabs(const Output& out);

  // Runs socktty for the console on this terminal and waits for it. The editor (when given)
  // hands the terminal over and takes it back.
  void serveConsoleWS(const std::string& key, pkg::kit::lineedit::Editor* editor);

  bool ToggleShowAll() { return showAll = !showAll; }
  bool ToggleShowUUID() { return showUUID = !showUUID; }

  const configuration& config() const { return config_; }
  const consoleMap& consoles() const { return consoles_; }
  const labs& labsInfo() const { return labsInfo_; }
  const usersMap& users() const { return users_; }
  // Why the last refresh lost data, if it did.
  const std::optional<std::string>& failure() const { return failure_; }

  bool showAll = false;
  bool showUUID = false;

 private:
  std::string Path(std::string_view path) const;
  // Notes a failed fetch (the first of a refresh is the one shown) and logs it.
  void Failed(std::string text);
  void Failed(const pkg::apiclient::Error& e);
  std::string ErrorText(const pkg::apiclient::Error& e) const;
  Listing MakeListing();

  configuration config_;
  pkg::apiclient::APIClient& api_;
  Clock now_;
  consoleMap consoles_;
  labs labsInfo_;
  usersMap users_;
  std::optional<std::chrono::steady_clock::time_point> lastUpdate_;
  std::optional<std::string> failure_;
};

// The history file of a user in `folder`, "<folder>/<name>-readline.tmp", with every byte of
// the name outside [A-Za-z0-9._-] made "_", so that no name reaches outside the folder.
std::string HistoryFileName(std::string_view folder, std::string_view user);

// The log of a user's menu at a terminal, "<folder>/<name>-linehall.log", the name made safe as
// above: the menu's own lines never land on the user's screen.
std::string LogFileName(std::string_view folder, std::string_view user);

// Whether `folder` is a place for those files: a directory (not a link) of the running account
// that no other account may write, so that nobody else can take a name in it first.
bool PrivateFolder(const std::string& folder, std::string& why);

}  // namespace linehall
