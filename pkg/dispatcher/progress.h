#pragma once
// Console progress watchers: the lines a controller expects to see on a console while a node
// boots. Every console frame of a watched key is split into lines at carriage returns; a line
// holding one of the expected texts is cleaned and handed on for the controller.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dispatcher/message.h"

namespace pkg::dispatcher {

// Expected texts in the order given; String() is "[a, b, ]".
struct ProgressLines {
  std::vector<std::string> lines;
  std::string String() const;
  std::size_t bytes() const;  // the texts' lengths together
};

// Bounds of the progress API, which anyone who reaches the dispatcher may call: what one
// request and all watchers together may make the dispatcher hold and scan.
struct ProgressLimits {
  std::size_t max_body = 64 * 1024;         // one POST body
  std::size_t max_lines = 256;              // expected lines of one watcher
  std::size_t max_entries = 4096;           // watchers at once
  std::size_t max_total_bytes = 16 << 20;   // expected texts of all watchers together
};

// Keeps the bytes 32..126 and removes every other byte.
std::string Clean(std::string_view s);

// One matched console line for the controller.
struct Upstream {
  Key id;
  std::string line;
};

class Progress {
 public:
  static constexpr std::size_t kMaxMinLength = 10000;
  // Output of one line kept while no carriage return comes; older bytes are dropped first.
  static constexpr std::size_t kLineCap = 64 * 1024;

  explicit Progress(ProgressLines expected);
  // Expected lines from a request body: one per line feed, empty pieces skipped, pieces kept as
  // they are (a carriage return before the line feed stays part of the text).
  static ProgressLines ParseBody(std::string_view body);

  // Feeds one console frame of `key`; appends the cleaned matched lines to `matched`, in order.
  // Serialised by the watcher's own mutex.
  void ProcessMessage(std::string_view payload, const Key& key, std::vector<Upstream>& matched);

  std::size_t min_length() const { return min_length_; }
  const ProgressLines& expected() const { return expected_; }
  std::size_t buffered() const;

 private:
  void CheckLines(const Key& key, std::vector<Upstream>& matched);
  void Append(std::string_view bytes);

  mutable std::mutex mu_;
  std::string line_;
  std::size_t min_length_;
  ProgressLines expected_;
};

}  // namespace pkg::dispatcher
