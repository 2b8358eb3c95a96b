#pragma once
// The controller data linehall lists: consoles, lab summaries and users as the REST API sends
// them, the console paths by which users name consoles, and the two tables.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace linehall {

// One console line (from keys/console), with the lab's title and its key kept beside it.
struct tcpMux {
  std::string node_id;
  std::string lab_id;
  std::string label;  // the node's label
  int64_t line = 0;
  std::string labLabel;  // the lab's title, once the labs are known
  std::string uuid;      // the console key, filled when a node's lines are listed
};
using consoleMap = std::map<std::string, tcpMux>;  // console key -> console

// A lab summary (labs/{id}).
struct lab {
  std::string state;
  std::string created;
  std::string lab_title;
  std::string lab_description;
  std::string owner;  // user id
  int64_t node_count = 0;
  int64_t link_count = 0;
  std::string id;
};
using labs = std::map<std::string, lab>;            // lab id -> summary
using usersMap = std::map<std::string, std::string>;  // user id -> user name

// A console with its key.
using KeyedConsole = std::pair<std::string, tcpMux>;

// Log forms.
std::string MuxText(const tcpMux& m);
std::string LabText(const lab& l);
std::string ConsolesText(const consoleMap& m);
std::string LabsText(const labs& l);

// Decoding the replies; an error text when a member has the wrong kind. Absent and null members
// stay empty, unknown ones are ignored.
std::optional<std::string> DecodeConsoles(const nlohmann::json& j, consoleMap& out);
std::optional<std::string> DecodeLab(const nlohmann::json& j, lab& out);
std::optional<std::string> DecodeLabIds(const nlohmann::json& j, std::vector<std::string>& out);
std::optional<std::string> DecodeUsers(const nlohmann::json& j, usersMap& out);

// "/<lab title>/<node label>/<line>" and "/<lab id>/<node id>/<line>".
std::string ConsolePath(const tcpMux& m);
std::string IdPath(const tcpMux& m);

// All consoles ordered by their console paths, byte by byte ("/l/n/10" before "/l/n/2").
std::vector<KeyedConsole> SortConsoles(const consoleMap& consoles);
// The consoles of one node, each with its key in uuid, ordered by line number.
std::vector<tcpMux> filterLinesForNode(const consoleMap& consoles, std::string_view node_id);
// The line numbers of a node's consoles in the given order, joined by commas ("0,1,10,2").
std::string getLineRange(const std::vector<KeyedConsole>& sorted, std::string_view lab_id,
                         std::string_view node_id);

// What the tables are made from.
struct Listing {
  std::vector<KeyedConsole> sorted;  // SortConsoles of consoles
  const consoleMap* consoles = nullptr;
  const labs* labsInfo = nullptr;
  const usersMap* users = nullptr;
  std::string username;  // the login name
  bool showUUID = false;
  // Why the last refresh lost data; shown above the tables.
  std::optional<std::string> failure;
};

// The user id whose name is `name`; empty (logged) when none is.
std::string myUserID(const usersMap& users, std::string_view name);
// Whether every lab is owned by the user (also when there are none).
bool areTheyAllMine(const labs& labsInfo, const usersMap& users, std::string_view username);

std::string ConsoleTable(const Listing& l);
std::string LabTable(const Listing& l);

// Text padded with blanks to a width counted in characters; longer text is not cut.
std::string PadRight(std::string_view text, std::size_t width);
std::string PadLeft(std::string_view text, std::size_t width);

}  // namespace linehall
