#pragma once

// Total readings of the agent's JSON: a field that is missing or of another type never fails.

#include <nlohmann/json.hpp>

namespace ovra::desktop::detail {

// The member `key` of an object; null when `value` is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The text member `key`, or null when it is missing or not a text.
inline const std::string* text_member(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace ovra::desktop::detail
