#include "ovra/infrastructure/secret/token_vault.hpp"

// Alone in its file: a test build of the program links its own location in place of this one.

namespace ovra::infrastructure {

std::filesystem::path default_vault_key_path() { return "/etc/ovra/vault.key"; }

}  // namespace ovra::infrastructure
