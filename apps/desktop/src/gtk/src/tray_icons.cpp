#include "ovra/desktop/gtk/tray_icons.hpp"

#include <string>

#include "ovra/desktop/assets.hpp"

namespace ovra::desktop::gtk {

// Drawn at build time by ovra-draw-tray-icons, one square image per name.
const AssetTable& tray_icon_assets() noexcept;

std::optional<TrayPixmap> render_tray_icon(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // Exact names only: no query or fragment stripping as for web requests.
  const EmbeddedAsset* asset = find_asset(tray_icon_assets(), "/" + std::string(name));
  if (asset == nullptr) return std::nullopt;
  std::optional<std::string> body = read_asset(*asset);
  if (!body) return std::nullopt;
  // A square of four bytes a pixel.
  std::size_t side = 1;
  while (side * side * 4 < body->size()) ++side;
  if (side * side * 4 != body->size()) return std::nullopt;
  TrayPixmap out{static_cast<int>(side), static_cast<int>(side), {}};
  out.argb.assign(body->begin(), body->end());
  return out;
}

}  // namespace ovra::desktop::gtk
