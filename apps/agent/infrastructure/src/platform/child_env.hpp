#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/process/child.hpp"

namespace ovra::infrastructure::detail {

// The environment of a program the agent starts: the agent's own variables that `keep` accepts
// (every one when it is empty), then the "NAME=value" entries of `set` in place of the agent's
// variables of those names. The station token is the station's secret, and no program the agent
// starts has any use for it: it never goes along.
process::Environment child_environment(const std::vector<std::string>& set = {},
                                       const std::function<bool(std::string_view)>& keep = {});

}  // namespace ovra::infrastructure::detail
