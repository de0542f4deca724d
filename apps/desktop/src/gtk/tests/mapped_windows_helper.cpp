/*
 * Follows which top-level windows of the display are mapped, by title, on a connection of its own.
 * The root's substructure events are read from the GLib main loop whenever the connection's socket
 * is readable, so results change only while the loop runs. titles keeps every title seen at a map
 * and is never emptied, which answers has(); mapped holds only the windows mapped now, which
 * shown(), close() and icon_sizes() use.
 */
#include "mapped_windows_helper.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib-unix.h>

#include <algorithm>
#include <map>
#include <vector>

namespace ovra::desktop::gtk::testing {

struct MappedWindows::State {
  Display* display = nullptr;
  guint source = 0;
  std::vector<std::string> titles;
  std::map<Window, std::string> mapped;  // the windows mapped now, by title

  // XPending also reads what the socket holds, so after this loop the fd source does not fire
  // again for events already taken.
  void drain() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == UnmapNotify) mapped.erase(event.xunmap.window);
      if (event.type == DestroyNotify) mapped.erase(event.xdestroywindow.window);
      if (event.type != MapNotify) continue;
      char* name = nullptr;
      // A window with no name when it is mapped is never recorded, even if it gets one later.
      if (XFetchName(display, event.xmap.window, &name) != 0 && name != nullptr) {
        titles.emplace_back(name);
        mapped[event.xmap.window] = name;
        XFree(name);
      }
    }
  }

  // Several windows may share a title; all are returned, in window-id order.
  std::vector<Window> windows(const std::string& title) const {
    std::vector<Window> out;
    for (const auto& [window, name] : mapped) {
      if (name == title) out.push_back(window);
    }
    return out;
  }
};

MappedWindows::MappedWindows() : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  if (state_->display == nullptr) return;
  // Reports maps, unmaps and destroys of the root's children, the top-level windows.
  XSelectInput(state_->display, DefaultRootWindow(state_->display), SubstructureNotifyMask);
  XFlush(state_->display);
  state_->source = g_unix_fd_add(
      ConnectionNumber(state_->display), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        // The State pointer stays valid: the source is removed in the destructor before state_
        // goes.
        static_cast<State*>(data)->drain();
        return G_SOURCE_CONTINUE;
      },
      state_.get());
}

MappedWindows::~MappedWindows() {
  if (state_->source != 0) g_source_remove(state_->source);
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool MappedWindows::has(const std::string& title) const {
  return std::ranges::find(state_->titles, title) != state_->titles.end();
}

bool MappedWindows::shown(const std::string& title) const {
  return !state_->windows(title).empty();
}

// Asks each window with this title to close, as a window manager's close button does; the program
// may still keep it open.
void MappedWindows::close(const std::string& title) {
  Display* d = state_->display;
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (Window w : state_->windows(title)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &event);
  }
  XFlush(d);
}

std::vector<std::pair<long, long>> MappedWindows::icon_sizes(const std::string& title) {
  std::vector<std::pair<long, long>> sizes;
  const auto windows = state_->windows(title);
  if (windows.empty()) return sizes;
  Display* d = state_->display;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  // Reads up to 1 << 22 32-bit items of the property's start, without deleting it.
  if (XGetWindowProperty(d, windows.front(), XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22,
                         False, XA_CARDINAL, &type, &format, &count, &left, &data) != Success) {
    return sizes;
  }
  // Width, height, then width * height pixels, image after image.
  const auto* values = reinterpret_cast<const long*>(data);
  // With format 32 Xlib hands each item over as a long. For a 16x16 image then a 32x32: i = 0
  // reads (16, 16), i becomes 258 and reads (32, 32), then 1284.
  for (unsigned long i = 0; data != nullptr && format == 32 && i + 2 <= count;) {
    const long width = values[i];
    const long height = values[i + 1];
    // A zero or negative size ends the walk, so a bad length cannot move i backwards.
    if (width <= 0 || height <= 0) break;
    sizes.emplace_back(width, height);
    i += 2 + static_cast<unsigned long>(width * height);
  }
  if (data != nullptr) XFree(data);
  return sizes;
}

}  // namespace ovra::desktop::gtk::testing
