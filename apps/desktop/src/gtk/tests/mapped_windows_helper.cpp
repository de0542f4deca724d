#include "mapped_windows_helper.hpp"

#include <X11/Xlib.h>
#include <glib-unix.h>

#include <algorithm>
#include <vector>

namespace ovra::desktop::gtk::testing {

struct MappedWindows::State {
  Display* display = nullptr;
  guint source = 0;
  std::vector<std::string> titles;

  void drain() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify) continue;
      char* name = nullptr;
      if (XFetchName(display, event.xmap.window, &name) != 0 && name != nullptr) {
        titles.emplace_back(name);
        XFree(name);
      }
    }
  }
};

MappedWindows::MappedWindows() : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  if (state_->display == nullptr) return;
  XSelectInput(state_->display, DefaultRootWindow(state_->display), SubstructureNotifyMask);
  XFlush(state_->display);
  state_->source = g_unix_fd_add(
      ConnectionNumber(state_->display), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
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

}  // namespace ovra::desktop::gtk::testing
