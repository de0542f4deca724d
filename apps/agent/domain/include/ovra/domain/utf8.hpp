#pragma once

// UTF-8 decoding and encoding for every layer. Ill-formed input is never an error here: each
// maximal subpart of an ill-formed sequence (the longest prefix of a well-formed sequence, or
// else one byte) stands for one U+FFFD, the substitution the Unicode standard recommends and
// WHATWG decoders use. "\xE1\x80" (a cut-off three-byte sequence) is one U+FFFD, "\xC0\x80"
// (an overlong form) is two.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::domain::utf8 {

inline constexpr char32_t replacement_character = U'\uFFFD';

struct Decoded {
  char32_t code_point;  // U+FFFD when not valid
  std::size_t length;   // bytes taken, at least 1
  bool valid;
};

// The character starting at `at` (< text.size()), or the maximal subpart of an ill-formed one.
[[nodiscard]] Decoded decode(std::string_view text, std::size_t at) noexcept;

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view text) noexcept;

// The code points of `text`, ill-formed parts as U+FFFD.
[[nodiscard]] std::vector<char32_t> decode_lossy(std::string_view text);

// `text` with ill-formed parts replaced by U+FFFD; valid text comes back unchanged.
[[nodiscard]] std::string to_lossy(std::string_view text);

// `text` without the Unicode white space (the White_Space property) at both ends; ill-formed
// bytes count as text.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// Appends the UTF-8 form of `code_point` (at most U+10FFFF).
void append(std::string& out, char32_t code_point);
[[nodiscard]] std::string encode(char32_t code_point);
[[nodiscard]] std::string encode(const std::vector<char32_t>& code_points);

}  // namespace ovra::domain::utf8
