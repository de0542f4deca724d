#pragma once

// The popover's timing rules and where it goes next to the tray icon; the GTK adapter asks these
// and carries the answers out on the windows.

#include <cstdint>
#include <mutex>
#include <optional>

#include "ovra/desktop/clock.hpp"

namespace ovra::desktop {

// When the popover was last shown from the tray and last hid itself on losing the focus.
class PopoverClock {
 public:
  enum class FocusLoss { TakeFocusBack, Hide };

  // A focus loss less than 400 ms after a showing from the tray takes the focus back; any other
  // hides the popover and remembers when. `act` carries out the answer under the clock's lock.
  template <class Act>
  FocusLoss on_focus_lost(Clock::time_point now, Act&& act) {
    std::lock_guard lock(mu_);  // "relógio"
    const FocusLoss answer =
        within(shown_at_, now, kRefocusWindow) ? FocusLoss::TakeFocusBack : FocusLoss::Hide;
    act(answer);
    if (answer == FocusLoss::Hide) hidden_at_ = now;
    return answer;
  }

  // A tray click that would show the popover: false (ignore the click) when it was hidden and
  // hid itself less than 250 ms ago; otherwise remembers the showing and answers true.
  [[nodiscard]] bool begin_show(Clock::time_point now, bool was_visible);

  static constexpr Clock::duration kRefocusWindow = std::chrono::milliseconds(400);
  static constexpr Clock::duration kClickGuard = std::chrono::milliseconds(250);

 private:
  // `since` is set and less than `window` has passed (a clock that reads earlier counts as 0).
  static bool within(const std::optional<Clock::time_point>& since, Clock::time_point now,
                     Clock::duration window);

  std::mutex mu_;
  std::optional<Clock::time_point> shown_at_;
  std::optional<Clock::time_point> hidden_at_;
};

// A rectangle in physical pixels.
struct PixelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PopoverPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PopoverPosition&, const PopoverPosition&) = default;
};

// The popover's top-left corner: centred on the icon horizontally, kept 12 × scale inside the
// work area, against the bottom edge when the icon is in the lower half, else against the top;
// a popover taller than the work area keeps its top edge inside. All values in physical pixels.
[[nodiscard]] PopoverPosition place_popover(const PixelRect& icon, double popover_width,
                                            double popover_height, const PixelRect& work_area,
                                            double scale);

// The tallest the popover may be: the work area's height less a margin at each end.
[[nodiscard]] double popover_max_height(const PixelRect& work_area, double scale) noexcept;

// Rounded half away from zero, clamped to the 32-bit range; not a number gives 0.
[[nodiscard]] std::int32_t to_pixel(double v) noexcept;

// A collapsed popover (outer height under 100 × scale) is first given back 340 × 520.
[[nodiscard]] bool popover_needs_resize(double outer_height, double scale) noexcept;

inline constexpr int kPopoverWidth = 340;
inline constexpr int kPopoverHeight = 520;

}  // namespace ovra::desktop
