// A test build of the agent that also trusts the CA made in the build folder for the runs over
// TLS. Never in a package.

#include <string>

#include "agent/deployment.hpp"
#include "agent/root.hpp"
#include "e2e_test_ca.hpp"

int main(int argc, char** argv) {
  ovra::agent::Deployment deployment = ovra::agent::production_deployment();
  deployment.trust_pem += "\n";
  deployment.trust_pem += ovra::e2e::test_ca_pem();
  return ovra::agent::agent_main(argc, argv, deployment);
}
