/*
 * Returns a lookup that reads a variable from the process environment when it is called, copying
 * the value into a string.
 */
#include "ovra/infrastructure/platform/env.hpp"

#include <cstdlib>

namespace ovra::infrastructure {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace ovra::infrastructure
