#pragma once
// The core driver accessor: the controller host's own store of definition files and disk
// images.
//
//   <definitions_dir>/node_definitions/<id>.yaml    node definition files
//   <definitions_dir>/image_definitions/<id>.yaml   image definition files
//   <images_dir>/<disk_subfolder>/<file>            disk images of image definitions
//   <dropfolder_dir>/<file>                         uploaded disk images waiting to be placed
//
// Every name that comes from a request is confined to these folders: ids and file names are
// plain names, and a disk image path for inspection may not climb out with "..", name an
// absolute path elsewhere, or reach outside through a symbolic link.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"

namespace orvek_core::node_definitions {
class NodeDefinitionManager;
}

namespace orvek_core::core_driver {

// Disk use of the file system that holds the image store, in bytes.
struct DiskStats {
  std::uint64_t free = 0;
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  Dict asdict() const;  // {"free", "used", "total"}
};

struct DriverOptions {
  std::filesystem::path definitions_dir;
  std::filesystem::path images_dir;
  std::filesystem::path dropfolder_dir;
  std::string qemu_img = "/usr/bin/qemu-img";
  std::chrono::milliseconds image_info_timeout{std::chrono::seconds(30)};
  // A move to another file system copies with this program (sparse files stay sparse), bounded
  // by the time given.
  std::string cp = "/usr/bin/cp";
  std::chrono::milliseconds copy_timeout{std::chrono::hours(2)};
};

// A disk image that is in none of the places looked in; the reply names them.
class DiskImageNotFound : public common::ReferencePlatformImageNotFound {
 public:
  DiskImageNotFound(std::string name, std::vector<std::filesystem::path> looked_in)
      : ReferencePlatformImageNotFound(std::move(name)), looked_in_(std::move(looked_in)) {}
  const std::vector<std::filesystem::path>& looked_in() const noexcept { return looked_in_; }

 private:
  std::vector<std::filesystem::path> looked_in_;
};

// The one rule for the names of uploaded files: what the drop folder's listing shows is what
// its move and remove take, and what an image definition may name as a disk image. Letters,
// digits and "_.+-", not starting with a dot (transfers in progress), at most 128 bytes.
bool is_plain_name(std::string_view name);

class BaseDriverAccessor {
 public:
  // `nd_manager` supplies the image definitions whose files and disk images are written here.
  BaseDriverAccessor(DriverOptions options, node_definitions::NodeDefinitionManager& nd_manager);
  virtual ~BaseDriverAccessor() = default;
  BaseDriverAccessor(const BaseDriverAccessor&) = delete;
  BaseDriverAccessor& operator=(const BaseDriverAccessor&) = delete;

  const DriverOptions& options() const noexcept { return options_; }

  // ---- definition files ----
  // Writes (replaces) the node definition's file with `text`. ValueError for an id that is not
  // a plain name.
  virtual common::Awaitable<void> write_node_definition(std::string id, std::string text);
  // NodeDefinitionNotFound when there is no file.
  virtual common::Awaitable<void> remove_node_definition(std::string id);
  // Writes the image definition's current content from the image definition manager
  // (ImageDefinitionNotFound for an id it does not hold). With `new_definition`, disk images
  // that still wait in the drop folder are first moved into the definition's image folder;
  // ReferencePlatformImageNotFound when a named disk image is in neither place (nothing is
  // moved or written then). When the file cannot be written, the disk images moved for it go
  // back to the drop folder.
  virtual common::Awaitable<void> write_image_definition(std::string id, bool new_definition = false);
  // ImageDefinitionNotFound when there is no file. Disk images stay.
  virtual common::Awaitable<void> remove_image_definition(std::string id);

  // ---- disk images ----
  // {"format", "virtual-size", ...} of a disk image, as qemu-img reports it, with "filename" as
  // given. `name` is taken relative to the drop folder (`dropfolder` true) or the image store;
  // an absolute path must lie in one of the two. ValueError for a refused path,
  // ReferencePlatformImageNotFound for a missing file, RuntimeError when qemu-img fails or
  // runs out of time. The launch queue asks for every waiting node on every pass, so answers
  // are kept per resolved file and reused while its size and modification time stay the same.
  virtual common::Awaitable<Dict> get_image_info(std::string name, bool dropfolder = true);
  // Whether the disk image `disk` of a new image definition is already in its image folder
  // `subfolder`; then that copy is the definition's and a drop-folder file of the same name is
  // not. The inspection of a new definition and its persist both look here first.
  bool disk_image_in_place(std::string_view subfolder, std::string_view disk) const;
  // qemu-img runs so far (answers that were not taken from the kept ones).
  std::uint64_t image_info_runs() const noexcept { return image_info_runs_; }
  virtual std::optional<DiskStats> controller_disk_stats() const;

  // ---- drop folder ----
  // Names of the regular files waiting in the drop folder that follow is_plain_name, sorted;
  // the others are logged as left out.
  virtual common::Awaitable<std::vector<std::string>> list_dropfolder_files();
  // Moves an uploaded file into the image store folder `name` (default: the file's name
  // without its extension), copying when the store is on another file system.
  // ReferencePlatformImageNotFound when it is not in the drop folder, ValueError for a refused
  // name, when the destination exists, or when the file is not a disk image of a supported
  // format (or not of the format its extension names); nothing moves then.
  virtual common::Awaitable<void> move_uploaded_file(std::string source,
                                                     std::optional<std::string> name);
  // ReferencePlatformImageNotFound when it is not in the drop folder.
  virtual common::Awaitable<void> remove_dropfolder_file(std::string filename);

 private:
  // Moves disk images back, last first, as (drop folder file, where it went) pairs give them;
  // one that cannot go back is logged and the rest still go.
  common::Awaitable<void> put_back(std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved);
  // get_image_info of an opened file: qemu-img reads the descriptor, never a name. `key` is the
  // file's path for the kept answers, `name` the name the answer gives.
  common::Awaitable<Dict> image_info_of(int fd, struct stat st, std::string key, std::string name);
  std::filesystem::path node_definition_file(std::string_view id) const;
  std::filesystem::path image_definition_file(std::string_view id) const;

  DriverOptions options_;
  node_definitions::NodeDefinitionManager& nd_manager_;

  // Image information by resolved path, valid while the file keeps the inode, size and
  // modification time it had when qemu-img was started. Used from the controller's one loop only.
  struct ImageInfoEntry {
    std::uint64_t inode = 0;  // a file renamed over the old one is another image
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    Dict info;
  };
  static constexpr std::size_t kImageInfoEntries = 4096;
  // Drop-folder names already logged as left out of the listing, so that a client that lists
  // often does not repeat the warning; bounded like the image information.
  std::unordered_set<std::string> left_out_logged_;
  std::unordered_map<std::string, ImageInfoEntry> image_info_;
  std::uint64_t image_info_runs_ = 0;
};

// Resolves `name` inside `base` (relative names) or inside one of `roots` (absolute names) and
// opens it for reading. Refuses "..", paths outside, symbolic links leading out, and anything
// but a regular file. Returns the open descriptor (close-on-exec) and the resolved path.
struct ConfinedFile {
  int fd = -1;
  std::filesystem::path path;
  ConfinedFile() = default;
  ConfinedFile(ConfinedFile&& o) noexcept : fd(o.fd), path(std::move(o.path)) { o.fd = -1; }
  ConfinedFile& operator=(ConfinedFile&&) = delete;
  ~ConfinedFile();
};
ConfinedFile open_confined(std::string_view name, const std::filesystem::path& base,
                           const std::vector<std::filesystem::path>& roots);

}  // namespace orvek_core::core_driver
