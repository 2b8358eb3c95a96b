#pragma once
// The directory checks of diskwright. A path that passes is held: its parent directory stays
// open (below the allowed directory it lies in, opened without following any symbolic link), and
// every later step works relative to that descriptor, so a name swapped after the check cannot
// redirect what root does.
#include <string>
#include <string_view>
#include <vector>

namespace pkg::diskwright {

inline constexpr char kBaseDir[] = "/var/local/tavro2";
inline constexpr char kImagesDir[] = "/var/local/tavro2/images";
inline constexpr char kDropFolder[] = "/var/local/tavro2/dropfolder";
inline constexpr char kLibvirtImagesDir[] = "/var/lib/libvirt/images";
inline constexpr char kLxcRunDir[] = "/run/libvirt/lxc";

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The shortest path equivalent to `path` by purely lexical rules.
std::string CleanPath(std::string_view path);

// "<path>: <reason>" as the system words it ("no such file or directory").
std::string SysError(std::string_view op, std::string_view path, int err);

// A checked path: its parent directory held open, and its last element.
struct HeldPath {
  std::string path;  // as passed
  Fd parent;         // O_PATH directory descriptor
  std::string name;  // the last element, relative to `parent`
};

struct CheckResult {
  std::string error;     // empty when the path passed
  bool missing = false;  // must exist, but does not (error holds the system's text)
  HeldPath held;
};

// Destination checks: clean form, status of the path itself, no symbolic link in its parent,
// parent in or below one of `allowed`.
CheckResult CheckDestination(const std::string& path, bool must_exist, const std::vector<std::string>& allowed);

// Source checks: the same textual checks, then the path must be a regular file (lstat). With
// follow_link a symbolic link is followed when its target passes the same checks (the result then
// holds the target). `file` is opened read-only without following a final link.
struct SourceResult {
  std::string error;
  HeldPath held;
  Fd file;
};
SourceResult CheckSource(const std::string& path, const std::vector<std::string>& allowed, bool follow_link,
                         bool not_regular_is_illegal);

// Whether nobody but root can change which file a held path names: every directory from its
// held parent up to the allowed directory it lies in, that one included, belongs to root and is
// closed to group and others. Empty when so, else the error text.
std::string CheckRootOnly(const HeldPath& held, const std::vector<std::string>& allowed);

}  // namespace pkg::diskwright
