#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::infrastructure::detail {

// Whether a variable of the agent's environment stays with the agent: the station token is the
// station's secret, and no program the agent starts has any use for it.
bool withheld_from_children(std::string_view name);

// The environment of a program the agent starts, made before the spawn or fork: the agent's own
// variables that `keep` accepts (every one when it is empty), then the "NAME=value" entries of
// `set` in place of the agent's variables of those names. Withheld variables never go along.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<std::string>& set = {},
                            const std::function<bool(std::string_view)>& keep = {});
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // The null-terminated array execve and posix_spawn take.
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace ovra::infrastructure::detail
