#pragma once

// Small text helpers shared by the JSON tokenizer, its messages and the record readers.

#include <cstddef>
#include <string>
#include <string_view>

#include "ovra/domain/json_read.hpp"

namespace ovra::domain::json::detail {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t skip_ws_from(std::string_view s, std::size_t o) {
  while (o < s.size() && is_ws(s[o])) ++o;
  return o;
}

// The text of an integer value, as messages quote it.
inline std::string number_text(const Value& v) {
  return v.kind == Kind::Signed ? std::to_string(v.signed_value) : std::to_string(v.unsigned_value);
}

}  // namespace ovra::domain::json::detail
