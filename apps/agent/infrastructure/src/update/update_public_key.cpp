#include "ovra/infrastructure/update/release_check.hpp"

// On its own so that a new key rebuilds one file; the real binary has no way to change it at run
// time. Read into the production deployment only.

namespace ovra::infrastructure {

std::optional<UpdatePublicKey> compiled_update_public_key() {
  return parse_public_key_hex(OVRA_UPDATE_PUBLIC_KEY);
}

}  // namespace ovra::infrastructure
