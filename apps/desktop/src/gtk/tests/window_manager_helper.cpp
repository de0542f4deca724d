/*
 * Runs openbox, and xcompmgr on request, as child processes on the test X display, and reports
 * what the X server has: the work area, window rectangles, the active window and a screen capture.
 * The constructor opens a private Xlib connection and attaches a custom GSource for it to the
 * default GLib context. That source drains the connection's events, so a pump_until wait wakes
 * whenever the root window's properties or watched windows change. start maps a dock window first
 * and only then launches openbox. move_panel gives the dock struts for one edge and waits until
 * _NET_WORKAREA matches the expected rectangle. The destructor stops the children before tearing
 * down the source and the display.
 */
#include "window_manager_helper.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "child_helper.hpp"
#include "session_helper.hpp"

namespace ovra::desktop::gtk::testing {

namespace {

// A guard only: openbox takes the display in well under a second.
constexpr std::chrono::seconds kLimit{30};
// installed() only checks that this path is executable by this process.
constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr const char* kCompositor = "/usr/bin/xcompmgr";

// Returning 0 makes Xlib drop the error instead of calling the default handler.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// A window that went away between two calls is no fault; GDK's own handler is back afterwards.
class IgnoredErrors {
 public:
  explicit IgnoredErrors(Display* d) : display_(d), previous_(XSetErrorHandler(ignore_errors)) {}
  ~IgnoredErrors() {
    // XSync first, so that errors from requests made inside the scope arrive while ignore_errors
    // is still installed.
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  IgnoredErrors(const IgnoredErrors&) = delete;
  IgnoredErrors& operator=(const IgnoredErrors&) = delete;

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

// Reads up to 64 32-bit items of a root or window property. It returns none when the read fails,
// when the format is not 32, or when the property is empty.
std::optional<std::vector<long>> cardinals(Display* d, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(d, name, False);
  if (XGetWindowProperty(d, w, atom, 0, 64, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::vector<long> values(count);
  if (format == 32) {
    const auto* longs = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
    values.assign(longs, longs + count);
  }
  XFree(data);
  // The data is freed on every path before this check.
  if (format != 32 || count == 0) return std::nullopt;
  return values;
}

}  // namespace

std::string to_string(const ScreenRect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
         "+" + std::to_string(r.y);
}

namespace {

// Wakes the main loop on the display's events. Every round trip (the rectangles, the work area)
// may read events that came behind its reply into Xlib's queue, where the socket no longer shows
// them: the source looks at that queue too, or a wait would sleep through the change it waits for.
struct XEventSource {
  // base must stay the first member so that GLib's GSource* can be cast to XEventSource*.
  // g_source_new is given sizeof(XEventSource) for this reason.
  GSource base;
  Display* display;
  gpointer fd_tag;
};

GSourceFuncs x_event_funcs{[](GSource* source, gint* timeout) -> gboolean {
                             *timeout = -1;
                             return XEventsQueued(reinterpret_cast<XEventSource*>(source)->display,
                                                  QueuedAlready) > 0;
                           },
                           [](GSource* source) -> gboolean {
                             auto* s = reinterpret_cast<XEventSource*>(source);
                             return (g_source_query_unix_fd(source, s->fd_tag) & G_IO_IN) != 0 ||
                                    XEventsQueued(s->display, QueuedAlready) > 0;
                           },
                           [](GSource* source, GSourceFunc, gpointer) -> gboolean {
                             Display* d = reinterpret_cast<XEventSource*>(source)->display;
                             // Dispatch only drains events, including any still on the socket, so
                             // the loop wakes and the waiting predicate runs again. Nothing acts
                             // on the events themselves.
                             while (XPending(d) > 0) {
                               XEvent event;
                               XNextEvent(d, &event);
                             }
                             return G_SOURCE_CONTINUE;
                           },
                           nullptr,
                           nullptr,
                           nullptr};

}  // namespace

struct WindowManager::State {
  Display* display = nullptr;
  GSource* source = nullptr;
  Window panel = None;
  int thickness = 0;
  std::unique_ptr<Child> openbox;
  std::unique_ptr<Child> compositor;
};

WindowManager::WindowManager() : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  if (state_->display == nullptr) return;
  // Root property changes (such as the work area or the active window) and child map and configure
  // events are what wake the waits.
  XSelectInput(state_->display, DefaultRootWindow(state_->display),
               PropertyChangeMask | SubstructureNotifyMask);
  XFlush(state_->display);
  state_->source = g_source_new(&x_event_funcs, sizeof(XEventSource));
  auto* source = reinterpret_cast<XEventSource*>(state_->source);
  source->display = state_->display;
  source->fd_tag = g_source_add_unix_fd(state_->source, ConnectionNumber(state_->display), G_IO_IN);
  g_source_attach(state_->source, nullptr);
}

WindowManager::~WindowManager() {
  // The compositor stops before openbox. The source is destroyed before the display closes, so it
  // never touches a closed connection.
  state_->compositor.reset();
  state_->openbox.reset();  // SIGTERM, and waits for its end
  if (state_->source != nullptr) {
    g_source_destroy(state_->source);
    g_source_unref(state_->source);
  }
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool WindowManager::installed() { return ::access(kOpenbox, X_OK) == 0; }

std::optional<ScreenRect> WindowManager::start(Edge edge, int thickness, std::string& why) {
  if (state_->display == nullptr) {
    why = "no test display";
    return std::nullopt;
  }
  // The dock is there before openbox: a window mapped while it starts may never be managed.
  Display* d = state_->display;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x3a3a3a;  // a grey the screen pictures tell from the desktop
  state_->thickness = thickness;
  // Spans the full screen width and is thickness pixels tall at the origin. move_panel then puts
  // it on its edge.
  state_->panel =
      XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                    static_cast<unsigned>(thickness), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel, &attributes);
  // The dock type makes a window manager treat the window as a panel that reserves space, not as a
  // normal client.
  Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, state_->panel, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  XMapWindow(d, state_->panel);
  state_->openbox = std::make_unique<Child>(std::vector<std::string>{kOpenbox, "--sm-disable"});
  auto area = move_panel(edge);
  // A status means openbox has already exited, even if the work area happened to match.
  if (!area || state_->openbox->status.has_value()) {
    why = "openbox did not take the test display";
    return std::nullopt;
  }
  return area;
}

void WindowManager::paint_desktop(unsigned long rgb) {
  Display* d = state_->display;
  XSetWindowBackground(d, DefaultRootWindow(d), rgb);
  // Clearing the root repaints it in the new background. The sync makes the change visible before
  // a capture.
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
}

GdkPixbuf* WindowManager::screen() const {
  Display* d = state_->display;
  if (d == nullptr) return nullptr;
  const int n = DefaultScreen(d);
  const auto width = static_cast<unsigned>(DisplayWidth(d, n));
  const auto height = static_cast<unsigned>(DisplayHeight(d, n));
  // Read from the root window alone: a compositor draws the screen there, while reading its
  // children as well would take their own pixels, unblended.
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(width),
                                   static_cast<int>(height));
  guchar* out = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  for (int y = 0; y < static_cast<int>(height); ++y) {
    for (int x = 0; x < static_cast<int>(width); ++x) {
      // Bits 16–23, 8–15 and 0–7 of each pixel value are taken as R, G and B.
      const unsigned long p = XGetPixel(image, x, y);
      guchar* q = out + y * stride + x * 3;
      q[0] = static_cast<guchar>(p >> 16 & 0xff);
      q[1] = static_cast<guchar>(p >> 8 & 0xff);
      q[2] = static_cast<guchar>(p & 0xff);
    }
  }
  XDestroyImage(image);
  return shot;
}

bool WindowManager::compositor_installed() { return ::access(kCompositor, X_OK) == 0; }

bool WindowManager::start_compositor(std::string& why) {
  state_->compositor = std::make_unique<Child>(std::vector<std::string>{kCompositor});
  GdkScreen* screen = gdk_screen_get_default();
  // GDK learns of the compositor's selection from the X server and wakes the loop.
  const bool on = pump_until(
      [&] { return gdk_screen_is_composited(screen) || state_->compositor->status.has_value(); },
      kLimit);
  // The wait also ends when xcompmgr exits, so compositing is checked again here.
  if (on && gdk_screen_is_composited(screen)) return true;
  why = "xcompmgr did not composite the test display";
  return false;
}

std::optional<ScreenRect> WindowManager::move_panel(Edge edge) {
  Display* d = state_->display;
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen);
  const int height = DisplayHeight(d, screen);
  const int thickness = state_->thickness;
  // left, right, top, bottom, then the start and end of each along its edge.
  std::array<long, 12> strut{};
  if (edge == Edge::Top) {
    strut[2] = thickness;
    strut[9] = width - 1;
  } else {
    strut[3] = thickness;
    strut[11] = width - 1;
  }
  XChangeProperty(d, state_->panel, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut.data()), 12);
  // The older _NET_WM_STRUT property takes only the first four values.
  XChangeProperty(d, state_->panel, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut.data()), 4);
  XMoveWindow(d, state_->panel, 0, edge == Edge::Top ? 0 : height - thickness);
  XFlush(d);
  // For a 1024 × 768 screen and a 32-pixel dock, Top expects {0, 32, 1024, 736} and Bottom expects
  // {0, 0, 1024, 736}.
  const ScreenRect want{0, edge == Edge::Top ? thickness : 0, width, height - thickness};
  const bool followed = pump_until(
      [&] {
        // The wait stops early if openbox exits, rather than running the full limit.
        return work_area() == want || (state_->openbox && state_->openbox->status.has_value());
      },
      kLimit);
  if (!followed || work_area() != want) return std::nullopt;
  return want;
}

std::optional<ScreenRect> WindowManager::work_area() const {
  Display* d = state_->display;
  // Syncing first flushes pending requests, so the read sees their effects.
  XSync(d, False);
  const auto area = cardinals(d, DefaultRootWindow(d), "_NET_WORKAREA");
  if (!area || area->size() < 4) return std::nullopt;
  // _NET_WORKAREA holds four values per desktop, and the first four belong to the first desktop.
  return ScreenRect{int((*area)[0]), int((*area)[1]), int((*area)[2]), int((*area)[3])};
}

std::optional<ScreenRect> WindowManager::rect(unsigned long window) const {
  Display* d = state_->display;
  const IgnoredErrors ignored(d);
  XWindowAttributes attributes{};
  // A window that is gone, unmapped, or inside an unmapped parent yields none. X errors for a
  // window that has vanished are swallowed by the guard.
  if (XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  int x = 0;
  int y = 0;
  Window child = None;
  // Translating the window's origin to the root gives its screen position, whatever frame the
  // window manager reparented it into.
  if (XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  return ScreenRect{x, y, attributes.width, attributes.height};
}

unsigned long WindowManager::active_window() const {
  Display* d = state_->display;
  XSync(d, False);
  const auto active = cardinals(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
  // The result is 0 when the property is absent or unreadable.
  return active ? static_cast<unsigned long>((*active)[0]) : 0;
}

void WindowManager::watch(unsigned long window) {
  const IgnoredErrors ignored(state_->display);
  // StructureNotifyMask brings ConfigureNotify on moves and resizes, which wakes the event source.
  // Errors from a window that is already gone are ignored.
  XSelectInput(state_->display, window, StructureNotifyMask);
  XFlush(state_->display);
}

}  // namespace ovra::desktop::gtk::testing
