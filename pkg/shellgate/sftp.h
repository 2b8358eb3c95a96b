#pragma once
// The file-transfer protocol (version 3) over one channel, confined to the drop folder. No
// I/O on the channel here: the caller feeds the client's bytes in and sends what Output holds,
// so the same code runs on a session worker and over a memory buffer in tests.
//
// Every client path names a place below the drop folder: "/" is the drop folder itself and
// absolute names are taken below it. Each path is resolved in one openat2 call beneath an
// O_PATH descriptor of the folder, so no "..", symlink or rename racing the call leads out.
//
// An open for writing is an upload: received under a temporary name, starting empty, and
// renamed over the name at close (upload_file.h), so a file is never seen half written and
// nothing planted under the name (a hard or symbolic link) is written through. Only an append
// (a resumed upload) writes into the file in place, and refuses a file with more than one link.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/shellgate/upload_file.h"

namespace shellgate {

// Largest packet taken (the length prefix excluded): a write of kSftpMaxIo bytes and its header.
inline constexpr std::uint32_t kSftpMaxPacket = 256 * 1024 + 1024;
// Largest read answered and write taken per request.
inline constexpr std::uint32_t kSftpMaxIo = 256 * 1024;
// Open file and directory handles per session.
inline constexpr std::size_t kSftpMaxHandles = 64;
// Answers held before input is left waiting.
inline constexpr std::size_t kSftpOutputCap = 1024 * 1024;
// Most file data of writes joined into one waiting write (DeferWrites).
inline constexpr std::size_t kSftpJoinedWrite = 1024 * 1024;
// Client bytes held before the rest is left with the channel.
inline constexpr std::size_t kSftpInputCap = 2 * (kSftpMaxPacket + 4);

// Status codes of the protocol.
enum class SftpStatus : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kOpUnsupported = 8,
};

// A client path as the client sees it after "." and ".." are taken out, rooted at "/" (the
// drop folder); ".." at the top stays at the top.
std::string CleanSftpPath(std::string_view path);

// Opens `path` (a client path) beneath `root` with openat2: `flags` and `mode` as for open(2).
// Returns the descriptor, or -1 with errno set (EXDEV for a path that would lead out).
int OpenBeneath(int root, std::string_view path, int flags, mode_t mode = 0);

class SftpServer {
 public:
  // `root` is an O_PATH descriptor of the drop folder; the server does not own it.
  explicit SftpServer(int root);
  ~SftpServer();
  SftpServer(const SftpServer&) = delete;
  SftpServer& operator=(const SftpServer&) = delete;

  // Takes client bytes (as many as fit the input cap) and answers the whole packets among
  // them while the output is below its cap; returns how many bytes were taken. With
  // `past_cap` all of them are taken (the caller bounds how far past the cap that goes).
  std::size_t Take(const char* data, std::size_t len, bool past_cap = false);
  // Answers more of the held packets, for when output has been sent.
  void Pump();
  // Bytes taken and not yet answered: a packet in part, or whole packets held by the cap.
  std::size_t Held() const { return in_.size() - in_off_; }

  std::string_view Output() const { return std::string_view(out_).substr(out_off_); }
  void Consumed(std::size_t n);

  // File data written by the caller, off the thread that feeds the server: from here on a
  // write request is not written here but waits for the caller (TakeWrite), and the packets
  // behind it wait for its answer (WriteDone), so requests still take effect in their order.
  // Writes that follow on in the same file join the waiting one until it is taken (up to
  // kSftpJoinedWrite bytes): clients send many small writes ahead, and each hand-over costs.
  void DeferWrites() { defer_writes_ = true; }
  struct DeferredWrite {
    int fd = -1;  // the handle's file, open until WriteDone
    std::uint64_t offset = 0;
    std::string data;
  };
  // The waiting write, handed over once; nullopt when none waits or it is already out.
  std::optional<DeferredWrite> TakeWrite();
  // A write waits to be taken or to be reported.
  bool WriteWaiting() const { return waiting_.has_value(); }
  // The waiting write is done (`error` 0) or failed: answered (each write joined in it, the
  // same), and the packets behind it go on.
  void WriteDone(int error);

  // Called with one line per answered request (its kind, id and outcome), for a debug log.
  void SetTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

  // A malformed or oversized packet: the session must end; nothing more is taken.
  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  struct OpenHandle {
    bool used = false;
    bool dir = false;
    int fd = -1;
    void* dirp = nullptr;  // DIR*
    UploadFile upload;     // an upload: fd is its temporary's
    int upload_dir = -1;   // the directory it lands in
    bool upload_failed = false;  // a write failed: the file never takes its name
  };
  class Reader;

  void Answer(const char* p, std::size_t len);
  // Joins the packet (type byte onwards) to the waiting write when it is a write that follows
  // on in the same file; false (nothing taken) otherwise.
  bool JoinWrite(const char* p, std::size_t len);
  // The trace line of the answer last built, if any.
  void Trace(std::uint8_t type, std::uint32_t id);
  void Dispatch(std::uint8_t type, std::uint32_t id, Reader& r);

  void Open(std::uint32_t id, Reader& r);
  // Takes `dir` (the upload's directory, O_PATH) over, whatever the outcome.
  void OpenUpload(std::uint32_t id, int dir, const std::string& name, std::uint32_t pflags, mode_t mode);
  void Close(std::uint32_t id, Reader& r);
  void Read(std::uint32_t id, Reader& r);
  void Write(std::uint32_t id, Reader& r);
  void Stat(std::uint32_t id, Reader& r, bool follow);
  void FStat(std::uint32_t id, Reader& r);
  void SetStat(std::uint32_t id, Reader& r, bool by_handle);
  void OpenDir(std::uint32_t id, Reader& r);
  void ReadDir(std::uint32_t id, Reader& r);
  void Remove(std::uint32_t id, Reader& r, bool dir);
  void MkDir(std::uint32_t id, Reader& r);
  void RealPath(std::uint32_t id, Reader& r);
  void Rename(std::uint32_t id, Reader& r);

  // The directory holding the last element of `path` and that element; -1 with errno set.
  int Parent(std::string_view path, std::string& name);
  int NewHandle(bool dir, int fd, void* dirp);
  OpenHandle* FindHandle(std::string_view h);
  void Release(OpenHandle& h);

  void SendStatus(std::uint32_t id, SftpStatus st);
  void SendErrno(std::uint32_t id, int err);
  void SendHandle(std::uint32_t id, int index);
  void SendAttrs(std::uint32_t id, const struct stat& st);
  void Begin(std::uint8_t type, std::uint32_t id);
  void Finish();

  int root_;
  bool initialised_ = false;
  bool defer_writes_ = false;
  struct Waiting {
    std::vector<std::uint32_t> ids;  // the write requests joined in it, in order
    std::size_t handle = 0;
    DeferredWrite write;
    bool taken = false;
  };
  std::optional<Waiting> waiting_;
  std::string in_;
  std::size_t in_off_ = 0;
  std::string out_;
  std::size_t out_off_ = 0;
  std::size_t packet_start_ = 0;  // where the answer being built begins in out_
  std::string error_;
  std::vector<OpenHandle> handles_;
  std::function<void(const std::string&)> trace_;
};

}  // namespace shellgate
