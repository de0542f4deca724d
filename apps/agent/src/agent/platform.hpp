#pragma once

// The machine as the agent reaches it: the wall clock, the time source of its waits, programs it
// runs, the environment, the console session and the group database. Made once by the program's
// entry.

#include <memory>

#include "ovra/application/ports/clock.hpp"
#include "ovra/infrastructure/platform/console_session.hpp"
#include "ovra/infrastructure/platform/env.hpp"
#include "ovra/infrastructure/platform/groups.hpp"
#include "ovra/infrastructure/platform/process.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::agent {

struct Platform {
  std::shared_ptr<application::Clock> clock;
  // The one clock and timer source of every command.
  std::shared_ptr<runtime::TimeSource> time;
  std::shared_ptr<infrastructure::CommandRunner> runner;
  // The process environment.
  infrastructure::EnvLookup env;
  std::shared_ptr<infrastructure::ConsoleSessionSource> console;
  std::shared_ptr<infrastructure::GroupDatabase> groups;
};

// This machine's: CLOCK_REALTIME, Asio's timers, programs started for real, getenv, logind, the
// group database.
Platform system_platform();

}  // namespace ovra::agent
