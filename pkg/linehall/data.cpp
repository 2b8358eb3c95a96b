/*
 * Decodes the controller's JSON into lab, console and user maps, and turns those maps into paths,
 * log text and the tables the menu prints. The decoders reset their output first and return an
 * error text, or nothing on success; a null document counts as empty. The tables draw on a
 * Listing, whose consoles lead to labs by lab id and whose labs lead to login names by owner id.
 * If the user owns all the labs, both tables leave out the owner column.
 */
#include "pkg/linehall/data.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/kit/lineedit/utf8.h"
#include "pkg/kit/log.h"

namespace linehall {

namespace log = pkg::kit::log;
using nlohmann::json;

namespace {

const char* Kind(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    // Signed, unsigned and floating numbers are separate types in the library but read the same in
    // a message.
    default: return "number";
  }
}

// The returned text is the error, so nullopt means success. It also covers an absent or null key,
// in which case into keeps its value and the record its initial one.
std::optional<std::string> TakeString(const json& obj, const char* key, std::string& into) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fmt::format("{}: {} is not a string", key, Kind(*it));
  into = it->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> TakeInt(const json& obj, const char* key, int64_t& into) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // The test is on the JSON type and not the value: 2 is accepted, while 2.0 is a floating number
  // and is refused.
  if (it->is_number_integer()) {
    into = it->get<int64_t>();
    return std::nullopt;
  }
  if (it->is_number_unsigned()) return fmt::format("{}: number out of range", key);
  return fmt::format("{}: {} is not an integer", key, Kind(*it));
}

constexpr std::string_view kRule = "-------------------------------------------------------------------------------";
constexpr std::string_view kDoubleRule = "===============================================================================";

// Brings its own newline or is empty, so the tables can put it in front without a test.
std::string FailureLine(const Listing& l) {
  return l.failure ? "controller request failed: " + *l.failure + "\n" : std::string();
}

}  // namespace

std::string MuxText(const tcpMux& m) {
  return fmt::format("mux: {}/{}/{}/{} ({})", m.labLabel, m.lab_id, m.node_id, m.line, m.label);
}

std::string LabText(const lab& l) {
  return fmt::format("lab: {} ({}, {}) created:{} state:{} n:{} l:{} ({})", l.id, l.lab_title, l.owner,
                     l.created, l.state, l.node_count, l.link_count, l.lab_description);
}

namespace {

// A map in the log's "map[key:value ...]" form.
template <class Map, class Fn>
std::string MapText(const Map& m, Fn value_text) {
  std::string out = "map[";
  for (const auto& [key, value] : m) {
    // out begins as the four characters "map[", so anything longer means an entry is already there
    // and needs a blank after it.
    if (out.size() > 4) out += " ";
    out += fmt::format("{}:{}", key, value_text(value));
  }
  return out + "]";
}

}  // namespace

std::string ConsolesText(const consoleMap& m) { return MapText(m, MuxText); }
std::string LabsText(const labs& l) { return MapText(l, LabText); }

std::optional<std::string> DecodeConsoles(const json& j, consoleMap& out) {
  out.clear();
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return fmt::format("consoles: {} is not an object", Kind(j));
  for (const auto& [key, rec] : j.items()) {
    // A null record is skipped and does not fail the whole answer, unlike one of another wrong
    // type.
    if (rec.is_null()) continue;
    if (!rec.is_object()) return fmt::format("console {}: {} is not an object", key, Kind(rec));
    tcpMux m;
    // The braced list makes all four calls before the loop sees a result. With several bad fields,
    // the first in this order is the one reported.
    for (auto err : {TakeString(rec, "node_id", m.node_id), TakeString(rec, "lab_id", m.lab_id),
                     TakeString(rec, "label", m.label), TakeInt(rec, "line", m.line)}) {
      if (err) {
        // Records decoded earlier are dropped too, so callers get all the consoles or none.
        out.clear();
        return fmt::format("console {}: {}", key, *err);
      }
    }
    // The map key is the console's UUID. It is not copied into m here, and labLabel is not read
    // from the record either.
    out[key] = std::move(m);
  }
  return std::nullopt;
}

// On an error the fields that did decode stay in out, unlike in the other decoders, which clear
// it; callers must go by the return value.
std::optional<std::string> DecodeLab(const json& j, lab& out) {
  out = lab{};
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return fmt::format("lab summary: {} is not an object", Kind(j));
  for (auto err : {TakeString(j, "state", out.state), TakeString(j, "created", out.created),
                   TakeString(j, "lab_title", out.lab_title),
                   TakeString(j, "lab_description", out.lab_description),
                   TakeString(j, "owner", out.owner), TakeInt(j, "node_count", out.node_count),
                   TakeInt(j, "link_count", out.link_count), TakeString(j, "id", out.id)}) {
    if (err) return fmt::format("lab summary: {}", *err);
  }
  return std::nullopt;
}

std::optional<std::string> DecodeLabIds(const json& j, std::vector<std::string>& out) {
  out.clear();
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) return fmt::format("lab list: {} is not an array", Kind(j));
  for (const auto& id : j) {
    if (!id.is_string()) {
      out.clear();
      return fmt::format("lab list: {} is not a string", Kind(id));
    }
    out.push_back(id.get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::string> DecodeUsers(const json& j, usersMap& out) {
  out.clear();
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) return fmt::format("users: {} is not an array", Kind(j));
  for (const auto& u : j) {
    if (u.is_null()) continue;
    if (!u.is_object()) {
      out.clear();
      return fmt::format("users: {} is not an object", Kind(u));
    }
    std::string id, name;
    // The username is read only when the id gave no error. Assigning to err inside the condition
    // lets one branch report either failure.
    if (auto err = TakeString(u, "id", id); err || (err = TakeString(u, "username", name))) {
      out.clear();
      return fmt::format("users: {}", *err);
    }
    // A later entry with the same id replaces the earlier one.
    out[id] = std::move(name);
  }
  return std::nullopt;
}

// Built from labels, as a user types it, for example "/lab_1/n0/0"; IdPath gives the same shape
// from the lab and node ids.
std::string ConsolePath(const tcpMux& m) { return fmt::format("/{}/{}/{}", m.labLabel, m.label, m.line); }
std::string IdPath(const tcpMux& m) { return fmt::format("/{}/{}/{}", m.lab_id, m.node_id, m.line); }

// Each path is built once and kept beside its console, so the sort does not format two strings for
// every comparison. Paths compare as text, which puts "/a/n0/10" before "/a/n0/2".
std::vector<KeyedConsole> SortConsoles(const consoleMap& consoles) {
  std::vector<std::pair<std::string, KeyedConsole>> keyed;
  keyed.reserve(consoles.size());
  for (const auto& kv : consoles) keyed.emplace_back(ConsolePath(kv.second), kv);
  // Labels need not be unique; consoles with equal paths keep the order of the map.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KeyedConsole> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

std::vector<tcpMux> filterLinesForNode(const consoleMap& consoles, std::string_view node_id) {
  std::vector<tcpMux> out;
  for (const auto& [key, m] : consoles) {
    if (m.node_id != node_id) continue;
    out.push_back(m);
    // The UUID is known only as the map key, so the copy gets it here for callers that no longer
    // see the map.
    out.back().uuid = key;
  }
  // Compares the line numbers as integers, so 2 comes before 10.
  std::stable_sort(out.begin(), out.end(), [](const tcpMux& a, const tcpMux& b) { return a.line < b.line; });
  return out;
}

std::string getLineRange(const std::vector<KeyedConsole>& sorted, std::string_view lab_id,
                         std::string_view node_id) {
  std::string out;
  for (const auto& [key, m] : sorted) {
    if (m.lab_id != lab_id || m.node_id != node_id) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(m.line);
  }
  return out;
}

std::string myUserID(const usersMap& users, std::string_view name) {
  KLOG_V(2, "my user id for: {}", name);
  // The map is keyed by id, so finding a name means walking through it. With no match the error is
  // logged and the result is empty.
  for (const auto& [id, username] : users) {
    if (username == name) return id;
  }
  log::Error("unknown login name {}", name);
  return {};
}

// Compares ids, since a lab stores its owner's id and not the login name. The first lab of someone
// else settles the answer, and no labs at all count as all mine.
bool areTheyAllMine(const labs& labsInfo, const usersMap& users, std::string_view username) {
  const std::string me = myUserID(users, username);
  log::Info("username: {}", username);
  for (const auto& [id, l] : labsInfo) {
    log::Info("owner: {}", l.owner);
    if (l.owner != me) return false;
  }
  return true;
}

// Counts code points and not bytes, so a title with accents still lines up. Text longer than width
// is kept whole and pushes the later columns to the right.
std::string PadRight(std::string_view text, std::size_t width) {
  const std::size_t n = pkg::kit::lineedit::CodePoints(text);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view text, std::size_t width) {
  const std::size_t n = pkg::kit::lineedit::CodePoints(text);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  return out.append(text);
}

std::string ConsoleTable(const Listing& l) {
  const bool mine = areTheyAllMine(*l.labsInfo, *l.users, l.username);
  // Both layouts come to 79 columns: 34 + 33 + 12 without the owner, 26 + 25 + 12 + 16 with it.
  // The header goes through the same lambda, so it cannot drift from the rows.
  auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    // "%-34s%33s%12s\n" and "%-26s%25s%12s%16s\n"
    if (mine) return fmt::format("{}{}{}\n", PadRight(a, 34), PadLeft(b, 33), PadLeft(c, 12));
    return fmt::format("{}{}{}{}\n", PadRight(a, 26), PadLeft(b, 25), PadLeft(c, 12), PadLeft(d, 16));
  };
  std::string out = FailureLine(l);
  out += row("Lab", "Node", "Lines", "Owner");
  // With UUIDs shown, every node's block ends in a single rule, so the double one sets the header
  // apart.
  out += l.showUUID ? kDoubleRule : kRule;
  out += "\n";
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& [key, m] : l.sorted) {
    // sorted holds one entry per line, but a node gets one row, at its first entry; getLineRange
    // collects the other lines. The views in seen point into l.sorted, which must not change
    // during the loop.
    if (!seen.emplace(m.lab_id, m.node_id).second) continue;
    // A console whose lab is not in labsInfo is still listed, under this title and with no owner.
    std::string title = "unknown";
    std::string owner;
    if (auto it = l.labsInfo->find(m.lab_id); it != l.labsInfo->end()) {
      title = it->second.lab_title;
      // An owner id without a matching user leaves the column blank.
      if (auto u = l.users->find(it->second.owner); u != l.users->end()) owner = u->second;
    }
    out += row(title, m.label, getLineRange(l.sorted, m.lab_id, m.node_id), owner);
    if (l.showUUID) {
      int i = 0;
      for (const auto& line : filterLinesForNode(*l.consoles, m.node_id)) out += fmt::format("{}: {}\n", i++, line.uuid);
      out += kRule;
      out += "\n";
    }
  }
  return out;
}

std::string LabTable(const Listing& l) {
  // Judged over all labs in the listing, including those that get no row below because they are
  // not started.
  const bool mine = areTheyAllMine(*l.labsInfo, *l.users, l.username);
  std::string out = FailureLine(l);
  // "%-65s%7s%7s\n" and "%-49s%7s%7s%16s\n"
  if (mine) {
    out += fmt::format("{}{}{}\n", PadRight("Lab", 65), PadLeft("Nodes", 7), PadLeft("Links", 7));
  } else {
    // Again 79 columns in both forms: 65 + 7 + 7, or 49 + 7 + 7 + 16. The widths here must match
    // those of the rows in the loop.
    out += fmt::format("{}{}{}{}\n", PadRight("Lab", 49), PadLeft("Nodes", 7), PadLeft("Links", 7),
                       PadLeft("Owner", 16));
  }
  out += kRule;
  out += "\n";
  for (const auto& [id, summary] : *l.labsInfo) {
    // Rows follow the order of the labs map, not that of the titles.
    if (summary.state != "STARTED") continue;
    const std::string nodes = std::to_string(summary.node_count);
    const std::string links = std::to_string(summary.link_count);
    if (mine) {
      out += fmt::format("{}{}{}\n", PadRight(summary.lab_title, 65), PadLeft(nodes, 7), PadLeft(links, 7));
    } else {
      std::string owner;
      if (auto u = l.users->find(summary.owner); u != l.users->end()) owner = u->second;
      out += fmt::format("{}{}{}{}\n", PadRight(summary.lab_title, 49), PadLeft(nodes, 7), PadLeft(links, 7),
                         PadLeft(owner, 16));
    }
  }
  return out;
}

}  // namespace linehall
