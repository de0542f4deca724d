#include "ovra/build_info.hpp"

// The test build that plays a newer release of the agent.

namespace ovra::build {

const std::string_view kVersion = OVRA_TEST_NEWER_VERSION;

}  // namespace ovra::build
