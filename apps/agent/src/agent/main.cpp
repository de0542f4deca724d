#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/composition.hpp"
#include "ovra/infrastructure/logging.hpp"
#include "ovra/presentation/cli/run_cli.hpp"
#include "ovra/presentation/commands/pair_commands.hpp"
#include "ovra/presentation/commands/update_apply.hpp"
#include "ovra/runtime/time_source.hpp"

int main(int argc, char** argv) {
  // One malloc arena for every thread, set before any starts. The threads allocate little and
  // seldom at the same time (each keeps a small cache of its own), while every extra arena keeps
  // the freed pages it cannot hand back between live blocks: with one per thread, private memory
  // rose by megabytes over the first rounds of jobs and stayed there.
  mallopt(M_ARENA_MAX, 1);
  // Programs that read our output line by line (the desktop program's setup) get every
  // complete line at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv, argv + argc);
  // The one clock and timer source of every command.
  const auto time = std::make_shared<ovra::runtime::RealTimeSource>();
  ovra::presentation::CommandHandlers handlers = ovra::agent::command_handlers(time);
  handlers.update_apply =
      ovra::presentation::update_apply_handler(ovra::presentation::default_update_apply_settings());
  ovra::presentation::CliEnvironment env = ovra::presentation::default_cli_environment();
  ovra::presentation::bind_pair_commands(
      handlers, ovra::presentation::default_pair_tools(*env.out, *env.in, time));
  const int status = ovra::presentation::cli_main(args, handlers, env);
  ovra::infrastructure::shutdown_logging();
  return status;
}
