#pragma once
// The web interface's files, built into the program from web/ at build time (see
// cmake/embed_files.cmake): the `ui` command reads no file to serve its page.
//
//   if (const WebAsset* a = FindWebAsset("/")) reply(a->content_type, a->data());  // index.html
#include <cstddef>
#include <span>
#include <string_view>

namespace pkg::riveduda {

struct WebAsset {
  std::string_view path;  // relative to the directory, '/' between parts: "index.html", "img/a.svg"
  std::string_view content_type;
  const unsigned char* bytes;
  std::size_t size;
  std::string_view data() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// Every file of web/, sorted by path.
std::span<const WebAsset> WebAssets();

// The file a request path names in `table`: the leading '/' is dropped, and "/" or a path
// ending in '/' names that directory's index.html. Null when there is no such file.
const WebAsset* FindAsset(std::span<const WebAsset> table, std::string_view path);
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace pkg::riveduda
