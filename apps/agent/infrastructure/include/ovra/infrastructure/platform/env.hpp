#pragma once

// The process environment as the agent reads it: a lookup the composition root hands down, so
// that nothing below it calls getenv on its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::infrastructure {

// The value of a variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_env();

}  // namespace ovra::infrastructure
