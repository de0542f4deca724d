// A test build of the agent takes the publisher key and the service manager's programs from its
// environment, so that an end-to-end test signs releases with a key of its own and supervises the
// agent with fakes. Linked ahead of the agent's own definitions; never in a package.

#include <cstdlib>
#include <string>

#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/infrastructure/update/release_check.hpp"

namespace ovra::infrastructure {

namespace {

std::string from_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::optional<UpdatePublicKey> compiled_update_public_key() {
  return parse_public_key_hex(from_env("OVRA_TEST_UPDATE_KEY"));
}

// Unset, a program is missing: a test build never touches the machine's own service manager.
UpdateTools compiled_update_tools() {
  UpdateTools tools;
  tools.systemd_run = from_env("OVRA_TEST_SYSTEMD_RUN");
  tools.systemctl = from_env("OVRA_TEST_SYSTEMCTL");
  tools.systemd_running = [] { return true; };
  return tools;
}

}  // namespace ovra::infrastructure
