// The texts of JSON errors: positions, descriptions of values, quoted texts, numbers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "json/scan.hpp"
#include "ovra/domain/json_read.hpp"

namespace ovra::domain::json {

using detail::number_text;
using detail::skip_ws_from;

JsonError to_json_error(const Error& error, const Ctx& ctx) {
  if (!error.offset || !ctx.text()) return JsonError{error.message};
  // An offset past the end is clamped to the source length.
  const std::size_t offset = std::min(*error.offset, ctx.source.size());
  const std::string_view before = ctx.source.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  return JsonError{error.message + " at line " + std::to_string(line) + " column " +
                   std::to_string(offset - line_start)};
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xC2 && k + 1 < text.size() &&
               static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}",
                    static_cast<unsigned>(static_cast<unsigned char>(text[k + 1])));
      out += buf;
      // Both bytes of the C1 pair are consumed, so the second is not copied again.
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Text of at most kQuotedLimit bytes is returned whole. Longer text is cut at the limit, the cut
// steps back over UTF-8 continuation bytes so no character is split, and an ellipsis is appended.
std::string clipped(std::string_view text) {
  if (text.size() <= kQuotedLimit) return std::string(text);
  std::size_t end = kQuotedLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

// Renders a double from its shortest round-trip digits. to_chars in scientific form gives the
// digits and the exponent, and kk, the position of the decimal point, picks the layout. Example:
// 1234.5 gives digits 12345, exponent 3, k -1, kk 4, so "1234.5". 100.0 gives digits 1, k 2, kk 3,
// so "100.0". 0.001 gives kk -2, so "0.001". 1e20 gives kk 21 with one digit, so "1e20".
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "0.0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Describes a value as it appears in type errors, for example integer `5` or a quoted string.
// Strings are clipped before quoting.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
    case Kind::Signed:
      return "integer `" + number_text(v) + "`";
    case Kind::Float:
      return "floating point `" + format_float(v.float_value) + "`";
    case Kind::NumberOutOfRange:
      return "number out of range";
    case Kind::String:
      return "string " + debug_quoted(clipped(v.text));
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
    case Kind::Broken:
      return "value";
  }
  return "null";
}

// Example: a and b give `a` or `b`. a, b and c give one of `a`, `b`, `c`. No names at all give
// nothing.
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k != 0) out += ", ";
    out += quoted(names[k]);
  }
  return out;
}

Error make_error(const Ctx& ctx, std::string message, std::size_t offset) {
  // The offset is kept only when the context reads from text; otherwise there is no source for it
  // to point into.
  return Error{std::move(message), ctx.text() ? std::optional<std::size_t>(offset) : std::nullopt};
}

Error syntax_error(const Ctx& ctx) {
  if (ctx.syntax) return *ctx.syntax;
  return Error{"EOF while parsing a value", std::nullopt};  // never without a break
}

Error invalid_type(const Value& v, const Ctx& ctx, std::string_view expected) {
  // A scalar is read in full before its type is judged, so a break inside it comes first.
  if (v.kind == Kind::Broken) return syntax_error(ctx);
  if (v.kind == Kind::NumberOutOfRange) return make_error(ctx, "number out of range", v.end);
  // A container is not consumed before the error, so its place is where it begins.
  const bool container = v.kind == Kind::Array || v.kind == Kind::Object;
  // Example: an array where a string was expected reports the array's first byte, while a number
  // reports the byte just after it.
  return make_error(ctx, "invalid type: " + describe(v) + ", expected " + std::string(expected),
                    container ? v.begin : v.end);
}

Error unknown_variant(const Ctx& ctx, std::string_view name,
                      std::span<const std::string_view> names, std::size_t offset) {
  return make_error(ctx, "unknown variant `" + clipped(name) + "`, expected " + one_of(names),
                    offset);
}

// Gives a position to an error that has none, for example one raised below a nested value.
// Starting at the value's end, it skips blanks and then steps past the closing bracket if that
// comes next. Inside an array it steps past a comma and the blanks after it instead. An error that
// already has an offset comes back unchanged.
Error fix_position(Error error, const Ctx& ctx, std::size_t value_end, char close) {
  if (!ctx.text() || error.offset) return error;
  std::size_t o = skip_ws_from(ctx.source, value_end);
  if (o < ctx.source.size()) {
    if (ctx.source[o] == close) {
      ++o;
    } else if (close == ']' && ctx.source[o] == ',') {
      o = skip_ws_from(ctx.source, o + 1);
    }
  }
  error.offset = o;
  return error;
}

}  // namespace ovra::domain::json
