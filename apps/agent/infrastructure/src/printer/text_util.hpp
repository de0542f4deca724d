#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::infrastructure::printer::text {

// Decodes UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::vector<char32_t> decode_lossy(std::string_view bytes);
std::string encode(const std::vector<char32_t>& code_points);
std::string encode(char32_t code_point);
std::string utf8_lossy(std::string_view bytes);

bool is_white_space(char32_t c);  // Unicode White_Space

// Removes Unicode white space at both ends of a valid UTF-8 text.
std::string trim(std::string_view text);

}  // namespace ovra::infrastructure::printer::text
