#pragma once
// Console log files: raw console output with a stamp of the milliseconds since the connection
// opened in front of every line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/kit/uuid.h"

namespace pkg::ttyplex {

// "|%010d|": ten zero-padded digits, more once the value needs them.
std::string getTimestamp(std::int64_t ms);

// Puts stamps in front of lines as chunks of console output go by. A line's stamp is taken
// (elapsedMs called) when its first byte is written; a chunk ending in a newline leaves the
// stamp to the next byte.
class LineStamper {
 public:
  explicit LineStamper(bool atLineStart = false) : atLineStart_(atLineStart) {}
  void Stamp(std::string_view chunk, const std::function<std::int64_t()>& elapsedMs,
             std::string& out);
  bool atLineStart() const { return atLineStart_; }

 private:
  bool atLineStart_;
};

// The log directory followed by "/" and the key's text; none with an empty directory.
std::optional<std::string> getConsoleLogFilename(const std::string& logDir, const kit::Uuid& key);

// Opens a console log file write-only, mode 0600, created when missing, emptied or appended.
// Symbolic links are refused, so a link planted under a key's name cannot redirect the write.
// Logs the failures as the console's connection does and returns -1 when there is no file;
// `created` tells whether the file did not exist before.
int openConsoleLog(const std::string& path, bool truncate, const kit::Uuid& key, bool& created);

// Writes all of it, ignoring failures (a log problem never stops a console).
void writeAllIgnoringErrors(int fd, std::string_view data);

// Deletes the key's log file; a missing file is no error, other failures are a warning.
void wipeConsoleLog(const std::string& logDir, const kit::Uuid& key);

}  // namespace pkg::ttyplex
