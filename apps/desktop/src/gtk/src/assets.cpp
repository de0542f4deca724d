/*
 * Finds the front end's files, either by exact key in an in-memory map or on disk under a root
 * folder. On disk, a request path may not step out of the root, by dot components or by links. A
 * file's media type comes from the request path's extension. Only HTML bodies read from the folder
 * carry the policy given at construction.
 */
#include "ovra/desktop/gtk/assets.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace ovra::desktop::gtk {

namespace fs = std::filesystem;

std::optional<Asset> MemoryAssets::find(std::string_view path) const {
  // The lookup needs an exact key; std::less<> lets a string_view search without building a
  // string.
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::string media_type_for(std::string_view path) {
  // The text after the last dot, case-sensitive: "app.min.js" gives "js", "LOGO.PNG" falls
  // through, and "/v1.2/file" yields "2/file".
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "webm") return "video/webm";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

std::string default_content_security_policy() {
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; connect-src 'none'";
}

std::optional<Asset> DirectoryAssets::find(std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  const fs::path rel = fs::path(path.substr(1)).lexically_normal();
  // The raw components are checked, not the normalized ones, so "/a/./b" is refused even though it
  // normalizes cleanly.
  for (const auto& part : fs::path(path.substr(1))) {
    if (part == "." || part == "..") return std::nullopt;
  }
  std::error_code ec;
  // weakly_canonical resolves links in the existing part of the path, so a link leading out of the
  // folder produces a path outside root.
  const fs::path root = fs::weakly_canonical(root_, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::weakly_canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // Comparison is by component: with root "/srv/app", the file "/srv/app-x/f" fails at "app-x".
  const auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // "/" resolves to the root itself, a directory, so it is refused.
  if (r != root.end() || !fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  // A file that could not be opened yields none rather than an empty body.
  if (!in) return std::nullopt;
  Asset asset{body.str(), media_type_for(path), std::nullopt};
  if (asset.media_type.starts_with("text/html")) asset.content_security_policy = csp_;
  return asset;
}

}  // namespace ovra::desktop::gtk
