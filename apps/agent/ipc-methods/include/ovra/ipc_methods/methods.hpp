#pragma once

// The control socket's methods: one table for the agent's dispatcher and rights check, `version`
// and the desktop program's allow-list.

#include <string_view>

#include "ovra/ipc_methods/method_table.hpp"

namespace ovra::ipc_methods {

// The method of that exact name, or null.
constexpr const MethodSpec* find_method(std::string_view name) {
  for (const auto& method : kMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

// Refused to a connection without rights: an unknown name is not, it fails as unknown.
constexpr bool needs_rights(std::string_view name) {
  const auto* method = find_method(name);
  return method != nullptr && method->rights == Rights::Operator;
}

// The desktop program's front end may call it.
constexpr bool front_end_may_call(std::string_view name) {
  const auto* method = find_method(name);
  return method != nullptr && method->front_end;
}

}  // namespace ovra::ipc_methods
