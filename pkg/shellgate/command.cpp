/*
 * Turns an exec request into words and decides whether they form an acceptable upload.
 * SplitCommand yields the words that IsUpload and CheckScpCommand take; the latter walks them left
 * to right, copies what it accepts into the argument list and swaps the final name for a path from
 * JoinTarget. That path is worked out lexically, so symbolic links are not resolved.
 */
#include "pkg/shellgate/command.h"

#include <filesystem>

namespace shellgate {

std::optional<std::vector<std::string>> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Set before the character is examined, so an empty pair of quotes still makes a word: `a ""
    // b` gives three.
    in_word = true;
    if (c == '\\') {
      if (++i == command.size()) return std::nullopt;
      word += command[i];
    } else if (c == '\'') {
      const std::size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == command.size()) return std::nullopt;
        const char d = command[i];
        if (d == '"') break;
        // Before other characters the backslash is kept: `"a\n"` yields a, backslash, n.
        if (d == '\\' && i + 1 < command.size()) {
          const char e = command[i + 1];
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            word += e;
            ++i;
            continue;
          }
        }
        word += d;
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool IsUpload(const std::vector<std::string>& words) {
  return !words.empty() && words.front().starts_with("scp");
}

// "/srv/drop" with "." normalises to "/srv/drop/", whose slash the loop strips; a lone "/" stays.
std::string JoinTarget(std::string_view dropdir, std::string_view name) {
  std::string joined =
      (std::filesystem::path(dropdir) / std::filesystem::path(name)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

namespace {

// Once normalised by JoinTarget, ".." or a name with slashes could land outside the folder.
bool IsBareName(std::string_view w) {
  return !w.empty() && w != ".." && w.find('/') == std::string_view::npos &&
         w.find('\0') == std::string_view::npos;
}

}  // namespace

ScpCheck CheckScpCommand(const std::vector<std::string>& words, std::string_view dropdir) {
  ScpCheck r;
  auto refuse = [&](std::string offending) {
    r.offending = std::move(offending);
    r.args.clear();
    return r;
  };
  std::string whole;
  for (const auto& w : words) whole += (whole.empty() ? "" : " ") + w;
  if (words.empty() || words.front() != "scp") return refuse(words.empty() ? whole : words.front());
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-v" || w == "-p" || w == "-r" || w == "-d") {
      r.args.push_back(w);
      continue;
    }
    if (w != "-t") return refuse(w);
    break;
  }
  if (i == words.size()) return refuse(whole);
  r.args.push_back("-t");
  ++i;
  // Skipped only when a word follows: in "scp -t --" the "--" is itself the target name.
  if (i < words.size() && words[i] == "--" && i + 1 < words.size()) {
    r.args.push_back("--");
    ++i;
  }
  // Exactly one word must be left: "scp -t a b" reports "a", "scp -t" the whole command.
  if (i + 1 != words.size()) return refuse(i < words.size() ? words[i] : whole);
  if (!IsBareName(words[i])) return refuse(words[i]);
  r.target = JoinTarget(dropdir, words[i]);
  r.name = words[i];
  r.args.push_back(r.target);
  r.ok = true;
  return r;
}

}  // namespace shellgate
