#pragma once

// A real window manager (openbox) on the test display, a panel along one edge of the screen that
// it keeps out of the work area, and the windows' rectangles as the X server has them. Its X
// connection is served by the main loop, so a wait with pump_until wakes on every change.

#include <memory>
#include <optional>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace ovra::desktop::gtk::testing {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

std::string to_string(const ScreenRect& r);

class WindowManager {
 public:
  enum class Edge { Top, Bottom };

  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Whether openbox is installed; without it the tests that need it are skipped.
  [[nodiscard]] static bool installed();
  // Whether the compositor (xcompmgr) is installed.
  [[nodiscard]] static bool compositor_installed();
  // A dock `thickness` pixels tall across the screen along `edge`, then openbox; returns once
  // openbox manages the display and its work area leaves the dock out (that work area). None,
  // with the reason, when it did not take the display.
  [[nodiscard]] std::optional<ScreenRect> start(Edge edge, int thickness, std::string& why);
  // A compositor on the display, until this object goes; returns once GTK knows the screen
  // composited. False, with the reason, when it did not come.
  [[nodiscard]] bool start_compositor(std::string& why);
  // The desktop (the root window) in one colour (0xRRGGBB), so that what a window lets through
  // is known.
  void paint_desktop(unsigned long rgb);
  // The screen as the X server shows it (what a compositor drew, when one runs), as an RGB
  // picture; the caller unrefs it. None without the display.
  [[nodiscard]] GdkPixbuf* screen() const;
  // The dock moves to `edge`; returns once the work area follows (the work area then).
  [[nodiscard]] std::optional<ScreenRect> move_panel(Edge edge);
  // The work area the window manager publishes for the first desktop.
  [[nodiscard]] std::optional<ScreenRect> work_area() const;
  // Where a client window's contents are on the screen, once it is mapped and viewable.
  [[nodiscard]] std::optional<ScreenRect> rect(unsigned long window) const;
  // The window that has the focus, as the window manager tells it.
  [[nodiscard]] unsigned long active_window() const;
  // Its moves and resizes wake the main loop from now on.
  void watch(unsigned long window);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovra::desktop::gtk::testing
