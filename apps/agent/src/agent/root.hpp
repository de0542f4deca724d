#pragma once

// The composition root: from the deployment and the platform it builds every adapter of the
// program and hands the command line, the run loop and the control socket what each uses. Nothing
// below it makes an adapter of its own.

#include <iosfwd>
#include <memory>

#include "agent/composition.hpp"
#include "agent/deployment.hpp"
#include "agent/platform.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/presentation/cli/run_cli.hpp"
#include "ovra/presentation/ipc/dispatcher.hpp"
#include "ovra/presentation/run/run_loop.hpp"

namespace ovra::agent {

// Where the configuration is looked for, the vault key that unlocks its token and the
// environment that overrides it.
infrastructure::ConfigLoadContext config_load_context(const Deployment& deployment,
                                                      const Platform& platform);

// The agent's HTTP client settings with this whole-request limit.
infrastructure::HttpSettings http_settings(const Deployment& deployment, const Platform& platform,
                                           std::chrono::milliseconds request_timeout);

// The agent's passes: the deployment's version, roots and update machinery, the platform's
// clock, the process's spooler attempts, the agent's time limits.
CompositionSettings composition_settings(
    const Deployment& deployment, const Platform& platform,
    std::shared_ptr<infrastructure::printer::SpoolerAttempts> spooler_attempts);

// The run loop's configuration reload and log level (no control socket).
presentation::RunLoopHooks run_loop_hooks(const Deployment& deployment, const Platform& platform);

// The control socket's peers: members of the operators' group (and root).
presentation::ipc::Authorizer operators_authorizer();

// What the control socket's methods reach: CUPS through the process's spooler attempts, the
// diagnosis, the network scan with `markers`.
presentation::ipc::MethodPorts method_ports(
    const Deployment& deployment, const Platform& platform,
    std::shared_ptr<infrastructure::printer::SpoolerAttempts> spooler_attempts,
    presentation::ipc::ScanMarkers& markers);

// Every command's handler, over these streams.
presentation::CommandHandlers command_handlers(
    const Deployment& deployment, const Platform& platform,
    std::shared_ptr<infrastructure::printer::SpoolerAttempts> spooler_attempts, std::ostream& out,
    std::istream& in);

// The command line's view of the machine: standard streams, the program file, the default data
// folder, the configuration, the service manager, the operators' group, the test page.
presentation::CliEnvironment cli_environment(
    const Deployment& deployment, const Platform& platform,
    std::shared_ptr<infrastructure::printer::SpoolerAttempts> spooler_attempts);

// The whole program for `deployment`: every entry of ovra-agent, the test builds' too, is this.
int agent_main(int argc, char** argv, const Deployment& deployment);

}  // namespace ovra::agent
