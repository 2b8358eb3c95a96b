/*
 * Checks the image and definition operations of the driver accessor on real files, and the program
 * runner on real programs, looking both at what a call returns or throws and at what it leaves on
 * disk. A small helper drives each asynchronous operation to its end on an event loop of its own,
 * so the tests read like plain synchronous calls. The fixture gives every test its own temporary
 * tree with folders for definitions, images and uploads, plus one the driver is not told about. A
 * test that needs another program, time limit or upload folder changes the options first and then
 * builds a new accessor from them. Shell scripts stand in for qemu-img where a test needs a
 * failure, a run count or a change at an exact moment.
 */
#include "orvek_core/core_driver/base_driver_accessor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "orvek_core/common/logging.h"
#include "orvek_core/core_driver/program_runner.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/node_definitions/yaml_dict.h"

namespace orvek_core::core_driver {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using common::ImageDefinitionNotFound;
using common::NodeDefinitionNotFound;
using common::ReferencePlatformImageNotFound;
using common::RuntimeError;
using common::ValueError;

// Runs one coroutine to its end and hands back its result. An exception that ends the coroutine is
// stored in the future and thrown again by get(), which is what lets EXPECT_THROW wrap a call to
// this. It also works for operations without a result, since get() then returns void.
template <class T>
T run(common::Awaitable<T> op) {
  // A new context for each call: one whose run() has returned is stopped and would need a restart,
  // and no pending work can leak from one operation into the next.
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  // Returns when no work is left, so the future is ready afterwards. The coroutine makes progress
  // on this thread only here; calling get() first would block forever.
  io.run();
  return fut.get();
}

// Writes a text file, making missing parent folders and replacing earlier content. The stream is a
// temporary, so the file is flushed and closed when the statement ends; Linux refuses to execute a
// script that is still open for writing.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Gives back the raw wait status, not the exit code: 0 means the command succeeded, while an exit
// code of 1 shows up as 256. Compare it with 0 only.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Gives each test a fresh folder tree, a manager loaded with the shipped definitions and an
// accessor over both.
class CoreDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    root = fs::temp_directory_path() / ("orvek_cd_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that was killed may have left a tree under this name.
    fs::remove_all(root);
    fs::create_directories(root / "defs");
    fs::create_directories(root / "images");
    fs::create_directories(root / "drop");
    // Sibling of the configured folders and in none of the options: the target for names and links
    // that try to escape.
    fs::create_directories(root / "outside");
    // load_folder returns what it could not load. A fatal failure here ends SetUp before the
    // driver exists, and the test framework then skips the test body.
    ASSERT_TRUE(nd.load_folder(ORVEK_SHIPPED_DEFINITIONS).empty());
    opts.definitions_dir = root / "defs";
    opts.images_dir = root / "images";
    opts.dropfolder_dir = root / "drop";
    driver = std::make_unique<BaseDriverAccessor>(opts, nd);
  }
  // Removes only this tree. Tests that also use /dev/shm delete their folder there themselves.
  void TearDown() override { fs::remove_all(root); }
  // Makes a real disk image. The single quotes let names with spaces through the shell, so a path
  // must not contain a quote itself. The assertion leaves only this helper, not the calling test,
  // though the test is still marked as failed.
  void qemu_img_create(const fs::path& p, const std::string& format, const std::string& size) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(sh("/usr/bin/qemu-img create -q -f " + format + " '" + p.string() + "' " + size), 0);
  }

  fs::path root;
  // Changing this alone is not enough in a test; each one that does so builds the driver again.
  DriverOptions opts;
  node_definitions::NodeDefinitionManager nd;
  // Works on the manager above, not on a snapshot of it: definitions that tests add after SetUp
  // are found. Being declared last, it is destroyed before the manager.
  std::unique_ptr<BaseDriverAccessor> driver;
};

TEST_F(CoreDriverTest, ImageInfoOfRealImagesInBothFolders) {
  qemu_img_create(root / "drop/up.qcow2", "qcow2", "64M");
  qemu_img_create(root / "images/vr/disk.raw", "raw", "3M");
  fs::create_symlink(root / "drop/up.qcow2", root / "drop/alias.qcow2");  // stays inside
  struct Case {
    // Picks the folder that relative names start from. An absolute name is accepted from either
    // folder whatever this says, as the third case shows.
    std::string name;
    bool dropfolder;
    std::string format;
    std::int64_t size;
  };
  // Virtual sizes are in bytes: "64M" is 64 << 20 = 67108864 and "3M" is 3 << 20 = 3145728.
  const std::vector<Case> cases = {
      {"up.qcow2", true, "qcow2", 64 << 20},
      {"vr/disk.raw", false, "raw", 3 << 20},
      {(root / "images/vr/disk.raw").string(), true, "raw", 3 << 20},  // absolute, other folder
      {"./up.qcow2", true, "qcow2", 64 << 20},
      {"alias.qcow2", true, "qcow2", 64 << 20},
  };
  for (const auto& c : cases) {
    Dict info = run(driver->get_image_info(c.name, c.dropfolder));
    EXPECT_EQ(info["format"], c.format) << c.name;
    EXPECT_EQ(info["virtual-size"], c.size) << c.name;
    // The answer repeats the name as the caller gave it, "./" and link names included, not the
    // resolved path.
    EXPECT_EQ(info["filename"], c.name);
  }
}

TEST_F(CoreDriverTest, ImageInfoRefusesPathsOutsideTheFolders) {
  qemu_img_create(root / "outside/secret.qcow2", "qcow2", "1M");
  qemu_img_create(root / "drop/ok.qcow2", "qcow2", "1M");
  // The two links escape in different places: this one as the last part of a name, the next as a
  // folder in the middle of it.
  fs::create_symlink(root / "outside/secret.qcow2", root / "drop/link-out.qcow2");
  fs::create_symlink(root / "outside", root / "drop/dir-out");
  fs::create_directories(root / "drop/sub");
  // Nothing ever opens the other end, and a plain blocking open for reading would wait for a
  // writer.
  ASSERT_EQ(::mkfifo((root / "drop/pipe").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, bool>> refused = {
      {"../outside/secret.qcow2", true},
      {"sub/../ok.qcow2", true},  // ".." is refused even where it would stay inside
      {(root / "outside/secret.qcow2").string(), true},
      {"/etc/passwd", false},
      {"link-out.qcow2", true},
      {"dir-out/secret.qcow2", true},
      {"sub", true},
      {"pipe", true},  // not a regular file; must not hang on open
      {"", true},
      {"../drop/ok.qcow2", false},  // image store is the base here; ".." refused
  };
  for (const auto& [name, dropfolder] : refused) {
    EXPECT_THROW(run(driver->get_image_info(name, dropfolder)), ValueError) << name;
  }
  // A well-formed name with no file behind it gets a different error from a name that is refused.
  EXPECT_THROW(run(driver->get_image_info("missing.qcow2")), ReferencePlatformImageNotFound);
  // A relative name resolves against its own folder only.
  EXPECT_THROW(run(driver->get_image_info("ok.qcow2", false)), ReferencePlatformImageNotFound);
}

TEST_F(CoreDriverTest, ImageInfoFailuresOfTheProgramAreBounded) {
  // The content does not matter, because none of the scripts looks at its arguments; the file only
  // has to exist.
  write(root / "drop/x.img", "data");
  write(root / "slow.sh", "#!/bin/sh\nsleep 5\n");
  write(root / "garbage.sh", "#!/bin/sh\necho not json\n");
  write(root / "fails.sh", "#!/bin/sh\necho 'cannot read image' >&2\nexit 1\n");
  // Files made by write() have no execute permission, and the scripts are started directly as
  // programs.
  for (const char* s : {"slow.sh", "garbage.sh", "fails.sh"}) fs::permissions(root / s, fs::perms::owner_all);
  struct Case {
    const char* program;
    std::string expect;
  };
  // Each script fails in its own way, and the error text has to tell which: too slow, output that
  // is not JSON, or the program's own message from stderr.
  for (const Case& c : {Case{"slow.sh", "timed out"}, Case{"garbage.sh", "no JSON"},
                        Case{"fails.sh", "cannot read image"}}) {
    DriverOptions o = opts;
    o.qemu_img = (root / c.program).string();
    // Far below the 5 seconds slow.sh sleeps, yet enough for the other two, which must fail for
    // their own reason and not for time.
    o.image_info_timeout = std::chrono::milliseconds(300);
    BaseDriverAccessor d(o, nd);
    // Written out instead of EXPECT_THROW because the message is checked too. Coming back without
    // an exception is recorded as a failure.
    try {
      run(d.get_image_info("x.img"));
      ADD_FAILURE() << c.program;
    } catch (const RuntimeError& e) {
      EXPECT_NE(e.str().find(c.expect), std::string::npos) << e.str();
    }
  }
}

TEST_F(CoreDriverTest, ImageInfoIsKeptWhileTheFileStaysTheSame) {
  // The real qemu-img behind a wrapper that counts its runs.
  write(root / "counting.sh", "#!/bin/sh\necho run >> '" + (root / "runs").string() +
                                  "'\nexec /usr/bin/qemu-img \"$@\"\n");
  fs::permissions(root / "counting.sh", fs::perms::owner_all);
  DriverOptions o = opts;
  o.qemu_img = (root / "counting.sh").string();
  BaseDriverAccessor d(o, nd);
  // Counts the lines the wrapper has appended, one per start, so it measures real program runs
  // independently of the driver's own counter.
  auto runs = [&] {
    std::ifstream in(root / "runs");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  const fs::path disk = root / "images/vr/disk.raw";
  qemu_img_create(disk, "raw", "1M");
  qemu_img_create(root / "images/vr/other.raw", "raw", "2M");
  auto size_of = [&](const std::string& name) {
    return run(d.get_image_info(name, false))["virtual-size"].get<std::int64_t>();
  };
  // One step of a running story: the change is made, then the size is asked for. Run counts are
  // totals since the start, so the steps depend on their order.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string name;
    std::int64_t size;
    int runs;  // qemu-img runs so far
  };
  // The count goes up only when the file behind the name is new or changed. Asking for disk.raw by
  // its absolute path stays at 1, other.raw makes it 2, and growing disk.raw from 1M to 3M makes
  // it 3.
  const Step steps[] = {
      {"first look", [] {}, "vr/disk.raw", 1 << 20, 1},
      {"same file again", [] {}, "vr/disk.raw", 1 << 20, 1},
      {"same file by its absolute path", [] {}, disk.string(), 1 << 20, 1},
      {"another file", [] {}, "vr/other.raw", 2 << 20, 2},
      {"grown", [&] { fs::resize_file(disk, 3 << 20); }, "vr/disk.raw", 3 << 20, 3},
      {"touched, same size",
       [&] {
         // Sets access and modification time to 1000 seconds after the epoch. The size stays 3M,
         // so size alone cannot reveal this change.
         const timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, disk.c_str(), times, 0), 0);
       },
       "vr/disk.raw", 3 << 20, 4},
      {"replaced by a new file of the same size and time",
       [&] {
         // Created while the old disk still exists, so the two cannot share an inode number. After
         // the rename, path, size and modification time all equal the old ones; a fifth run needs
         // a comparison that also covers something like the inode.
         const fs::path fresh = root / "images/vr/fresh.raw";
         qemu_img_create(fresh, "raw", "3M");
         const timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
         fs::rename(fresh, disk);
       },
       "vr/disk.raw", 3 << 20, 5},
      {"unchanged since", [] {}, "vr/disk.raw", 3 << 20, 5},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(size_of(step.name), step.size) << step.what;
    EXPECT_EQ(runs(), step.runs) << step.what;
    EXPECT_EQ(d.image_info_runs(), static_cast<std::uint64_t>(step.runs)) << step.what;
  }
  // A kept answer still names the file as this call gave it.
  EXPECT_EQ(run(d.get_image_info(disk.string(), false))["filename"], disk.string());
}

// The program writes without end, so only the cap can finish it early. With full reads of 8192
// bytes, eight fill the 65536 exactly and the ninth would go over: run_program drops that chunk
// whole and kills the process group.
TEST(ProgramRunner, OutputIsCappedAndTheChildReaped) {
  RunOptions o;
  o.max_stdout = 64 << 10;
  o.timeout = std::chrono::seconds(10);
  ProgramResult r = run(run_program({"/usr/bin/yes"}, o));
  EXPECT_TRUE(r.output_truncated);
  EXPECT_FALSE(r.ok());
  EXPECT_LE(r.out.size(), o.max_stdout);
  // The signal comes from the status waitpid fills in, so seeing SIGKILL here also shows that the
  // child was reaped.
  EXPECT_EQ(r.term_signal, SIGKILL);
  ProgramResult echo = run(run_program({"/bin/echo", "a b", "$HOME"}));
  EXPECT_TRUE(echo.ok());
  EXPECT_EQ(echo.out, "a b $HOME\n");  // arguments reach the program untouched, no shell
  // The failed exec comes back as the return code of posix_spawn, so the caller gets an exception
  // and not a result with an exit code.
  EXPECT_THROW(run(run_program({"/no/such/program"})), RuntimeError);
}

TEST_F(CoreDriverTest, NodeDefinitionFilesAreWrittenAndReadBack) {
  Dict d = nd.export_definition_dict("vrouter");
  d["id"] = "my_router";
  d["general"]["read_only"] = false;
  // The folder read back below holds no image definitions, so this copy names no default one.
  d.erase("default_image_definition");
  nd.add_definition(d);
  run(driver->write_node_definition("my_router", nd.export_definition_text("my_router")));
  // Shares nothing in memory with the first manager, so the comparison below rests on the written
  // file alone.
  node_definitions::NodeDefinitionManager fresh;
  EXPECT_TRUE(fresh.load_folder(root / "defs").empty());
  EXPECT_EQ(fresh.export_definition_dict("my_router"), nd.export_definition_dict("my_router"));

  run(driver->remove_node_definition("my_router"));
  EXPECT_FALSE(fs::exists(root / "defs/node_definitions/my_router.yaml"));
  EXPECT_THROW(run(driver->remove_node_definition("my_router")), NodeDefinitionNotFound);
  // Names become file names, so one that climbs out of the folder or starts with a dot is refused.
  EXPECT_THROW(run(driver->write_node_definition("../escape", "x")), ValueError);
  EXPECT_THROW(run(driver->write_node_definition(".hidden", "x")), ValueError);
}

TEST_F(CoreDriverTest, NewImageDefinitionTakesItsDisksFromTheDropFolder) {
  auto& images = nd.image_definition_manager();
  // Names two disks, which makes it possible to test a definition with only one of them present.
  images.add_definition(Dict::parse(R"({"id": "srv-2", "node_definition_id": "linux_server",
      "label": "2", "disk_image_filename": "srv2.qcow2", "disk_image_filename_2": "data.raw"})"));
  qemu_img_create(root / "drop/srv2.qcow2", "qcow2", "1M");
  // The second disk is missing: nothing moves and nothing is written.
  EXPECT_THROW(run(driver->write_image_definition("srv-2", true)), ReferencePlatformImageNotFound);
  EXPECT_TRUE(fs::exists(root / "drop/srv2.qcow2"));
  EXPECT_FALSE(fs::exists(root / "defs/image_definitions/srv-2.yaml"));

  // A disk already in the definition's own image folder counts as present, so the retry has only
  // srv2.qcow2 to move.
  qemu_img_create(root / "images/srv-2/data.raw", "raw", "1M");  // already in place
  run(driver->write_image_definition("srv-2", true));
  EXPECT_FALSE(fs::exists(root / "drop/srv2.qcow2"));
  EXPECT_TRUE(fs::exists(root / "images/srv-2/srv2.qcow2"));
  Dict info = run(driver->get_image_info(*images.get_image_definition("srv-2")->disk_image(), false));
  EXPECT_EQ(info["format"], "qcow2");
  node_definitions::NodeDefinitionManager fresh;
  // The saved image definition refers to linux_server, a shipped node definition, so the fresh
  // manager is given those files as well.
  fs::copy(fs::path(ORVEK_SHIPPED_DEFINITIONS) / "node_definitions", root / "defs/node_definitions");
  EXPECT_TRUE(fresh.load_folder(root / "defs").empty());
  EXPECT_EQ(fresh.image_definition_manager().export_definition_dict("srv-2"),
            images.export_definition_dict("srv-2"));

  EXPECT_THROW(run(driver->write_image_definition("nope")), ImageDefinitionNotFound);
  run(driver->remove_image_definition("srv-2"));
  EXPECT_THROW(run(driver->remove_image_definition("srv-2")), ImageDefinitionNotFound);
  EXPECT_TRUE(fs::exists(root / "images/srv-2/srv2.qcow2"));  // disks stay
}

TEST_F(CoreDriverTest, DropFolderListMoveRemove) {
  EXPECT_TRUE(run(driver->list_dropfolder_files()).empty());
  qemu_img_create(root / "drop/b.qcow2", "qcow2", "1M");
  write(root / "drop/a.iso", "a");
  write(root / "drop/.partial", "p");
  fs::create_symlink(root / "outside", root / "drop/c-link");
  fs::create_directories(root / "drop/d-dir");
  // The hidden file, the link and the folder are left out. b.qcow2 was created first, so the
  // expected order is by name.
  EXPECT_EQ(run(driver->list_dropfolder_files()), (std::vector<std::string>{"a.iso", "b.qcow2"}));

  // Without a folder name the image goes into one named after the file without its extension:
  // b.qcow2 lands in images/b.
  run(driver->move_uploaded_file("b.qcow2", std::nullopt));
  EXPECT_TRUE(fs::exists(root / "images/b/b.qcow2"));
  // One letter of content is accepted under .iso, whereas plain text under .qcow2 is refused in
  // the format test further down.
  run(driver->move_uploaded_file("a.iso", std::string("iso-folder")));
  EXPECT_TRUE(fs::exists(root / "images/iso-folder/a.iso"));
  write(root / "drop/b.qcow2", "again");
  EXPECT_THROW(run(driver->move_uploaded_file("b.qcow2", std::nullopt)), ValueError);  // exists
  EXPECT_THROW(run(driver->move_uploaded_file("gone", std::nullopt)), ReferencePlatformImageNotFound);
  EXPECT_THROW(run(driver->move_uploaded_file("c-link", std::nullopt)), ReferencePlatformImageNotFound);
  EXPECT_THROW(run(driver->move_uploaded_file("b.qcow2", std::string("../up"))), ValueError);
  EXPECT_THROW(run(driver->move_uploaded_file("../outside", std::nullopt)), ValueError);

  run(driver->remove_dropfolder_file("b.qcow2"));
  EXPECT_FALSE(fs::exists(root / "drop/b.qcow2"));
  EXPECT_THROW(run(driver->remove_dropfolder_file("b.qcow2")), ReferencePlatformImageNotFound);
  EXPECT_THROW(run(driver->remove_dropfolder_file("../defs")), ValueError);
  EXPECT_TRUE(fs::exists(root / "outside"));

  // The real numbers depend on the machine, so only their relations are checked.
  auto stats = driver->controller_disk_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->total, 0u);
  EXPECT_LE(stats->used, stats->total);
  EXPECT_EQ(stats->asdict()["total"], stats->total);
}

// The listing shows exactly the names its operations take: a file it leaves out is one that move
// and remove refuse, and every file it shows can be moved and removed.
TEST_F(CoreDriverTest, DropFolderListsOnlyWhatItsOperationsTake) {
  // 124 letters and the 4 characters of ".raw" make 128, the longest name still listed; one more
  // in front makes 129, which is left out.
  const std::string longest = std::string(124, 'x') + ".raw";  // 128 characters
  const std::string too_long = "y" + longest;
  struct Case {
    std::string name;
    bool listed;
  };
  // The refused names differ in their reason: a space, the length, a leading dash, and a letter
  // outside ASCII, which is two bytes in UTF-8.
  const Case cases[] = {
      {"disk 1.qcow2", false}, {too_long, false}, {"-dash.raw", false}, {"caf\xc3\xa9.raw", false},
      {"ok_1+2.raw", true},    {longest, true},   {"Upper.RAW", true},
  };
  for (const auto& c : cases) qemu_img_create(root / "drop" / c.name, "raw", "1M");
  // Has to exist before the first listing, because the warning about a left-out name is given then
  // and not repeated.
  common::LogCapture logged;
  std::vector<std::string> shown = run(driver->list_dropfolder_files());
  EXPECT_EQ(run(driver->list_dropfolder_files()), shown);
  // Each name left out is told once, however often the folder is listed.
  const auto warnings = logged.messages(common::LogLevel::kWarning);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& m) { return m.starts_with("Drop folder file disk 1.qcow2 left out"); }),
            1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool listed = std::find(shown.begin(), shown.end(), c.name) != shown.end();
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(is_plain_name(c.name), c.listed);
    if (!c.listed) {
      // The target folder is given explicitly, so the refusal cannot come from a folder name
      // derived from the file name.
      EXPECT_THROW(run(driver->move_uploaded_file(c.name, std::string("somewhere"))), ValueError);
      EXPECT_THROW(run(driver->remove_dropfolder_file(c.name)), ValueError);
      EXPECT_TRUE(fs::exists(root / "drop" / c.name));
    }
  }
  // Every name shown goes through: half are moved, the others removed.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(shown[i]);
    // Three names are shown, so the first and third are moved and the second is removed.
    if (i % 2 == 0) {
      EXPECT_NO_THROW(run(driver->move_uploaded_file(shown[i], std::string("moved"))));
      EXPECT_TRUE(fs::exists(root / "images/moved" / shown[i]));
    } else {
      EXPECT_NO_THROW(run(driver->remove_dropfolder_file(shown[i])));
    }
  }
  EXPECT_TRUE(run(driver->list_dropfolder_files()).empty());
}

// Only a disk image an image definition could use leaves the drop folder; a refused one stays.
TEST_F(CoreDriverTest, MoveTakesOnlyDiskImagesOfASupportedFormat) {
  write(root / "drop/notes.qcow2", "not an image at all\n");
  write(root / "drop/empty.img", "");
  qemu_img_create(root / "drop/disk.vmdk", "vmdk", "1M");
  qemu_img_create(root / "drop/raw-as.qcow2", "raw", "1M");
  qemu_img_create(root / "drop/real.qcow2", "qcow2", "1M");
  qemu_img_create(root / "drop/real.img", "qcow2", "1M");  // .img names no format of its own
  qemu_img_create(root / "drop/plain.raw", "raw", "1M");
  struct Case {
    std::string file;
    bool moves;
  };
  // Content and name must agree: text called .qcow2 and a raw image called .qcow2 are both
  // refused. disk.vmdk is a real image, but of a format that is not taken.
  const Case cases[] = {
      {"notes.qcow2", false}, {"empty.img", false}, {"disk.vmdk", false}, {"raw-as.qcow2", false},
      {"real.qcow2", true},   {"real.img", true},   {"plain.raw", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.moves) {
      EXPECT_NO_THROW(run(driver->move_uploaded_file(c.file, std::string("in"))));
      EXPECT_TRUE(fs::exists(root / "images/in" / c.file));
      EXPECT_FALSE(fs::exists(root / "drop" / c.file));
    } else {
      EXPECT_THROW(run(driver->move_uploaded_file(c.file, std::string("in"))), ValueError);
      EXPECT_TRUE(fs::exists(root / "drop" / c.file));
      EXPECT_FALSE(fs::exists(root / "images/in" / c.file));
    }
  }
  // A file that is not there says where it was looked for.
  try {
    run(driver->move_uploaded_file("gone.qcow2", std::nullopt));
    ADD_FAILURE() << "moved a file that is not there";
  } catch (const DiskImageNotFound& e) {
    EXPECT_EQ(e.looked_in(), (std::vector<fs::path>{root / "drop/gone.qcow2"}));
  }
}

// A drop folder on another file system than the image store (tmpfs here): moves copy, and the
// copy appears whole under its name or not at all.
TEST_F(CoreDriverTest, MovesCrossFileSystems) {
  // The name of the test's tree is used again, which keeps parallel runs apart here too.
  const fs::path shm = fs::path("/dev/shm") / root.filename();
  fs::remove_all(shm);
  fs::create_directories(shm);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(shm.c_str(), &a), 0);
  ASSERT_EQ(::stat(root.c_str(), &b), 0);
  // rename() cannot cross file systems. Were both folders on one, the moves would succeed without
  // ever copying and the test would prove nothing.
  ASSERT_NE(a.st_dev, b.st_dev) << "/dev/shm and " << root << " are one file system";
  opts.dropfolder_dir = shm;
  driver = std::make_unique<BaseDriverAccessor>(opts, nd);

  qemu_img_create(shm / "up.qcow2", "qcow2", "64M");
  const auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Read before the move, since the source is gone afterwards.
  const std::string uploaded = bytes(shm / "up.qcow2");
  run(driver->move_uploaded_file("up.qcow2", std::nullopt));
  EXPECT_FALSE(fs::exists(shm / "up.qcow2"));
  EXPECT_EQ(bytes(root / "images/up/up.qcow2"), uploaded);
  // Exactly one entry: the copy leaves no temporary file beside the image.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "images/up"), fs::directory_iterator()), 1);

  // A new image definition takes its disk across too.
  auto& images = nd.image_definition_manager();
  images.add_definition(Dict::parse(R"({"id": "srv-x", "node_definition_id": "linux_server",
      "label": "x", "disk_image_filename": "x.qcow2"})"));
  qemu_img_create(shm / "x.qcow2", "qcow2", "1M");
  run(driver->write_image_definition("srv-x", true));
  EXPECT_TRUE(fs::exists(root / "images/srv-x/x.qcow2"));
  EXPECT_FALSE(fs::exists(shm / "x.qcow2"));
  fs::remove_all(shm);
}

// The drop folder is writable by its group: between the format check and the move, a member can
// put another file, or a link, under the checked name. The move takes the file that was checked
// or nothing; what was swapped in never reaches the image store. qemu-img here is a wrapper that
// checks as the real one does and then makes the swap.
TEST_F(CoreDriverTest, MoveOfAnUploadSwappedAfterItsCheckTakesNothingElse) {
  const fs::path shm = fs::path("/dev/shm") / root.filename();
  const auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const fs::path victim = root / "outside/victim";
  write(victim, "victim text");
  struct Swap {
    std::string name, commands;  // run in the drop folder
  };
  // Joined to the wrapper script after a "cd" into the drop folder, so the names are relative. In
  // the second swap the checked image lives on as kept.qcow2.
  const Swap swaps[] = {
      {"another image renamed over it", "mv -f other.qcow2 up.qcow2"},
      {"a link to a file outside", "mv up.qcow2 kept.qcow2 && ln -s " + victim.string() + " up.qcow2"},
  };
  for (const fs::path& drop : {root / "drop", shm}) {
    const bool copies = drop == shm;  // another file system than the image store
    for (const auto& swap : swaps) {
      SCOPED_TRACE(drop.string() + ": " + swap.name);
      fs::remove_all(drop);
      // An image left from the previous round would make the move fail because its target exists,
      // hiding the reason under test.
      fs::remove_all(root / "images/up");
      fs::create_directories(drop);
      const fs::path wrapper = root / "qemu-img-then-swap";
      // The swap happens only after the real program has succeeded; on failure its exit code is
      // passed on and nothing is swapped.
      write(wrapper, "#!/bin/sh\n/usr/bin/qemu-img \"$@\" || exit $?\ncd '" + drop.string() + "' && " +
                         swap.commands + "\n");
      fs::permissions(wrapper, fs::perms::owner_all);
      opts.dropfolder_dir = drop;
      opts.qemu_img = wrapper.string();
      driver = std::make_unique<BaseDriverAccessor>(opts, nd);
      qemu_img_create(drop / "up.qcow2", "qcow2", "64M");
      // An image that names the victim as its backing file. With -u qemu-img does not open that
      // file, so the size must be given; 128M also sets it apart from the 64M upload.
      ASSERT_EQ(sh("/usr/bin/qemu-img create -q -f qcow2 -u -b '" + victim.string() + "' -F raw '" +
                   (drop / "other.qcow2").string() + "' 128M"),
                0);
      const std::string checked = bytes(drop / "up.qcow2");
      const fs::path placed = root / "images/up/up.qcow2";
      if (copies) {
        // The bytes come from the checked file's descriptor, whatever its name now holds.
        common::LogCapture logged;
        EXPECT_NO_THROW(run(driver->move_uploaded_file("up.qcow2", std::nullopt)));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(placed)));
        EXPECT_EQ(bytes(placed), checked);
        // The copy succeeds although the name now holds something else, and that leaves exactly
        // one warning.
        EXPECT_EQ(logged.messages(common::LogLevel::kWarning).size(), 1u);
      } else {
        EXPECT_THROW(run(driver->move_uploaded_file("up.qcow2", std::nullopt)), ValueError);
        // symlink_status does not follow links, so even a link whose target is missing would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(placed)));
      }
      // What was swapped in stays in the drop folder, and the victim is as it was.
      EXPECT_TRUE(fs::exists(fs::symlink_status(drop / "up.qcow2")));
      // For the link this reads through to the victim's text, which differs from the checked image
      // as well.
      EXPECT_NE(bytes(drop / "up.qcow2"), checked);
      EXPECT_EQ(bytes(victim), "victim text");
      // The iterator throws if images/up is missing, so this relies on the move creating that
      // folder even when it refuses the file. No temporary file may remain in it.
      for (const auto& e : fs::directory_iterator(root / "images/up", fs::directory_options::none))
        EXPECT_EQ(e.path(), placed) << "left behind in the image store";
    }
  }
  fs::remove_all(shm);
}

// The definition file cannot be written (a directory stands in its place): the disk images moved
// for it are back in the drop folder, on one file system and across two.
TEST_F(CoreDriverTest, FailedPersistPutsItsDisksBack) {
  const fs::path shm = fs::path("/dev/shm") / root.filename();
  for (const fs::path& drop : {root / "drop", shm}) {
    SCOPED_TRACE(drop);
    fs::create_directories(drop);
    opts.dropfolder_dir = drop;
    driver = std::make_unique<BaseDriverAccessor>(opts, nd);
    auto& images = nd.image_definition_manager();
    // Both rounds share one manager, so each needs an id of its own.
    const std::string id = drop == shm ? "two-fs" : "one-fs";
    // The raw string is split around the id; the pieces join to {"id": "one-fs", ...} in the first
    // round.
    images.add_definition(Dict::parse(R"({"id": ")" + id + R"(", "node_definition_id": "linux_server",
        "label": "2", "disk_image_filename": "first.qcow2", "disk_image_filename_2": "second.raw"})"));
    qemu_img_create(drop / "first.qcow2", "qcow2", "1M");
    qemu_img_create(drop / "second.raw", "raw", "1M");
    // The folder inside keeps this directory from being empty, so neither a rename over it nor a
    // plain remove can get it out of the way.
    fs::create_directories(root / "defs/image_definitions" / (id + ".yaml") / "in-the-way");
    EXPECT_THROW(run(driver->write_image_definition(id, true)), RuntimeError);
    // Both disks must be back, not just the last one handled, and the image folder must hold
    // neither.
    EXPECT_TRUE(fs::exists(drop / "first.qcow2"));
    EXPECT_TRUE(fs::exists(drop / "second.raw"));
    EXPECT_FALSE(fs::exists(root / "images" / id / "first.qcow2"));
    EXPECT_FALSE(fs::exists(root / "images" / id / "second.raw"));
  }
  fs::remove_all(shm);
}

}  // namespace
}  // namespace orvek_core::core_driver
