#pragma once
// A file being uploaded into the drop folder: received under a hidden temporary name of its own
// and renamed over the final name only when the whole file is in. Until then the final name is
// absent or still the old file, so nothing takes half an upload for a whole one; an upload cut
// short leaves at most the temporary, which the folder's listing leaves out (a dot name) and
// the next start of the service clears. The temporary is made fresh and exclusively, so no
// link planted in the folder (hard or symbolic) is ever written through, and is held locked
// while in use, so the clearing passes over uploads still running.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace shellgate {

// Modes that land in the drop folder: permission bits only (no set-id or sticky bit), and
// nothing others may write.
inline constexpr mode_t kUploadModeMask = 0775;

// Whether `name` is one of our temporaries (".upload-<16 hex digits>-<final name>").
bool IsUploadTempName(std::string_view name);

class UploadFile {
 public:
  UploadFile() = default;
  ~UploadFile() { Abandon(); }
  UploadFile(UploadFile&& o) noexcept { *this = std::move(o); }
  UploadFile& operator=(UploadFile&& o) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Starts the upload of `name` (one bare name) in directory `dir` (the caller keeps `dir` open
  // until the upload is committed or abandoned). The final name may be absent or a regular
  // file; anything else there (a symbolic link, a directory) refuses it (EPERM, EISDIR, EEXIST
  // with `exclusive` and the name taken). The file is open for reading and writing and gets `mode`
  // (masked) as open(2) would give it.
  // Returns false with errno set.
  bool Begin(int dir, std::string_view name, mode_t mode, bool exclusive = false);
  int fd() const { return fd_; }
  bool active() const { return fd_ >= 0; }

  // The whole file is in: renames it over the final name (with `exclusive`, only while that is
  // still free) and closes it. False with errno set; the temporary is gone either way.
  bool Commit();
  // Removes the temporary and closes it; nothing happens to the final name.
  void Abandon();

 private:
  int dir_ = -1;
  int fd_ = -1;
  bool exclusive_ = false;
  std::string temp_, final_;
};

// Removes the temporaries that no running upload holds, in `root` and the directories below it
// (no symbolic link followed). Returns how many were removed.
int ClearStaleUploads(int root);

}  // namespace shellgate
