#pragma once

// ovra-agent's command line from the argument list to the exit status: the double-click start,
// the parser, the data-folder protection, and per command its configuration, its logging and
// its handler.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ovra/domain/config.hpp"
#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/platform/console_session.hpp"
#include "ovra/infrastructure/platform/groups.hpp"
#include "ovra/infrastructure/platform/process.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/presentation/cli/cli.hpp"
#include "ovra/presentation/ipc/test_page.hpp"
#include "ovra/presentation/service/service_commands.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::presentation {

using CommandResult = std::expected<void, std::string>;
using AsyncCommandResult = boost::asio::awaitable<CommandResult>;

// What both pair commands are given.
struct PairInputs {
  std::string api_url;
  std::string station_name;
  std::filesystem::path config_path;
  std::filesystem::path data_dir;
  bool json = false;
  bool stop_on_input_end = false;
};

// What `update-apply` hands to the update machinery.
using ApplyArgs = infrastructure::ApplyArgs;

// The handlers that live above the command line; the composition root fills them. A command
// whose handler is empty ends with an error saying this build lacks it.
struct CommandHandlers {
  // Runs the agent on the loaded configuration, pass after pass, until `shutdown` is cancelled;
  // `hurry` cuts the stop's wait for a print still under way short.
  std::function<AsyncCommandResult(infrastructure::LoadedConfig, runtime::CancelToken shutdown,
                                   runtime::CancelToken hurry)>
      run_loop;
  // At service start, before the agent: the desktop program's pending update.
  std::function<void(const std::filesystem::path& data_dir)> finish_app_update;
  std::function<AsyncCommandResult(PairInputs)> pair;
  std::function<CommandResult(PairInputs, std::string token)> save_token;
  std::function<AsyncCommandResult(
      std::expected<infrastructure::LoadedConfig, infrastructure::ConfigError>, bool json)>
      doctor;
  std::function<AsyncCommandResult(domain::Config)> check_update;
  // Applies the staged program, records the outcome; a rollback is the error
  // "atualização revertida: …".
  std::function<CommandResult(ApplyArgs)> update_apply;
};

// Everything the command line reaches outside itself; tests replace parts of it.
struct CliEnvironment {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  // The double-click start: standard input is a terminal and the process leads its session.
  std::function<bool()> sole_console;
  std::function<std::expected<std::filesystem::path, domain::IoError>()> exe_path;
  std::function<std::filesystem::path()> default_data_dir;
  std::function<std::expected<void, domain::IoError>(const std::filesystem::path&)> harden_data_dir;
  std::function<std::expected<infrastructure::LoadedConfig, infrastructure::ConfigError>(
      const std::optional<std::filesystem::path>&)>
      config_load;
  std::function<std::optional<std::string>(const char*)> getenv;
  ServiceCommandSettings service;
  infrastructure::CommandRunner* runner = nullptr;
  infrastructure::GroupDatabase* groups = nullptr;
  infrastructure::ConsoleSessionSource* console = nullptr;
  TestPagePorts test_page;
  std::optional<std::string> notify_socket;
  // Off in tests that run several commands in one process.
  bool set_up_logging = true;
  // The program's version, for `--version` and the run's first log line.
  std::string version;
};

// How the process was started, as far as the double-click rule needs it.
struct StartFacts {
  std::size_t arg_count = 0;
  bool stdin_is_terminal = false;
  long session_id = 0;
  long process_id = 0;
  // Command name of the parent process (its /proc comm), empty when unknown.
  std::string parent;
  std::function<std::optional<std::string>(const char*)> getenv;
};

// True when the program was opened by a double-click: no argument at all and a terminal that
// belongs to this process alone (standard input is a terminal and the process leads its
// session, as a terminal window opened just for it does). `sudo` in a pseudo-terminal and
// `ssh -t` also make the command lead a fresh terminal's session, yet it was typed: neither a
// sudo or sshd parent nor their environment marks count as a double-click.
bool is_double_click_start(const StartFacts& facts);
// The same for this process: its standard input, session, parent and environment.
bool this_process_is_double_click_start(
    const std::function<std::optional<std::string>(const char*)>& getenv);

// The whole command line: returns the exit status (0 success, 1 "Error: …", 2 usage).
int cli_main(const std::vector<std::string>& args, const CommandHandlers& handlers,
             CliEnvironment& env);

// The pair inputs from the command line, the configuration and the environment.
PairInputs pair_inputs(
    const Cli& cli, const PairCommand& pair,
    const std::expected<infrastructure::LoadedConfig, infrastructure::ConfigError>& loaded,
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::filesystem::path& default_data_dir);

// The error of a command this build does not have.
std::string not_available(std::string_view command);

}  // namespace ovra::presentation
