#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/infrastructure/secret/token_vault.hpp"

// Linked into the test build of the agent in place of the real location: the vault key sits
// beside the test's default data folder (a temp folder), so a test never writes /etc/ovra.

namespace ovra::infrastructure {

std::filesystem::path default_vault_key_path() {
  return default_data_dir().parent_path() / "OvraVault" / "vault.key";
}

}  // namespace ovra::infrastructure
