#pragma once

// The web front end's files, embedded at build time brotli-compressed, and how the shell answers
// a request for one of them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra::desktop {

struct EmbeddedAsset {
  std::string_view path;        // absolute: "/index.html", "/assets/index-….js"
  std::string_view media_type;  // what the response declares
  std::string_view brotli;      // the file's bytes, compressed
  std::size_t size = 0;         // the file's size before compression
};

// Sorted by path, one entry per file.
struct AssetTable {
  std::span<const EmbeddedAsset> entries;
};

// The front end's production build (or a stand-in page when the build had none).
[[nodiscard]] const AssetTable& frontend_assets() noexcept;

// The entry for `path` exactly; none outside the table.
[[nodiscard]] const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The file's bytes, decompressed; none when the embedded data is damaged.
[[nodiscard]] std::optional<std::string> read_asset(const EmbeddedAsset& asset);

struct AssetResponse {
  int status = 200;  // 200, or 404 outside the table
  std::string media_type;
  std::string body;
  // The content security policy; set on HTML pages only.
  std::optional<std::string> content_security_policy;
};

// Answers a request for `target`, a path with an optional query or fragment
// ("/index.html?view=popover" is served "/index.html").
[[nodiscard]] AssetResponse serve_asset(const AssetTable& table, std::string_view target);

// The media type the table records for a file name.
[[nodiscard]] std::string_view media_type_for(std::string_view path) noexcept;

}  // namespace ovra::desktop
