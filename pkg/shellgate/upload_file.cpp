/*
 * Receives an upload under a temporary name beside its target and renames it into place once it is
 * whole. Begin creates and locks the temporary file, then Commit renames it or Abandon unlinks it;
 * an open fd_ is what marks an upload as running. The lock lasts as long as that descriptor, which
 * lets ClearStaleUploads tell leftovers from uploads still running. The directory descriptor is
 * borrowed: it is not closed here and must stay open until Commit or Abandon.
 */
#include "pkg/shellgate/upload_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace shellgate {

namespace {

constexpr std::string_view kPrefix = ".upload-";
constexpr std::size_t kTag = 16;     // hex digits
constexpr std::size_t kNameMax = 255;
// How deep the start-up clearing goes: as deep as a recursive upload may.
constexpr int kClearDepth = 64;

std::string TempName(std::string_view final_name) {
  // Unpredictable, so another account cannot plant a name first; a clash only costs a retry.
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<std::uint64_t>(::clock());
  std::string name = fmt::format("{}{:016x}-", kPrefix, r);
  // Prefix, tag and dash take 8 + 16 + 1 = 25 bytes, so at most 230 bytes of the final name fit;
  // the tag keeps cut names apart.
  name.append(final_name.substr(0, kNameMax - name.size()));
  return name;
}

// Owns `dir` and closes it on each path. Entries that cannot be opened are skipped, so the count
// covers only files really removed.
int Clear(int dir, int depth) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (IsUploadTempName(name)) {
      // Held by a running upload: its lock says so.
      const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
          ::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
        ++removed;
      }
      ::close(fd);
      continue;
    }
    // Some file systems report DT_UNKNOWN; the O_DIRECTORY open below then settles whether it is a
    // directory.
    if (depth >= kClearDepth || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
    const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) removed += Clear(sub, depth + 1);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

// The shortest match is 25 bytes, such as ".upload-0123456789abcdef-"; uppercase hex digits do not
// match.
bool IsUploadTempName(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kTag + 1) return false;
  const std::string_view tag = name.substr(kPrefix.size(), kTag);
  for (char c : tag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name[kPrefix.size() + kTag] == '-';
}

UploadFile& UploadFile::operator=(UploadFile&& o) noexcept {
  if (this != &o) {
    Abandon();
    dir_ = std::exchange(o.dir_, -1);
    fd_ = std::exchange(o.fd_, -1);
    exclusive_ = o.exclusive_;
    temp_ = std::move(o.temp_);
    final_ = std::move(o.final_);
  }
  return *this;
}

// On false, errno holds the reason and no upload is running, not even an earlier one.
bool UploadFile::Begin(int dir, std::string_view name, mode_t mode, bool exclusive) {
  Abandon();
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  const std::string final_name(name);
  struct stat st {};
  if (::fstatat(dir, final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (exclusive) {
      errno = EEXIST;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      errno = EPERM;  // a symbolic link, a pipe, a device: never written through nor replaced
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = TempName(final_name);
    const int fd = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            mode & kUploadModeMask);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    ::flock(fd, LOCK_EX);  // fresh and ours: taken at once
    dir_ = dir;
    fd_ = fd;
    exclusive_ = exclusive;
    temp_ = std::move(temp);
    final_ = final_name;
    return true;
  }
  errno = EEXIST;
  return false;
}

bool UploadFile::Commit() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // Replacing the name, never writing into what it named: a hard link there keeps its content.
  const int rc = ::renameat2(dir_, temp_.c_str(), dir_, final_.c_str(), exclusive_ ? RENAME_NOREPLACE : 0);
  // Saved because the unlink and close in Abandon may overwrite errno.
  const int err = errno;
  if (rc != 0) {
    Abandon();
    errno = err;
    return false;
  }
  // Closed only after the rename, so the lock covers the temporary name for as long as it exists.
  const int closed = ::close(std::exchange(fd_, -1));
  const int close_err = errno;
  dir_ = -1;
  if (closed != 0) {
    errno = close_err;
    return false;
  }
  return true;
}

void UploadFile::Abandon() {
  if (fd_ < 0) return;
  ::unlinkat(dir_, temp_.c_str(), 0);
  ::close(std::exchange(fd_, -1));
  dir_ = -1;
}

int ClearStaleUploads(int root) {
  // Opening "." anew gives Clear a descriptor it may close and a read position of its own, leaving
  // `root` untouched; it also works when `root` was opened with O_PATH.
  const int dir = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir < 0 ? 0 : Clear(dir, 0);
}

}  // namespace shellgate
