/*
 * Serves the embedded front-end files. serve_asset cuts any query or fragment off the target,
 * find_asset binary-searches the path-sorted table for an exact match, and read_asset inflates the
 * brotli bytes into a buffer of the recorded size. A missing path and undecodable data both give
 * the same 404 text response, and only HTML responses carry the content security policy.
 */
#include "ovra/desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "asset_media.hpp"
#include "ovra/desktop/context.hpp"

namespace ovra::desktop {

std::optional<std::string> read_asset(const EmbeddedAsset& asset) {
  std::string plain(asset.size, '\0');
  std::size_t size = plain.size();
  const auto rc = BrotliDecoderDecompress(asset.brotli.size(),
                                          reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                          &size, reinterpret_cast<uint8_t*>(plain.data()));
  // The buffer is exactly the recorded size, so output longer than that fails to decode and
  // shorter output fails the size comparison; both count as damaged data.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return plain;
}

namespace {

AssetResponse not_found() {
  return AssetResponse{.status = 404,
                       .media_type = "text/plain; charset=utf-8",
                       .body = "não encontrado",
                       .content_security_policy = std::nullopt};
}

}  // namespace

std::string_view media_type_for(std::string_view path) noexcept {
  return detail::media_type_of(path);
}

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  // lower_bound with the path projection relies on the table being sorted by path; the equality
  // test then turns the nearest entry into an exact match or null.
  const auto it = std::ranges::lower_bound(table.entries, path, {}, &EmbeddedAsset::path);
  return it != table.entries.end() && it->path == path ? &*it : nullptr;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view target) {
  // The path ends at the first '?' or '#': "/index.html?view=popover#top" looks up "/index.html".
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  const EmbeddedAsset* asset = find_asset(table, path);
  if (asset == nullptr) return not_found();
  auto body = read_asset(*asset);
  if (!body) return not_found();
  AssetResponse response{.status = 200,
                         .media_type = std::string(asset->media_type),
                         .body = std::move(*body),
                         .content_security_policy = std::nullopt};
  if (asset->media_type.starts_with("text/html")) {
    response.content_security_policy = std::string(content_security_policy());
  }
  return response;
}

}  // namespace ovra::desktop
