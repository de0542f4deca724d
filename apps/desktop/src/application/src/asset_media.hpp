/*
 * Maps a file path to a media type by its extension. Both the embedding tool and media_type_for
 * call media_type_of, so the type stored with an asset and the one looked up later come from this
 * one table.
 */
#pragma once

// Media types by file extension; shared by the build-time embedding tool and the library.

#include <array>
#include <string_view>
#include <utility>

namespace ovra::desktop::detail {

inline std::string_view media_type_of(std::string_view path) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".webm", "video/webm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension. Matching
  // is exact and case-sensitive, so "/logo.PNG" also falls through to application/octet-stream.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace ovra::desktop::detail
