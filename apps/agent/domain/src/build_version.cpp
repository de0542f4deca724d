#include "ovra/build_info.hpp"

// Alone in its file: a test build that plays a newer release links a version of its own instead.

namespace ovra::build {

const std::string_view kVersion = OVRA_VERSION;

}  // namespace ovra::build
