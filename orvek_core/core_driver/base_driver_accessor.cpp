#include "orvek_core/core_driver/base_driver_accessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <system_error>
#include <utility>

#include "orvek_core/common/error_text.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/core_driver/program_runner.h"
#include "orvek_core/node_definitions/nd_manager.h"

namespace orvek_core::core_driver {

namespace fs = std::filesystem;
using common::ImageDefinitionNotFound;
using common::NodeDefinitionNotFound;
using common::ReferencePlatformImageNotFound;
using common::RuntimeError;
using common::ValueError;
using common::text_of;

namespace {

common::Logger& log() { return common::get_logger("orvek_core.core_driver"); }

// Definition ids and disk image names: plain names, never paths or hidden files.
bool plain_name(std::string_view name) { return is_plain_name(name); }

void require_plain(std::string_view what, std::string_view name) {
  if (!plain_name(name))
    throw ValueError(std::string(what) + " '" + std::string(name) + "' is not a plain name");
}

std::optional<fs::path> real(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

bool inside(const fs::path& child, const fs::path& root) {
  const std::string c = child.string();
  std::string r = root.string();
  if (r.empty() || r.back() != '/') r += '/';
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0;
}

// Writes a whole file through a temporary beside it, so a reader never sees half a file.
void write_atomically(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  const fs::path tmp = file.parent_path() / ("." + file.filename().string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw RuntimeError("cannot write " + tmp.string());
    out << text;
    out.flush();
    if (!out) throw RuntimeError("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw RuntimeError("cannot replace " + file.string());
  }
}

// A regular file that is not a symbolic link.
bool plain_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

// An owned descriptor.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file taken by name once: its folder held, the file opened without following a link, and its
// identity. Everything after (the format check, the move, a copy) works on what was opened: the
// drop folder is writable by its group, so the name may stand for another file, or a link, a
// moment later.
struct HeldFile {
  UniqueFd dir;  // the folder (O_PATH)
  std::string name;
  fs::path path;  // for messages
  UniqueFd file;  // read-only
  struct stat st {};
};

// The regular file `name` in `dir`; none when there is no regular file of that name (missing, a
// link, a directory...). RuntimeError when the folder cannot be opened.
std::optional<HeldFile> hold_file(const fs::path& dir, const std::string& name) {
  HeldFile h;
  h.dir = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (h.dir.fd < 0) throw RuntimeError("cannot open " + dir.string() + ": " + std::strerror(errno));
  h.name = name;
  h.path = dir / name;
  h.file = UniqueFd(::openat(h.dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (h.file.fd < 0 || ::fstat(h.file.fd, &h.st) != 0 || !S_ISREG(h.st.st_mode)) return std::nullopt;
  return h;
}

// Whether `name` in the folder `dir` is, itself and not through a link, the file `held`.
bool names_file(int dir, const std::string& name, const struct stat& held) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.st_dev &&
         st.st_ino == held.st_ino;
}

// Moves the held file to `to`, never replacing a file there. On one file system by rename, after
// which the name moved must be the held file; anything else that took the name in the meantime
// goes back where it was, and nothing moves. Across file systems the held file's bytes are copied
// (by cp, so a large image does not hold the controller's loop) into a hidden file beside the
// destination, renamed into place once whole, after which the source's name goes if it still
// names the held file: a reader of the destination never sees half a file, and a failed copy
// leaves the source as it was.
common::Awaitable<void> move_file(const DriverOptions& options, const HeldFile& from, fs::path to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) throw RuntimeError("cannot make " + to.parent_path().string() + ": " + ec.message());
  const UniqueFd dest(::open(to.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dest.fd < 0) throw RuntimeError("cannot open " + to.parent_path().string() + ": " + std::strerror(errno));
  const std::string leaf = to.filename().string();
  const std::string changed = "Disk image " + from.path.string() + " changed after its check; nothing moved";
  if (::renameat2(from.dir.fd, from.name.c_str(), dest.fd, leaf.c_str(), RENAME_NOREPLACE) == 0) {
    if (names_file(dest.fd, leaf, from.st)) co_return;
    if (::renameat2(dest.fd, leaf.c_str(), from.dir.fd, from.name.c_str(), RENAME_NOREPLACE) != 0) {
      ::unlinkat(dest.fd, leaf.c_str(), 0);
      log().error("Removed %s, which took the name of %s while it was moved", to.string(), from.path.string());
    }
    throw ValueError(changed);
  }
  if (errno == EEXIST) throw ValueError("Disk image " + to.string() + " exists already");
  if (errno != EXDEV) throw RuntimeError("cannot move " + from.path.string() + ": " + std::strerror(errno));
  const std::string part = "." + leaf + ".part";
  ::unlinkat(dest.fd, part.c_str(), 0);  // what an interrupted copy left
  // Written by cp through the descriptor (reopened by it), so the file is its owner's to write
  // until whole; it takes the source's mode then.
  const UniqueFd out(::openat(dest.fd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) throw RuntimeError("cannot copy " + from.path.string() + ": " + std::strerror(errno));
  RunOptions run;
  run.timeout = options.copy_timeout;
  run.pass_fds = {from.file.fd, out.fd};
  // Named rather than braced inside the co_await: GCC 12 cannot build a braced list there.
  std::vector<std::string> argv{options.cp, "--sparse=auto", "--", "/dev/fd/3", "/dev/fd/4"};
  ProgramResult r = co_await run_program(std::move(argv), run);
  std::string why;
  if (r.timed_out)
    why = "timed out";
  else if (!r.ok())
    why = r.err.empty() ? "exit " + std::to_string(r.exit_code) : r.err.substr(0, r.err.find('\n'));
  else if (::fchmod(out.fd, from.st.st_mode & 0777) != 0)
    why = std::strerror(errno);
  else if (::renameat2(dest.fd, part.c_str(), dest.fd, leaf.c_str(), RENAME_NOREPLACE) != 0)
    why = errno == EEXIST ? "the destination exists already" : std::strerror(errno);
  if (!why.empty()) {
    ::unlinkat(dest.fd, part.c_str(), 0);
    throw RuntimeError("cannot copy " + from.path.string() + " to " + to.parent_path().string() + ": " + why);
  }
  if (!names_file(from.dir.fd, from.name, from.st) || ::unlinkat(from.dir.fd, from.name.c_str(), 0) != 0)
    log().warning("Copied %s into %s, but its name there no longer names the copied file or cannot be removed",
                  from.path.string(), to.parent_path().string());
}

// Formats that a file extension names without doubt; a disk image so named must be of it.
std::optional<std::string> format_of_extension(const fs::path& file) {
  std::string ext = file.extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"qcow2", "qcow2"}, {"qcow", "qcow"}, {"vmdk", "vmdk"}, {"vdi", "vdi"},
      {"vhdx", "vhdx"},   {"vhd", "vpc"},   {"qed", "qed"},   {"raw", "raw"}};
  for (const auto& [e, format] : kNamed)
    if (ext == e) return std::string(format);
  return std::nullopt;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  static const std::regex re("[A-Za-z0-9][A-Za-z0-9_.+-]{0,127}");
  return std::regex_match(name.begin(), name.end(), re);
}

ConfinedFile::~ConfinedFile() {
  if (fd >= 0) ::close(fd);
}

ConfinedFile open_confined(std::string_view name, const fs::path& base,
                           const std::vector<fs::path>& roots) {
  if (name.empty()) throw ValueError("An empty disk image name");
  if (name.find('\0') != std::string_view::npos) throw ValueError("A disk image name with a NUL byte");
  const fs::path given{std::string(name)};
  for (const auto& part : given)
    if (part == "..") throw ValueError("Disk image path '" + std::string(name) + "' contains '..'");

  // Relative names stay inside their base folder; absolute ones inside either folder.
  std::vector<fs::path> allowed;
  if (given.is_absolute()) {
    for (const auto& r : roots)
      if (auto rr = real(r)) allowed.push_back(*rr);
  } else if (auto rb = real(base)) {
    allowed.push_back(*rb);
  }
  const fs::path candidate = given.is_absolute() ? given : base / given;
  auto resolved = real(candidate);
  if (!resolved) {
    if (errno == ENOENT || errno == ENOTDIR) throw ReferencePlatformImageNotFound(std::string(name));
    throw ValueError("Disk image path '" + std::string(name) + "': " + std::strerror(errno));
  }
  auto allowed_here = [&](const fs::path& p) {
    for (const auto& a : allowed)
      if (inside(p, a)) return true;
    return false;
  };
  if (!allowed_here(*resolved))
    throw ValueError("Disk image path '" + std::string(name) + "' is outside the image folders");

  ConfinedFile f;
  f.fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (f.fd < 0) throw ValueError("Cannot open disk image '" + std::string(name) + "': " + std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw ValueError("Disk image '" + std::string(name) + "' is not a regular file");
  // The path may have changed between resolving and opening; what counts is the file opened.
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(f.fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof(link) - 1);
  if (n <= 0) throw ValueError("Cannot verify disk image '" + std::string(name) + "'");
  f.path = fs::path(std::string(link, static_cast<std::size_t>(n)));
  if (!allowed_here(f.path))
    throw ValueError("Disk image path '" + std::string(name) + "' is outside the image folders");
  return f;
}

Dict DiskStats::asdict() const {
  Dict d = Dict::object();
  d["free"] = free;
  d["used"] = used;
  d["total"] = total;
  return d;
}

BaseDriverAccessor::BaseDriverAccessor(DriverOptions options,
                                       node_definitions::NodeDefinitionManager& nd_manager)
    : options_(std::move(options)), nd_manager_(nd_manager) {}

fs::path BaseDriverAccessor::node_definition_file(std::string_view id) const {
  require_plain("Node definition id", id);
  return options_.definitions_dir / "node_definitions" / (std::string(id) + ".yaml");
}

fs::path BaseDriverAccessor::image_definition_file(std::string_view id) const {
  require_plain("Image definition id", id);
  return options_.definitions_dir / "image_definitions" / (std::string(id) + ".yaml");
}

common::Awaitable<void> BaseDriverAccessor::write_node_definition(std::string id, std::string text) {
  write_atomically(node_definition_file(id), text);
  log().info("Wrote node definition %s", id);
  co_return;
}

common::Awaitable<void> BaseDriverAccessor::remove_node_definition(std::string id) {
  const auto file = node_definition_file(id);
  std::error_code ec;
  if (!fs::remove(file, ec)) {
    if (ec) throw RuntimeError("cannot remove " + file.string() + ": " + ec.message());
    throw NodeDefinitionNotFound(id);
  }
  log().info("Removed node definition %s", id);
  co_return;
}

common::Awaitable<void> BaseDriverAccessor::write_image_definition(std::string id,
                                                                   bool new_definition) {
  const auto file = image_definition_file(id);
  auto def = nd_manager_.image_definition_manager().get_image_definition(id);
  const std::string text = nd_manager_.image_definition_manager().export_definition_text(id);
  std::vector<std::pair<fs::path, fs::path>> moved;  // put back when the file is not written
  if (new_definition) {
    require_plain("Disk folder", def->disk_subfolder());
    const fs::path folder = options_.images_dir / def->disk_subfolder();
    std::vector<std::pair<HeldFile, fs::path>> moves;
    for (const auto& disk : {def->disk_image_filename(), def->disk_image_filename_2(),
                             def->disk_image_filename_3()}) {
      if (!disk || disk->empty()) continue;
      require_plain("Disk image", *disk);
      if (disk_image_in_place(def->disk_subfolder(), *disk)) continue;
      auto held = hold_file(options_.dropfolder_dir, *disk);
      if (!held) throw ReferencePlatformImageNotFound(*disk);
      moves.emplace_back(std::move(*held), folder / *disk);
    }
    std::exception_ptr failed;
    try {
      for (const auto& [from, to] : moves) {
        co_await move_file(options_, from, to);
        moved.emplace_back(from.path, to);
        log().info("Moved disk image %s into %s", from.path.filename().string(), to.parent_path().string());
      }
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      co_await put_back(moved);
      std::rethrow_exception(failed);
    }
  }
  std::exception_ptr failed;
  try {
    write_atomically(file, text);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    co_await put_back(moved);
    std::rethrow_exception(failed);
  }
  log().info("Wrote image definition %s", id);
}

common::Awaitable<void> BaseDriverAccessor::put_back(std::vector<std::pair<fs::path, fs::path>> moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    const auto& [from, to] = *it;
    std::exception_ptr failed;
    try {
      auto held = hold_file(to.parent_path(), to.filename().string());
      if (!held) throw RuntimeError(to.string() + " is no longer there");
      co_await move_file(options_, *held, from);
      log().info("Put disk image %s back into %s", from.filename().string(), from.parent_path().string());
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      common::rethrow_if_cancellation(failed);
      log().error("Cannot put disk image %s back into %s: %s", to.string(), from.parent_path().string(),
                  text_of(failed));
    }
  }
}

bool BaseDriverAccessor::disk_image_in_place(std::string_view subfolder, std::string_view disk) const {
  return plain_file(options_.images_dir / std::string(subfolder) / std::string(disk));
}

common::Awaitable<void> BaseDriverAccessor::remove_image_definition(std::string id) {
  const auto file = image_definition_file(id);
  std::error_code ec;
  if (!fs::remove(file, ec)) {
    if (ec) throw RuntimeError("cannot remove " + file.string() + ": " + ec.message());
    throw ImageDefinitionNotFound("Image definition " + id + " not found");
  }
  log().info("Removed image definition %s", id);
  co_return;
}

common::Awaitable<Dict> BaseDriverAccessor::get_image_info(std::string name, bool dropfolder) {
  ConfinedFile file = open_confined(
      name, dropfolder ? options_.dropfolder_dir : options_.images_dir,
      {options_.images_dir, options_.dropfolder_dir});
  // Taken before qemu-img runs: a change while it reads leaves a key the next call misses.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw RuntimeError("cannot inspect " + name + ": " + std::strerror(errno));
  co_return co_await image_info_of(file.fd, st, file.path.string(), std::move(name));
}

common::Awaitable<Dict> BaseDriverAccessor::image_info_of(int fd, struct stat st, std::string key, std::string name) {
  const std::int64_t size = st.st_size;
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (auto it = image_info_.find(key); it != image_info_.end()) {
    if (it->second.inode == st.st_ino && it->second.size == size && it->second.mtime_ns == mtime_ns) {
      Dict info = it->second.info;
      info["filename"] = name;
      co_return info;
    }
    image_info_.erase(it);
  }
  ++image_info_runs_;
  // qemu-img reads the very file checked above, through the descriptor it inherits; the
  // absolute /dev/fd path is never taken for a protocol prefix.
  RunOptions run;
  run.timeout = options_.image_info_timeout;
  run.pass_fds = {fd};
  std::vector<std::string> argv{options_.qemu_img, std::string("info"),
                                std::string("--output=json"), std::string("-U"),
                                std::string("--"), std::string("/dev/fd/3")};
  ProgramResult r = co_await run_program(std::move(argv), run);
  if (r.timed_out) throw RuntimeError("qemu-img info timed out for " + name);
  if (!r.ok()) {
    std::string why = r.err.substr(0, r.err.find('\n'));
    throw RuntimeError("qemu-img info failed for " + name + ": " +
                       (why.empty() ? "exit " + std::to_string(r.exit_code) : why));
  }
  Dict info;
  try {
    info = Dict::parse(r.out);
  } catch (const nlohmann::json::exception&) {
    throw RuntimeError("qemu-img info gave no JSON for " + name);
  }
  if (!info.is_object() || !info.contains("format") || !info["format"].is_string() ||
      !info.contains("virtual-size") || !info["virtual-size"].is_number_integer())
    throw RuntimeError("qemu-img info gave no format and size for " + name);
  // The store holds a bounded number of images; past the bound start afresh rather than grow.
  if (image_info_.size() >= kImageInfoEntries) image_info_.clear();
  image_info_[key] = ImageInfoEntry{st.st_ino, size, mtime_ns, info};
  info["filename"] = name;
  co_return info;
}

std::optional<DiskStats> BaseDriverAccessor::controller_disk_stats() const {
  struct statvfs vfs {};
  if (::statvfs(options_.images_dir.c_str(), &vfs) != 0) return std::nullopt;
  DiskStats s;
  s.total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  s.free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  s.used = s.total - static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return s;
}

common::Awaitable<std::vector<std::string>> BaseDriverAccessor::list_dropfolder_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(options_.dropfolder_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Hidden names are transfers in progress.
    if (name.empty() || name[0] == '.' || !plain_file(entry.path())) continue;
    if (!plain_name(name)) {
      if (left_out_logged_.size() >= kImageInfoEntries) left_out_logged_.clear();
      if (left_out_logged_.insert(name).second)
        log().warning("Drop folder file %s left out: not a plain name (letters, digits and _.+- up to 128 "
                      "characters); rename it to move it",
                      name);
      continue;
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

common::Awaitable<void> BaseDriverAccessor::move_uploaded_file(std::string source,
                                                               std::optional<std::string> name) {
  require_plain("Uploaded file", source);
  const fs::path from = options_.dropfolder_dir / source;
  // Opened once: the check below reads this file, and the move takes this file.
  auto held = hold_file(options_.dropfolder_dir, source);
  if (!held) throw DiskImageNotFound(source, {from});
  const std::string folder = name ? *name : fs::path(source).stem().string();
  require_plain("Disk folder", folder);
  const fs::path to = options_.images_dir / folder / source;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec)))
    throw ValueError("Disk image " + folder + "/" + source + " exists already");
  // Only what an image definition could use leaves the drop folder.
  Dict info;
  std::exception_ptr unreadable;
  try {
    info = co_await image_info_of(held->file.fd, held->st, from.string(), source);
  } catch (const RuntimeError&) {
    unreadable = std::current_exception();
  }
  if (unreadable) throw ValueError("Uploaded file '" + source + "' is not a disk image: " + text_of(unreadable));
  const std::string format = info.value("format", "");
  const auto& formats = common::settings().supported_image_formats;
  if (std::find(formats.begin(), formats.end(), format) == formats.end())
    throw ValueError("Uploaded file '" + source + "' is not a disk image of a supported format (" + format + ")");
  if (auto named = format_of_extension(source); named && *named != format)
    throw ValueError("Uploaded file '" + source + "' is not a " + *named + " disk image but " + format);
  if (info.value("virtual-size", std::int64_t{0}) <= 0)
    throw ValueError("Uploaded file '" + source + "' is an empty disk image");
  co_await move_file(options_, *held, to);
  log().info("Moved uploaded disk image %s into %s", source, folder);
}

common::Awaitable<void> BaseDriverAccessor::remove_dropfolder_file(std::string filename) {
  require_plain("Uploaded file", filename);
  const fs::path file = options_.dropfolder_dir / filename;
  if (!plain_file(file)) throw DiskImageNotFound(filename, {file});
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) throw RuntimeError("cannot remove " + filename + ": " + ec.message());
  co_return;
}

}  // namespace orvek_core::core_driver
