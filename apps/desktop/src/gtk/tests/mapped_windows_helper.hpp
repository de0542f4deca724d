#pragma once

// The titles of the top-level windows mapped on the test display, learnt from the X server's
// own notices on a connection of the test's, served by the main loop.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovra::desktop::gtk::testing {

class MappedWindows {
 public:
  MappedWindows();
  ~MappedWindows();
  MappedWindows(const MappedWindows&) = delete;
  MappedWindows& operator=(const MappedWindows&) = delete;
  // Whether a window of that title was ever mapped.
  [[nodiscard]] bool has(const std::string& title) const;
  // Whether one is mapped now.
  [[nodiscard]] bool shown(const std::string& title) const;
  // Asks the windows of that title to close, as a window manager's close button does.
  void close(const std::string& title);
  // The sizes of the icon images (_NET_WM_ICON) of the first mapped window of that title.
  [[nodiscard]] std::vector<std::pair<long, long>> icon_sizes(const std::string& title);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovra::desktop::gtk::testing
