#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::infrastructure::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Removes leading and trailing Unicode white space (the White_Space property). `s` must be
// valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Code points in valid UTF-8 text.
std::size_t count_code_points(std::string_view s);

// Name in double quotes with \t \r \n \\ \" escaped and other control characters as \u{..}.
std::string quoted_name(std::string_view s);

}  // namespace ovra::infrastructure::text
