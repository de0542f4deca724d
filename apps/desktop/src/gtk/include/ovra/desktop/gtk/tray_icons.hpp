#pragma once

// The tray images, drawn from one drawing per state: a slanted price tag with a punched hole and
// a badge at the lower right. Names as in tray_icon_name(): "online-16-dark", "syncing-3-32-light".

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ovra::desktop::gtk {

struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // straight (not premultiplied) ARGB32, big-endian, row-major
};

// None for a name that is not one of tray_icon_names().
[[nodiscard]] std::optional<TrayPixmap> render_tray_icon(std::string_view name);

}  // namespace ovra::desktop::gtk
