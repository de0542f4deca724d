#include "ovra/infrastructure/update/release_check.hpp"

// On its own so that a test build of the agent can link a key of its own in place of this one;
// the real binary has no way to change it at run time.

namespace ovra::infrastructure {

std::optional<UpdatePublicKey> compiled_update_public_key() {
  return parse_public_key_hex(OVRA_UPDATE_PUBLIC_KEY);
}

}  // namespace ovra::infrastructure
