#include "ovra/build_info.hpp"

// Alone in its file: a new version rebuilds this one file only.

namespace ovra::build {

const std::string_view kVersion = OVRA_VERSION;

}  // namespace ovra::build
