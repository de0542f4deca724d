// A test build of the agent whose vault key sits beside its default data folder (a temp folder
// of the test) instead of in /etc/ovra, so a test never writes there.

#include "agent/deployment.hpp"
#include "agent/root.hpp"
#include "ovra/infrastructure/platform/paths.hpp"

int main(int argc, char** argv) {
  ovra::agent::Deployment deployment = ovra::agent::production_deployment();
  deployment.vault_key_path =
      ovra::infrastructure::default_data_dir().parent_path() / "OvraVault" / "vault.key";
  return ovra::agent::agent_main(argc, argv, deployment);
}
