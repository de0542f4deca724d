/*
 * Turns JSON values into text in three ways: a compact form built by hand, a two-space indented
 * form for ordered values, and nlohmann's own `dump`. The hand-built writers recurse through
 * `append_any` and `append_indented`, and every string or key goes through `append_quoted`. Both
 * append into a caller-owned string, so several values can be written into one buffer. Non-finite
 * floats come out as `null` in the hand-built forms.
 */
#include "ovra/domain/json_write.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ovra/domain/json_read.hpp"
#include "ovra/domain/utf8.hpp"

namespace ovra::domain::json {

void append_quoted(std::string& out, std::string_view text) {
  // The escaping below runs over the result of `utf8::to_lossy`, not over `text` itself.
  const std::string clean = utf8::to_lossy(text);
  out += '"';
  for (char ch : clean) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

namespace {

template <class Json>
void append_any(std::string& out, const Json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case T::number_unsigned:
      // Unsigned and signed integers are read separately, so values above the int64 maximum, up to
      // 18446744073709551615, keep their exact digits.
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case T::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case T::number_float: {
      const double d = value.template get<double>();
      // JSON has no form for these; they are written as null.
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case T::string:
      append_quoted(out, value.template get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_any(out, item);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      // Members come out in the container's iteration order: insertion order for `ordered_json`,
      // sorted key order for `nlohmann::json`.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, it.key());
        out += ':';
        append_any(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

// Scalars and empty containers are written compactly, so an empty object stays `{}`. Non-empty
// containers put each member on its own line, two spaces deeper than `indent`, and close at
// `indent`.
void append_indented(std::string& out, const nlohmann::ordered_json& value, std::size_t indent) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    append_any(out, value);
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += '\n';
    // E.g. a member of an object nested at indent 2 starts 4 spaces in, and that object's closing
    // brace sits 2 spaces in.
    out.append(indent + 2, ' ');
    if (object) {
      append_quoted(out, it.key());
      out += ": ";
    }
    append_indented(out, it.value(), indent + 2);
  }
  out += '\n';
  out.append(indent, ' ');
  out += object ? '}' : ']';
}

}  // namespace

void append_compact(std::string& out, const nlohmann::json& value) { append_any(out, value); }

void append_compact(std::string& out, const nlohmann::ordered_json& value) {
  append_any(out, value);
}

std::string write_compact(const nlohmann::json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string write_compact(const nlohmann::ordered_json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// Only `ordered_json` has an indented writer here, so the indented text keeps members in insertion
// order.
std::string write_indented(const nlohmann::ordered_json& value) {
  std::string out;
  append_indented(out, value, 0);
  return out;
}

std::string dump(const nlohmann::json& value, int indent) {
  // This path uses nlohmann's serializer instead of `format_float` and `append_quoted`: invalid
  // UTF-8 is replaced rather than thrown on, and non-ASCII is left as is.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ovra::domain::json
