#pragma once
// What a session runs: the exec command's words, the upload check and the drop-folder target.
// Pure functions, no I/O: the session code logs and acts on what they return.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellgate {

inline constexpr const char* kScpProgram = "/usr/bin/scp";
inline constexpr std::string_view kNotPermittedToUpload =
    "User is not permitted to upload files! Exiting...";
inline constexpr std::string_view kNoPathsForScp = "No paths are allowed for scp! Exiting...";

// Splits an exec request into words by shell-like rules: blanks (space, tab, newline) separate
// words, single and double quotes group, a backslash escapes the next character (inside double
// quotes only before `"`, `\`, `$` and a backquote). nullopt for an unterminated quote or a
// trailing backslash.
std::optional<std::vector<std::string>> SplitCommand(std::string_view command);

// The word that begins an upload.
bool IsUpload(const std::vector<std::string>& words);

// The drop folder joined with a bare name, cleaned: "." is the folder itself.
std::string JoinTarget(std::string_view dropdir, std::string_view name);

// An upload command checked against what a client sends for a legacy-protocol upload: exactly
// "scp", flags from -v -p -r -d, "-t", optionally "--", then one bare target name. Anything
// else (source mode, other options such as -S or -o, a path as target, no target) is refused,
// so an administrator cannot make the service's scp read or run anything.
struct ScpCheck {
  bool ok = false;
  std::string offending;          // the word refused (logged); the whole command when missing
  std::vector<std::string> args;  // for kScpProgram: the words after "scp", target rewritten
  std::string target;             // the file or folder written
  std::string name;               // the target as named: a bare name, or "." for the folder
};
ScpCheck CheckScpCommand(const std::vector<std::string>& words, std::string_view dropdir);

}  // namespace shellgate
