#pragma once
// The receiving side of a legacy-protocol upload ("scp -t"), confined to the drop folder. No I/O
// on the channel here: the caller feeds the client's bytes in and sends what Output holds.
//
// Every name is opened beneath an O_PATH descriptor of the drop folder with openat2, refusing any
// symbolic link on the way (RESOLVE_NO_SYMLINKS): a link planted in the folder is never written
// through, whichever way the upload names it. A file is received under a temporary name and
// renamed over its name once whole (upload_file.h). Set-id bits and modes others could write
// never land; a directory made keeps the folder's set-group-id bit.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/shellgate/upload_file.h"

namespace shellgate {

// The longest protocol line taken (a file's mode, size and name).
inline constexpr std::size_t kScpMaxLine = 4096;
// How deep a recursive upload may go.
inline constexpr std::size_t kScpMaxDepth = 64;

struct ScpSinkOptions {
  std::string target;      // a bare name below the drop folder, or "." for the folder itself
  bool recursive = false;  // -r: directories may come
  bool preserve = false;   // -p: modes and times from the client
  bool target_dir = false; // -d: the target must be a directory
};

class ScpSink {
 public:
  // `root` is an O_PATH descriptor of the drop folder; the sink does not own it.
  ScpSink(int root, ScpSinkOptions options);
  ~ScpSink();
  ScpSink(const ScpSink&) = delete;
  ScpSink& operator=(const ScpSink&) = delete;

  // Takes all of the client's bytes: file data goes to its file as it comes.
  void Take(const char* data, std::size_t len);

  // For a caller that writes file data itself (off the thread that feeds the sink): how many
  // of the next client bytes are file data, and the file they go to (-1: the bytes are taken
  // and dropped, the file having failed or been refused). The caller writes such bytes to
  // that descriptor at its position, in order, then reports them here instead of to Take.
  std::uint64_t DataAhead() const { return state_ == State::kData ? left_ : 0; }
  int DataFile() const { return write_errno_ == 0 && file_.active() ? file_.fd() : -1; }
  void DataWritten(std::uint64_t n, int error);

  std::string_view Output() const { return std::string_view(out_).substr(out_off_); }
  void Consumed(std::size_t n);

  // The transfer cannot go on (a fatal error from either side); nothing more is taken.
  bool Finished() const { return finished_; }
  // Something was refused or failed: the exit status is 1.
  bool Failed() const { return !errors_.empty(); }
  // What was refused or failed, one line each, for the log.
  const std::vector<std::string>& Errors() const { return errors_; }
  // Whether the client's input may end here (not inside a file or a line).
  bool AtRest() const { return state_ == State::kCommand && line_.empty(); }

 private:
  enum class State { kCommand, kData, kDataAck, kAckMessage };
  struct Times {
    bool set = false;
    std::int64_t mtime = 0, atime = 0;
  };
  struct Dir {
    int fd = -1;
    mode_t mode = 0;
    bool apply_mode = false;
    Times times;
  };

  void Line(const std::string& line);
  void Entry(char kind, const std::string& line);
  void FileDone();
  void Reply();
  void Refuse(const std::string& what);  // a non-fatal error, told to the client
  void Fatal(const std::string& what);   // told to the client, and the transfer ends
  void CloseFile();

  int root_;
  ScpSinkOptions opts_;
  bool target_is_dir_ = false;
  State state_ = State::kCommand;
  std::string line_;
  std::vector<Dir> dirs_;  // entered with "D", innermost last
  Times pending_times_;
  // The file being received.
  UploadFile file_;
  std::string file_name_;
  std::uint64_t file_size_ = 0;
  std::uint64_t left_ = 0;
  mode_t file_mode_ = 0;
  Times file_times_;
  int write_errno_ = 0;

  std::string out_;
  std::size_t out_off_ = 0;
  std::vector<std::string> errors_;
  bool finished_ = false;
};

}  // namespace shellgate
