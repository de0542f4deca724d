/*
 * Fills the production Deployment from compiled-in build values: the version, the trust roots, the
 * publisher key and the update tools, plus the vault key's default path.
 */
#include "agent/deployment.hpp"

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/net/trust.hpp"
#include "ovra/infrastructure/secret/token_vault.hpp"

namespace ovra::agent {

Deployment production_deployment() {
  return Deployment{
      .version = std::string(build::kVersion),
      .trust_pem = std::string(infrastructure::compiled_trust_pem()),
      .update_key = infrastructure::compiled_update_public_key(),
      .tools = infrastructure::compiled_update_tools(),
      .vault_key_path = infrastructure::default_vault_key_path(),
  };
}

}  // namespace ovra::agent
