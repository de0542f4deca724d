#pragma once

// What the `ovra://app/` scheme serves: the front end's files by absolute path ("/index.html").

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::desktop::gtk {

struct Asset {
  std::string body;        // the plain bytes
  std::string media_type;  // "text/html; charset=utf-8", …
  // Sent as Content-Security-Policy; HTML pages carry it.
  std::optional<std::string> content_security_policy;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The file at `path` (no query string), or none for a path outside the table.
  [[nodiscard]] virtual std::optional<Asset> find(std::string_view path) const = 0;
};

// A fixed table in memory.
class MemoryAssets final : public AssetSource {
 public:
  explicit MemoryAssets(std::map<std::string, Asset, std::less<>> files)
      : files_(std::move(files)) {}
  [[nodiscard]] std::optional<Asset> find(std::string_view path) const override;

 private:
  std::map<std::string, Asset, std::less<>> files_;
};

// The files of a built front end's folder. Paths with "." or ".." components, and links out of
// the folder, are outside the table.
class DirectoryAssets final : public AssetSource {
 public:
  DirectoryAssets(std::filesystem::path root, std::string content_security_policy)
      : root_(std::move(root)), csp_(std::move(content_security_policy)) {}
  [[nodiscard]] std::optional<Asset> find(std::string_view path) const override;

 private:
  std::filesystem::path root_;
  std::string csp_;
};

// The media type for a file name, by its extension.
[[nodiscard]] std::string media_type_for(std::string_view path);

// The front end's content security policy: scripts, frames and media from the program's own
// origin only, images and fonts also from data URLs, inline styles, no connection anywhere.
[[nodiscard]] std::string default_content_security_policy();

}  // namespace ovra::desktop::gtk
