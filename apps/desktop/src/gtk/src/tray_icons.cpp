#include "ovra/desktop/gtk/tray_icons.hpp"

#include <string>

#include "ovra/desktop/assets.hpp"

namespace ovra::desktop::gtk {

// Drawn at build time by ovra-draw-tray-icons, one square image per name.
const AssetTable& tray_icon_assets() noexcept;

std::optional<TrayPixmap> render_tray_icon(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  AssetResponse file = serve_asset(tray_icon_assets(), "/" + std::string(name));
  if (file.status != 200) return std::nullopt;
  // A square of four bytes a pixel.
  std::size_t side = 1;
  while (side * side * 4 < file.body.size()) ++side;
  if (side * side * 4 != file.body.size()) return std::nullopt;
  TrayPixmap out{static_cast<int>(side), static_cast<int>(side), {}};
  out.argb.assign(file.body.begin(), file.body.end());
  return out;
}

}  // namespace ovra::desktop::gtk
