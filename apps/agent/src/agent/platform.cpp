/*
 * Builds this machine's Platform from shared real adapters: the system clock, the real time
 * source, the command runner, the process environment, logind's console session and the group
 * database.
 */
#include "agent/platform.hpp"

#include <utility>

#include "ovra/infrastructure/platform/system_clock.hpp"

namespace ovra::agent {

namespace {

// logind's session source with the runner it runs loginctl through, alive as long as it is.
struct LogindWithRunner {
  explicit LogindWithRunner(std::shared_ptr<infrastructure::CommandRunner> r)
      : runner(std::move(r)), session(*runner) {}
  // Declared before session: members initialize in declaration order, so runner is set before
  // session binds to *runner.
  std::shared_ptr<infrastructure::CommandRunner> runner;
  infrastructure::LogindConsoleSession session;
};

}  // namespace

Platform system_platform() {
  Platform platform;
  platform.clock = std::make_shared<infrastructure::SystemClock>();
  platform.time = std::make_shared<runtime::RealTimeSource>();
  platform.runner = std::make_shared<infrastructure::SystemCommandRunner>();
  platform.env = infrastructure::process_env();
  auto logind = std::make_shared<LogindWithRunner>(platform.runner);
  // Aliasing shared_ptr: it points at the session but owns the whole LogindWithRunner, so the
  // runner lives as long as console does.
  platform.console =
      std::shared_ptr<infrastructure::ConsoleSessionSource>(logind, &logind->session);
  platform.groups = std::make_shared<infrastructure::SystemGroupDatabase>();
  return platform;
}

}  // namespace ovra::agent
