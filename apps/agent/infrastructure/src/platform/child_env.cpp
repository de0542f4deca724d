/*
 * Builds a started program's environment from the agent's own through Environment::inherited,
 * passing OVRA_STATION_TOKEN as the one name to leave out.
 */
#include "platform/child_env.hpp"

namespace ovra::infrastructure::detail {

process::Environment child_environment(const std::vector<std::string>& set,
                                       const std::function<bool(std::string_view)>& keep) {
  return process::Environment::inherited(set, keep, {"OVRA_STATION_TOKEN"});
}

}  // namespace ovra::infrastructure::detail
