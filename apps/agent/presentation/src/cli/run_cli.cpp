/*
 * Runs the agent's command line. cli_main either handles a start by double-click (no arguments on
 * the sole console) or parses the arguments and dispatches the command. Most commands load the
 * configuration through the environment, apply any --log-level override, and set up logging for
 * their own lifetime. They then call a handler from CommandHandlers, run a local command, or hand
 * the run loop to a service host. A handler left empty yields the not_available text. Asynchronous
 * handlers run through block_on, each on a runtime of its own. cli_main turns the CommandResult
 * into exit status 0, or prints the error and returns 1.
 */
#include "ovra/presentation/cli/run_cli.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "block_on.hpp"
#include "ovra/build_info.hpp"
#include "ovra/domain/utf8.hpp"
#include "ovra/infrastructure/config/config_toml.hpp"
#include "ovra/infrastructure/logging.hpp"
#include "ovra/infrastructure/platform/access_control.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/presentation/commands/operators.hpp"
#include "ovra/presentation/commands/printer_commands.hpp"
#include "ovra/presentation/service/notify.hpp"
#include "ovra/presentation/service/service_host.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::presentation {

using infrastructure::ConfigError;
using infrastructure::LoadedConfig;
using infrastructure::LogGuard;
using LoadOutcome = std::expected<LoadedConfig, ConfigError>;

namespace {

constexpr std::string_view kCliTarget = "ovra_presentation::cli";

// The commands that install or prepare the machine, and the service, run on a locked-down
// default data folder.
bool protects_data_dir(const CliCommand& command) {
  // Only the service form of `run` counts; a foreground run leaves the folder as it is.
  if (const auto* run = std::get_if<RunCommand>(&command)) return run->service;
  return std::holds_alternative<InstallCommand>(command) ||
         std::holds_alternative<PairCommand>(command) ||
         std::holds_alternative<PrepareCommand>(command);
}

void protect_data_dir(CliEnvironment& env) {
  // Always the platform's default folder, not the data_dir from a configuration.
  const std::filesystem::path folder = env.default_data_dir();
  // A link to a folder counts as one: the lock-down refuses it, and the warning says so.
  std::error_code ec;
  // A missing folder, or one that cannot be checked, is skipped without a warning.
  if (!std::filesystem::is_directory(folder, ec)) return;
  // A failed lock-down only warns; the command goes on.
  if (auto hardened = env.harden_data_dir(folder); !hardened) {
    *env.err << fmt::format("aviso: não foi possível proteger {}: {}\n", folder.string(),
                            hardened.error().to_string())
             << std::flush;
  }
}

// The parent's command name, empty when /proc cannot tell.
std::string parent_command_name() {
  // If the file cannot be opened, getline reads nothing and the name stays empty.
  std::ifstream comm("/proc/" + std::to_string(::getppid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

LoadOutcome load_cli_config(const Cli& cli, CliEnvironment& env) {
  LoadOutcome loaded = env.config_load(cli.config);
  // The override is applied only to a configuration that loaded; the level text is passed on
  // unchecked.
  if (loaded && cli.log_level) loaded->config.log_level = *cli.log_level;
  return loaded;
}

// Keeps the log writer alive for the command; nothing when tests turned logging off.
class Logging {
 public:
  explicit Logging(bool enabled) : enabled_(enabled) {}
  void run(std::string_view level, const std::filesystem::path& logs, bool service) {
    // The guard lives in this object, so the writer stays set up until the command's Logging goes
    // out of scope.
    if (enabled_) guard_ = infrastructure::init_run_logging(level, logs, service);
  }
  void console(std::string_view level) {
    if (enabled_) guard_ = infrastructure::init_console_logging(level);
  }
  void update_apply(const std::filesystem::path& data_dir) {
    if (enabled_) guard_ = infrastructure::init_update_apply_logging(data_dir);
  }

 private:
  bool enabled_;
  LogGuard guard_;
};

CommandResult double_click(CliEnvironment& env) {
  auto exe = env.exe_path();
  if (!exe) return std::unexpected(exe.error().to_string());
  // The desktop program is looked for as "ovra" in the folder of this executable.
  const std::filesystem::path desktop = exe->parent_path() / "ovra";
  std::error_code ec;
  if (std::filesystem::is_regular_file(desktop, ec)) {
    // Started detached and not waited for; success here means only that it started.
    if (auto started = infrastructure::spawn_detached(desktop); !started) {
      return std::unexpected(fmt::format("{}: {}", desktop.string(), started.error().to_string()));
    }
    return {};
  }
  *env.out << "Este é o serviço de impressão do Ovra: ele roda sozinho em segundo plano.\n"
           << "Abra o Ovra pelo menu Iniciar, ou use `ovra-agent --help` num terminal.\n"
           << "\n"
           << "Pressione Enter para fechar.\n"
           << std::flush;
  std::string ignored;
  // Blocks until Enter is pressed, so the text stays visible in the window that opened it.
  std::getline(*env.in, ignored);
  return {};
}

std::string load_error(const ConfigError& error) {
  return infrastructure::config_error_message(error);
}

CommandResult run_command(const Cli& cli, const RunCommand& run, const CommandHandlers& handlers,
                          CliEnvironment& env) {
  LoadOutcome loaded = load_cli_config(cli, env);
  // A configuration error ends the command before logging is set up.
  if (!loaded) return std::unexpected(load_error(loaded.error()));
  Logging logging(env.set_up_logging);
  logging.run(loaded->config.log_level, infrastructure::logs_dir(loaded->config), run.service);
  log::info(kCliTarget, "iniciando",
            {{"version", env.version},
             {"config", loaded->source_path ? loaded->source_path->string() : "nenhum"},
             {"token", infrastructure::token_source_label(loaded->token_source)}});

  RunLoop loop;
  if (handlers.run_loop) {
    // The loaded configuration is captured by value; the host calls the loop with its own tokens.
    loop = [run_loop = handlers.run_loop, loaded = *loaded](runtime::CancelToken shutdown,
                                                            runtime::CancelToken hurry) {
      return run_loop(loaded, std::move(shutdown), std::move(hurry));
    };
  } else {
    // With no handler, the loop still runs through the host and fails at once with the
    // not_available text.
    loop = [](runtime::CancelToken, runtime::CancelToken) -> AsyncCommandResult {
      co_return std::unexpected(not_available("run"));
    };
  }
  // The foreground host gets no notify socket and no start hook.
  if (!run.service) return run_foreground(std::move(loop));
  ServiceHostHooks hooks{.notify_socket = env.notify_socket, .before_start = nullptr};
  if (handlers.finish_app_update) {
    // The data folder is worked out now from the loaded configuration; the hook runs later, after
    // READY=1.
    hooks.before_start = [finish = handlers.finish_app_update,
                          folder = infrastructure::data_dir(loaded->config)] { finish(folder); };
  }
  return run_as_service(std::move(loop), std::move(hooks));
}

CommandResult test_command(const Cli& cli, const TestCommand& test, CliEnvironment& env) {
  LoadOutcome loaded = load_cli_config(cli, env);
  if (!loaded) return std::unexpected(load_error(loaded.error()));
  Logging logging(env.set_up_logging);
  logging.console(loaded->config.log_level);
  // With neither flag the format stays nullopt; the parser rejects both together.
  std::optional<domain::JobFormat> format;
  if (test.zpl) format = domain::JobFormat::Zpl;
  if (test.pdf) format = domain::JobFormat::Pdf;
  // The lambda captures by reference; block_on returns only after the task has ended, so the
  // references are still valid while it runs.
  return detail::block_on([&] {
    return test_page_command(loaded->config, test.printer, format, env.test_page, *env.out);
  });
}

CommandResult printers_command(const Cli& cli, CliEnvironment& env) {
  LoadOutcome loaded = load_cli_config(cli, env);
  if (!loaded) return std::unexpected(load_error(loaded.error()));
  Logging logging(env.set_up_logging);
  logging.console(loaded->config.log_level);
  // Listing printers is synchronous and needs no runtime.
  print_printers_table(env.test_page.list_printers(loaded->config), *env.out);
  return {};
}

CommandResult doctor_command(const Cli& cli, const DoctorCommand& doctor,
                             const CommandHandlers& handlers, CliEnvironment& env) {
  // doctor goes on even when loading fails: the whole outcome, error included, is passed to the
  // handler.
  LoadOutcome loaded = load_cli_config(cli, env);
  // With --json, logging is not set up at all. Otherwise the level is warn unless --log-level was
  // given; the configuration's level is not used.
  Logging logging(env.set_up_logging && !doctor.json);
  logging.console(cli.log_level.value_or("warn"));
  if (!handlers.doctor) return std::unexpected(not_available("doctor"));
  return detail::block_on([&] { return handlers.doctor(std::move(loaded), doctor.json); });
}

CommandResult update_command(const Cli& cli, const CommandHandlers& handlers, CliEnvironment& env) {
  LoadOutcome loaded = load_cli_config(cli, env);
  if (!loaded) return std::unexpected(load_error(loaded.error()));
  Logging logging(env.set_up_logging);
  logging.console(loaded->config.log_level);
  if (!handlers.check_update) return std::unexpected(not_available("update"));
  return detail::block_on([&] { return handlers.check_update(loaded->config); });
}

CommandResult update_apply_command(const UpdateApplyCommand& apply, const CommandHandlers& handlers,
                                   CliEnvironment& env) {
  // No configuration is loaded; logging is set up under the data folder given on the command line.
  Logging logging(env.set_up_logging);
  logging.update_apply(apply.data_dir);
  ApplyArgs args{.staged = apply.staged,
                 .target = apply.target,
                 .data_dir = apply.data_dir,
                 .version = apply.version};
  // Logged before the handler check, so the attempt appears in the log even when the handler is
  // missing.
  log::info(kCliTarget, "aplicando atualização do agente", {{"version", apply.version}});
  if (!handlers.update_apply) return std::unexpected(not_available("update-apply"));
  return handlers.update_apply(std::move(args));
}

CommandResult pair_command(const Cli& cli, const PairCommand& pair, const CommandHandlers& handlers,
                           CliEnvironment& env) {
  const LoadOutcome loaded = load_cli_config(cli, env);
  // As with doctor, a failed load does not stop pairing; pair_inputs falls back to the default
  // configuration.
  Logging logging(env.set_up_logging && !pair.json);
  logging.console(cli.log_level.value_or("warn"));
  PairInputs inputs = pair_inputs(cli, pair, loaded, env.getenv, env.default_data_dir());
  // With --token, the token goes straight to save_token, synchronously, without the code exchange.
  if (pair.token) {
    if (!handlers.save_token) return std::unexpected(not_available("pair --token"));
    return handlers.save_token(std::move(inputs), *pair.token);
  }
  if (!handlers.pair) return std::unexpected(not_available("pair"));
  return detail::block_on([&] { return handlers.pair(std::move(inputs)); });
}

CommandResult prepare_command(const PrepareCommand& prepare, CliEnvironment& env) {
  // prepare and the service actions use no configuration; they work only through the environment's
  // tools.
  OperatorsTools tools{.runner = *env.runner, .groups = *env.groups, .console = *env.console};
  return operators_command(prepare.user, prepare.json, tools, *env.out);
}

CommandResult service(ServiceAction action, CliEnvironment& env) {
  return service_command(action, env.service, *env.runner, *env.out);
}

CommandResult dispatch(const Cli& cli, const CommandHandlers& handlers, CliEnvironment& env) {
  // The data folder is locked down before the command runs, so the command finds it already
  // protected.
  if (protects_data_dir(cli.command)) protect_data_dir(env);
  return std::visit(
      [&](const auto& command) -> CommandResult {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, RunCommand>) {
          return run_command(cli, command, handlers, env);
        } else if constexpr (std::is_same_v<T, InstallCommand>) {
          return service(ServiceAction::Install, env);
        } else if constexpr (std::is_same_v<T, UninstallCommand>) {
          return service(ServiceAction::Uninstall, env);
        } else if constexpr (std::is_same_v<T, StartCommand>) {
          return service(ServiceAction::Start, env);
        } else if constexpr (std::is_same_v<T, StopCommand>) {
          return service(ServiceAction::Stop, env);
        } else if constexpr (std::is_same_v<T, PrintersCommand>) {
          return printers_command(cli, env);
        } else if constexpr (std::is_same_v<T, TestCommand>) {
          return test_command(cli, command, env);
        } else if constexpr (std::is_same_v<T, DoctorCommand>) {
          return doctor_command(cli, command, handlers, env);
        } else if constexpr (std::is_same_v<T, UpdateCommand>) {
          return update_command(cli, handlers, env);
        } else if constexpr (std::is_same_v<T, UpdateApplyCommand>) {
          return update_apply_command(command, handlers, env);
        } else if constexpr (std::is_same_v<T, PairCommand>) {
          return pair_command(cli, command, handlers, env);
        } else {
          return prepare_command(command, env);
        }
      },
      cli.command);
}

}  // namespace

std::string not_available(std::string_view command) {
  return fmt::format("o comando `{}` ainda não está disponível nesta versão do ovra-agent",
                     command);
}

bool is_double_click_start(const StartFacts& facts) {
  // Only a start with at most one argument, stdin on a terminal, and the process leading its own
  // session can count as a double-click.
  if (facts.arg_count > 1 || !facts.stdin_is_terminal || facts.session_id != facts.process_id) {
    return false;
  }
  // sshd-session is the name newer OpenSSH gives the process that runs a session.
  const std::string_view parent = facts.parent;
  // A start under sudo, su or an SSH session was typed, not clicked.
  if (parent == "sudo" || parent == "su" || parent.starts_with("sshd")) return false;
  if (facts.getenv) {
    // If any of these variables is set, the start counts as typed; without a getenv these
    // variables are not checked.
    for (const char* typed : {"SUDO_COMMAND", "SSH_CONNECTION", "SSH_TTY"}) {
      if (facts.getenv(typed)) return false;
    }
  }
  return true;
}

PairInputs pair_inputs(const Cli& cli, const PairCommand& pair, const LoadOutcome& loaded,
                       const std::function<std::optional<std::string>(const char*)>& getenv,
                       const std::filesystem::path& default_data_dir) {
  // A failed load falls back to the default configuration, so the fields below always have values.
  const domain::Config config = loaded ? loaded->config : infrastructure::config_default();
  PairInputs inputs;
  // The API URL comes from --api-url first, then OVRA_API_URL, then the configuration. An
  // OVRA_API_URL that is not valid UTF-8 is passed over in favour of the configuration.
  if (pair.api_url) {
    inputs.api_url = *pair.api_url;
  } else if (auto from_env = getenv("OVRA_API_URL");
             from_env && domain::utf8::is_valid(*from_env)) {
    inputs.api_url = *from_env;  // even when empty
  } else {
    inputs.api_url = config.api_url;
  }
  inputs.station_name = pair.name.value_or(config.station_name);
  // The config path comes from --config first, then the path for the loaded file's source, then
  // config.toml in the default data folder.
  if (cli.config) {
    inputs.config_path = *cli.config;
  } else if (loaded) {
    inputs.config_path = infrastructure::config_path(loaded->source_path);
  } else {
    inputs.config_path = default_data_dir / "config.toml";
  }
  inputs.data_dir = infrastructure::data_dir(config);
  inputs.json = pair.json;
  inputs.stop_on_input_end = pair.stop_on_input_end;
  return inputs;
}

bool this_process_is_double_click_start(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  // arg_count is fixed at 0, so the terminal, session, parent and environment checks decide the
  // result.
  return is_double_click_start({.arg_count = 0,
                                .stdin_is_terminal = ::isatty(STDIN_FILENO) == 1,
                                .session_id = ::getsid(0),
                                .process_id = ::getpid(),
                                .parent = parent_command_name(),
                                .getenv = getenv});
}

int cli_main(const std::vector<std::string>& args, const CommandHandlers& handlers,
             CliEnvironment& env) {
  CommandResult result;
  // args.size() <= 1 means no argument after the program name. A run with no arguments that is not
  // on the sole console goes to parse_cli, which prints the help and returns 2.
  if (args.size() <= 1 && env.sole_console()) {
    result = double_click(env);
  } else {
    auto parsed = parse_cli(args, env.version);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
      *env.out << exit->out << std::flush;
      *env.err << exit->err << std::flush;
      // Help and version exit with 0 and parse errors with 2; neither reaches dispatch.
      return exit->status;
    }
    result = dispatch(std::get<Cli>(parsed), handlers, env);
  }
  if (result) return 0;
  *env.err << "Error: " << result.error() << "\n" << std::flush;
  return 1;
}

}  // namespace ovra::presentation
