/*
 * Decodes UTF-8 one code point at a time under the standard's rules: no overlong forms, no
 * surrogates and nothing above U+10FFFF. Validation, lossy decoding, lossy re-encoding and
 * white-space trimming are all built on that single step, and each one advances by the length
 * `decode` reports. An invalid sequence yields the replacement character with a length of at least
 * one byte, so every loop makes progress. `append` and the two `encode` overloads go the other
 * way.
 */
#include "ovra/domain/utf8.hpp"

#include <cstdint>

namespace ovra::domain::utf8 {

// Requires at < text.size(), because the first byte is read unchecked. If a continuation byte is
// bad or missing, the result covers only the bytes that fitted. For example, "\xE2\x82" at the end
// of the text needs two continuations, accepts 0x82, then runs out and returns length 2.
Decoded decode(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Covers lone continuation bytes and lead bytes that could only begin overlong or out-of-range
    // forms; one byte is consumed.
    return {replacement_character, 1, false};
  }
  std::size_t j = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    const std::uint8_t lower = k == 0 ? lo : 0x80;
    const std::uint8_t upper = k == 0 ? hi : 0xBF;
    if (j >= text.size() || byte(j) < lower || byte(j) > upper) {
      return {replacement_character, j - at, false};  // the bytes that fitted so far
    }
    // Each continuation adds six bits. For "é" = C3 A9, cp starts as 0x03 and becomes (0x03 << 6)
    // | 0x29 = 0xE9.
    cp = (cp << 6) | (byte(j) & 0x3Fu);
  }
  return {cp, need + 1, true};
}

bool is_valid(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::vector<char32_t> decode_lossy(std::string_view text) {
  std::vector<char32_t> out;
  // This is an upper bound, since each step consumes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

// Valid sequences are copied byte for byte, and each rejected run becomes one three-byte U+FFFD,
// so the output can outgrow the reserve.
std::string to_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      append(out, replacement_character);
    }
    i += d.length;
  }
  return out;
}

// Picks the byte count from the value's magnitude. For example, 0xE9 falls below 0x800 and becomes
// C3 A9.
void append(std::string& out, char32_t c) {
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
}

std::string encode(char32_t code_point) {
  std::string out;
  append(out, code_point);
  return out;
}

std::string encode(const std::vector<char32_t>& code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append(out, c);
  return out;
}

namespace {

// Matches the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    // Bytes that do not decode count as non-white space, so they are never trimmed.
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = begin;  // end of the last code point that is not white space
  // Scans forward rather than from the end, because decode only reads forward. If nothing remains,
  // end stays at begin and the result is empty.
  for (std::size_t i = begin; i < text.size();) {
    const Decoded d = decode(text, i);
    if (!d.valid || !is_white_space(d.code_point)) end = i + d.length;
    i += d.length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ovra::domain::utf8
