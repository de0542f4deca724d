#pragma once

// What tells one installation of the agent from another build of it: plain values, chosen once
// by the program's entry and handed to the composition root. A test build of the agent is the
// same root given another Deployment by its own entry.

#include <filesystem>
#include <optional>
#include <string>

#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/infrastructure/update/release_check.hpp"

namespace ovra::agent {

struct Deployment {
  // The agent's version: registration, hello, update checks, health mark, `--version`.
  std::string version;
  // The roots that anchor HTTPS and wss connections.
  std::string trust_pem;
  // The publisher's key; without one every release is refused.
  std::optional<infrastructure::UpdatePublicKey> update_key;
  // The service manager's programs (systemd-run, systemctl) and whether it runs.
  infrastructure::UpdateTools tools;
  // The token vault's machine key.
  std::filesystem::path vault_key_path;
};

// This build's: its version, the compiled-in roots and publisher key, the service manager's
// programs and the vault key in /etc/ovra.
Deployment production_deployment();

}  // namespace ovra::agent
