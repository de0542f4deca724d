#include "ovra/infrastructure/secret/token_vault.hpp"

// The production deployment's; a test build's deployment names another.

namespace ovra::infrastructure {

std::filesystem::path default_vault_key_path() { return "/etc/ovra/vault.key"; }

}  // namespace ovra::infrastructure
