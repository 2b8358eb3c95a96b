#pragma once
// The editor's history: lines in memory, newest last, optionally kept in a file (one line each,
// appended as they are entered). The file is private to its owner: it is made with mode 0600,
// never opened through a symbolic link, and one that is not a regular file of this user is not
// used. A file that cannot be used means a history for this run only, never an error.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::kit::lineedit {

class History {
 public:
  explicit History(std::size_t limit = 500) : limit_(limit == 0 ? 1 : limit) {}
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Loads the newest entries of the file and keeps it open for appending. False when the file
  // cannot be used (the history is then not saved).
  bool Open(const std::string& path);
  bool saved() const { return fd_ >= 0; }
  // Stops saving (the entries stay).
  void Close();

  // Adds a line (not an empty one, nor a repeat of the newest).
  void Add(std::string_view line);
  const std::vector<std::string>& entries() const { return entries_; }

  // The newest entry older than `before` (an index; entries().size() for all) that holds `query`,
  // with letter case ignored when fold is set. The position is the character offset of the match.
  struct Match {
    std::size_t index = 0;
    std::size_t position = 0;
  };
  std::optional<Match> SearchBackward(std::u32string_view query, std::size_t before, bool fold) const;

 private:
  std::size_t limit_;
  int fd_ = -1;
  std::vector<std::string> entries_;
};

}  // namespace pkg::kit::lineedit
