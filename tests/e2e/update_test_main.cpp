// A test build of the agent that takes the publisher key and the service manager's programs from
// its environment, so that an end-to-end test signs releases with a key of its own and supervises
// the agent with fakes. Built twice: as this project's version, and with
// OVRA_TEST_AGENT_VERSION as a newer release of it. Never in a package.

#include <cstdlib>
#include <string>

#include "agent/deployment.hpp"
#include "agent/root.hpp"
#include "ovra/infrastructure/update/release_check.hpp"

namespace {

std::string from_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  ovra::agent::Deployment deployment = ovra::agent::production_deployment();
#ifdef OVRA_TEST_AGENT_VERSION
  deployment.version = OVRA_TEST_AGENT_VERSION;
#endif
  deployment.update_key =
      ovra::infrastructure::parse_public_key_hex(from_env("OVRA_TEST_UPDATE_KEY"));
  // Unset, a program is missing: a test build never touches the machine's own service manager.
  deployment.tools.systemd_run = from_env("OVRA_TEST_SYSTEMD_RUN");
  deployment.tools.systemctl = from_env("OVRA_TEST_SYSTEMCTL");
  deployment.tools.systemd_running = [] { return true; };
  return ovra::agent::agent_main(argc, argv, deployment);
}
