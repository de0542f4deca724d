#pragma once

// The printer adapters' names for the shared UTF-8 helpers: ill-formed input becomes U+FFFD,
// one per maximal ill-formed subpart.

#include <string>
#include <string_view>

#include "ovra/domain/utf8.hpp"

namespace ovra::infrastructure::printer::text {

using domain::utf8::decode_lossy;
using domain::utf8::encode;

inline std::string utf8_lossy(std::string_view bytes) { return domain::utf8::to_lossy(bytes); }

}  // namespace ovra::infrastructure::printer::text
