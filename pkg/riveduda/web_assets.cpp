/*
 * Looks up embedded files by exact name in a linear scan, after dropping every leading slash, so
 * "//img/" becomes "img/index.html" and a miss gives null.
 */
#include "pkg/riveduda/web_assets.h"

#include <string>

namespace pkg::riveduda {

const WebAsset* FindAsset(std::span<const WebAsset> table, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string name(path);
  if (name.empty() || name.back() == '/') name += "index.html";
  for (const WebAsset& a : table) {
    if (a.path == name) return &a;
  }
  return nullptr;
}

const WebAsset* FindWebAsset(std::string_view path) { return FindAsset(WebAssets(), path); }

}  // namespace pkg::riveduda
