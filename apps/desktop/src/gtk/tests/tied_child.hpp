#pragma once

// The test desktop's servers: children tied to the test process, so that a test that aborts
// leaves none behind. Apart from session_helper.hpp, which files that include Xlib (whose
// `Status` macro breaks the process library's header) also include.

#include <optional>
#include <string>
#include <vector>

#include "ovra/process/child.hpp"

namespace ovra::desktop::gtk::testing {

// A child started with its descriptor 3 on a pipe, and the first line it wrote there (empty if
// it wrote none). It gets SIGTERM when the spawning thread ends, the process included.
struct TiedChild {
  process::Child process;
  std::string line;
};
[[nodiscard]] std::optional<TiedChild> spawn_tied(std::vector<std::string> argv);

}  // namespace ovra::desktop::gtk::testing
