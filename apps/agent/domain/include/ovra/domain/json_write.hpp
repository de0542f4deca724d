#pragma once

// Writing JSON text. Invalid UTF-8 in a text is replaced by U+FFFD (see utf8.hpp), never thrown.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ovra::domain::json {

// A JSON string literal with the standard escapes; characters beyond ASCII stay UTF-8.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// The compact text of a value as the agent writes it to its peers: keys in the value's own order
// (ascending bytes for nlohmann::json), no blanks, only `"`, `\\` and control characters
// escaped, floats in their shortest round-trip form ("2.0", "1e20"). Never throws.
std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);
void append_compact(std::string& out, const nlohmann::json& value);
void append_compact(std::string& out, const nlohmann::ordered_json& value);

// The text of a queue file: each member on its own line as `"key": value`, indented by two
// blanks a level, no line break at the end; texts and numbers as in the compact text.
std::string write_indented(const nlohmann::ordered_json& value);

// nlohmann's text of a value (keys in the value's own order); never throws.
std::string dump(const nlohmann::json& value, int indent = -1);
std::string dump(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace ovra::domain::json
