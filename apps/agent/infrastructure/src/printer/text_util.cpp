/*
 * Converts between UTF-8 bytes and code points without ever failing. decode_lossy turns each
 * ill-formed piece into U+FFFD, encode writes code points back as bytes, and utf8_lossy and trim
 * are round trips through the two. trim cuts white space by code point, so a leading no-break
 * space or ideographic space is removed as well as ASCII blanks.
 */
#include "printer/text_util.hpp"

namespace ovra::infrastructure::printer::text {

std::vector<char32_t> decode_lossy(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    const std::uint8_t b = at(i);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // These are the bounds for the first continuation byte. The narrower bounds below reject
    // overlong forms (E0 needs A0..BF, F0 needs 90..BF), surrogates (ED needs 80..9F) and values
    // past U+10FFFF (F4 needs 80..8F).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0Fu;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07u;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const std::uint8_t lower = k == 0 ? lo : 0x80;
      const std::uint8_t upper = k == 0 ? hi : 0xBF;
      if (j >= n || at(j) < lower || at(j) > upper) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (at(j) & 0x3Fu);
    }
    out.push_back(ok ? cp : char32_t{0xFFFD});
    // j stops at the byte that broke the sequence without consuming it. So "E2 82 41" gives U+FFFD
    // and then "A": the bytes read so far make one replacement, and the breaking byte is decoded
    // again from the start.
    i = j;
  }
  return out;
}

std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string encode(const std::vector<char32_t>& code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) out += encode(c);
  return out;
}

std::string utf8_lossy(std::string_view bytes) { return encode(decode_lossy(bytes)); }

bool is_white_space(char32_t c) {
  // These are the code points treated as white space: ASCII tab through carriage return and space,
  // plus the Unicode separators and spaces such as U+0085, U+00A0 and U+3000.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim(std::string_view text) {
  auto cps = decode_lossy(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  return encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(b),
                                      cps.begin() + static_cast<std::ptrdiff_t>(e)));
}

}  // namespace ovra::infrastructure::printer::text
