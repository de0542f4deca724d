#pragma once

// The control socket's methods: one table for the agent's dispatcher and rights check, `version`
// and the desktop program's allow-list.

#include <cstddef>
#include <string_view>

#include "ovra/ipc_methods/method_table.hpp"

namespace ovra::ipc_methods {

// A method's row: the rows are in the enum's order.
constexpr const MethodSpec& spec_of(Method id) { return kMethods[static_cast<std::size_t>(id)]; }
static_assert(
    [] {
      for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (static_cast<std::size_t>(kMethods[i].id) != i) return false;
      }
      return true;
    }(),
    "the method table's rows follow the enum");

// The name on the wire.
constexpr std::string_view method_name(Method id) { return spec_of(id).name; }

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
