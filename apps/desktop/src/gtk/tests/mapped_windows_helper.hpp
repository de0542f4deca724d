#pragma once

// The titles of the top-level windows mapped on the test display, learnt from the X server's
// own notices on a connection of the test's, served by the main loop.

#include <memory>
#include <string>

namespace ovra::desktop::gtk::testing {

class MappedWindows {
 public:
  MappedWindows();
  ~MappedWindows();
  MappedWindows(const MappedWindows&) = delete;
  MappedWindows& operator=(const MappedWindows&) = delete;
  [[nodiscard]] bool has(const std::string& title) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovra::desktop::gtk::testing
