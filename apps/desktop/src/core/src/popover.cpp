/*
 * Places and times the tray popover. PopoverClock refuses to show the popover within kClickGuard
 * of hidden_at_ unless it was already visible. place_popover centres the popover horizontally over
 * the icon within the work area and puts it at the top or bottom, depending on which half of the
 * work area holds the icon. The other helpers convert and bound sizes in physical pixels.
 */
#include "ovra/desktop/popover.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovra::desktop {

bool PopoverClock::within(const std::optional<Clock::time_point>& since, Clock::time_point now,
                          Clock::duration window) {
  if (!since) return false;
  // A now earlier than since counts as no time passed, so the window still applies.
  const Clock::duration passed = now < *since ? Clock::duration::zero() : now - *since;
  return passed < window;
}

bool PopoverClock::begin_show(Clock::time_point now, bool was_visible) {
  std::lock_guard lock(mu_);
  if (!was_visible && within(hidden_at_, now, kClickGuard)) return false;
  shown_at_ = now;
  return true;
}

std::int32_t to_pixel(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // Clamping keeps huge or infinite values out of the cast, and NaN maps to 0. Example: 2.5 gives
  // 3 and -2.5 gives -3.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(r);
}

PopoverPosition place_popover(const PixelRect& icon, double popover_width, double popover_height,
                              const PixelRect& work_area, double scale) {
  // The 12-pixel margin is scaled, e.g. 18 at scale 1.5. Example: an icon at x=1000 that is 24
  // wide, a popover 360 wide, and a work area at x 0 that is 1920 wide at scale 1 give x = 1012 −
  // 180 = 832, which lies within [12, 1548].
  const double m = 12.0 * scale;
  const double lo = work_area.x + m;
  const double hi = work_area.x + work_area.width - popover_width - m;
  double x = icon.x + icon.width / 2.0 - popover_width / 2.0;
  // A work area narrower than the popover plus both margins: keep the left margin.
  x = hi < lo ? lo : std::clamp(x, lo, hi);
  const double top = work_area.y + m;
  // When the icon is below the middle of the work area, the bottom edge sits m above the bottom of
  // the work area, but y never goes above top.
  const double y = work_area.y + work_area.height / 2.0 < icon.y
                       ? std::max(top, work_area.y + work_area.height - popover_height - m)
                       : top;
  return {to_pixel(x), to_pixel(y)};
}

double popover_max_height(const PixelRect& work_area, double scale) noexcept {
  // Never negative, even on a work area shorter than both margins.
  return std::max(0.0, work_area.height - 2 * 12.0 * scale);
}

bool popover_needs_resize(double outer_height, double scale) noexcept {
  return 100.0 * scale > outer_height;
}

}  // namespace ovra::desktop
