/*
 * Text helpers built on the domain UTF-8 functions. Validation and trimming pass straight through
 * to them. Code points are counted by looking at bytes alone. quoted_name decodes one code point
 * at a time and escapes it for display.
 */
#include "text/unicode.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "ovra/domain/utf8.hpp"

namespace ovra::infrastructure::text {
namespace {

// Decodes one code point at `i`; returns its length or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const domain::utf8::Decoded d = domain::utf8::decode(s, i);
  if (!d.valid) return 0;
  cp = d.code_point;
  return d.length;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return domain::utf8::is_valid(s); }

std::string_view trim_unicode(std::string_view s) { return domain::utf8::trim_white_space(s); }

std::size_t count_code_points(std::string_view s) {
  std::size_t count = 0;
  for (const char c : s) {
    // Every byte that is not a continuation byte (10xxxxxx) is counted. For example, "é" is C3 A9
    // and only C3 counts, which gives 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string quoted_name(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      // A byte that does not decode is copied unchanged and the scan moves on by one byte, so
      // malformed input still yields output.
      out += s[i++];
      continue;
    }
    switch (cp) {
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace ovra::infrastructure::text
