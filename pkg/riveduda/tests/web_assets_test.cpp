// The build-time table of web files: every byte of every file, by path, with its content type.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "pkg/riveduda/web_assets.h"

namespace pkg::riveduda {
namespace testing {
// Compares generated tables of web files with the files on disk and checks how request paths map
// to table entries. The fixture table is tested against a directory walk and then through
// FindAsset, while the last test asks FindWebAsset for the interface's own page. Both macro paths
// must therefore be readable when the tests run, not just at build time.
std::span<const WebAsset> FixtureAssets();  // generated from tests/web_fixture
}
namespace {

namespace fs = std::filesystem;

// Binary mode prevents newline translation, which would break the byte comparison. A file that
// cannot be opened yields an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RivedudaWebAssets, TableHoldsEveryFileByteForByte) {
  const fs::path root = RIVEDUDA_WEB_FIXTURE;
  std::map<std::string, std::string> want;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.front() == '.') {
      // Skipping the entry alone would still descend into the directory and collect its files.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Keys are relative to the root with forward slashes on every platform, the form the table
    // uses.
    if (it->is_regular_file()) want[fs::relative(it->path(), root).generic_string()] = Slurp(it->path());
  }
  // A fixed count keeps the comparison below from passing with both sides empty.
  ASSERT_EQ(want.size(), 5u);  // dot files and dot directories are left out

  std::map<std::string, std::string> got;
  std::string previous;
  for (const WebAsset& a : testing::FixtureAssets()) {
    // Strictly ascending paths also rule out duplicates, which the map would silently merge. As
    // the first comparison is with an empty string, an empty path fails too.
    EXPECT_LT(previous, std::string(a.path));
    previous = a.path;
    got[std::string(a.path)] = std::string(a.data());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.at("img/bytes.bin").size(), 512u);
}

TEST(RivedudaWebAssets, LookupAndContentTypes) {
  const auto table = testing::FixtureAssets();
  // Lookup is case sensitive but the content type is not: App.JS is found and typed as JavaScript,
  // while app.js finds nothing. A directory path gets no index; just the root and the empty path
  // do.
  const struct {
    const char* path;
    const char* file;  // nullptr: none
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/img/App.JS", "img/App.JS", "text/javascript; charset=utf-8"},
      {"/img/bytes.bin", "img/bytes.bin", "application/octet-stream"},
      {"/img/empty.svg", "img/empty.svg", "image/svg+xml"},
      {"/img/", nullptr, nullptr},
      {"/.dotfile", nullptr, nullptr},
      {"/.hidden/skip.js", nullptr, nullptr},
      {"/missing.js", nullptr, nullptr},
      {"/img/app.js", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const WebAsset* a = FindAsset(table, c.path);
    if (!c.file) {
      EXPECT_EQ(a, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->path, c.file);
    EXPECT_EQ(a->content_type, c.type) << c.path;
  }
  // An empty file still has an entry, so a size of zero must not be taken for a missing file.
  EXPECT_EQ(FindAsset(table, "/img/empty.svg")->size, 0u);
}

TEST(RivedudaWebAssets, TheInterfaceServesItsIndexAtTheRoot) {
  const WebAsset* index = FindWebAsset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "index.html");
  // A table older than the page on disk fails here.
  EXPECT_EQ(index->data(), Slurp(fs::path(RIVEDUDA_WEB_DIR) / "index.html"));
}

}  // namespace
}  // namespace pkg::riveduda
