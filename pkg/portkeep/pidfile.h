#pragma once
// portkeep's pid file: one instance per program name, a stale file replaced.
#include <string>

#include "pkg/portkeep/log.h"
#include "pkg/portkeep/result.h"

namespace pkg::portkeep {

class PidFile {
 public:
  // appname: the program's base name, looked for in the command line of the process the file
  // names.
  PidFile(std::string path, std::string appname, Logger& log)
      : path_(std::move(path)), appname_(std::move(appname)), log_(&log) {}

  // No file: writes one. A file naming a live process of this program: "%s already running,
  // pid %d" and the file stays. A file naming a dead process or another program: replaced.
  Status Check();
  // Our pid, a line feed; mode 0644, never through a symbolic link.
  Status Create();
  Status Remove();
  const std::string& path() const { return path_; }

 private:
  std::string path_, appname_;
  Logger* log_;
};

}  // namespace pkg::portkeep
