#pragma once

// A program started by a test, watched by the main loop: its exit status arrives as the loop
// runs, and a copy still running when the object goes is ended with SIGTERM to its process
// group (it and the helpers it started) and awaited.

#include <glib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovra::desktop::gtk::testing {

struct Child {
  GPid pid = 0;
  guint watch = 0;            // the main loop's watch on the program
  std::optional<int> status;  // the exit code, -1 when a signal ended it

  // `env`: variables set for the child on top of the test's own environment.
  explicit Child(std::vector<std::string> args,
                 const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs the main loop until the program ended; false when it did not in time.
  [[nodiscard]] bool ended();
};

}  // namespace ovra::desktop::gtk::testing
