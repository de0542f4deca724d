/*
 * Program entry: runs the composition root with this build's production deployment.
 */
#include "agent/deployment.hpp"
#include "agent/root.hpp"

int main(int argc, char** argv) {
  return ovra::agent::agent_main(argc, argv, ovra::agent::production_deployment());
}
