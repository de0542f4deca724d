#pragma once

// The parsed command line of ovra-agent and its parser.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovra::presentation {

struct RunCommand {
  bool service = false;
};
struct InstallCommand {};
struct UninstallCommand {};
struct StartCommand {};
struct StopCommand {};
struct PrintersCommand {};
struct TestCommand {
  std::string printer;
  bool zpl = false;
  bool pdf = false;
};
struct DoctorCommand {
  bool json = false;
};
struct UpdateCommand {
  bool check = false;
};
struct UpdateApplyCommand {
  std::filesystem::path staged;
  std::filesystem::path target;
  std::filesystem::path data_dir;
  std::string version;
};
struct PairCommand {
  std::optional<std::string> api_url;
  std::optional<std::string> name;
  std::optional<std::string> token;
  bool json = false;
  bool stop_on_input_end = false;  // `--stop-on-eof`
};
struct PrepareCommand {
  std::optional<std::string> user;
  bool json = false;
};

// In the order the help lists the subcommands.
using CliCommand = std::variant<RunCommand, InstallCommand, UninstallCommand, StartCommand,
                                StopCommand, PrintersCommand, TestCommand, DoctorCommand,
                                UpdateCommand, UpdateApplyCommand, PairCommand, PrepareCommand>;

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> log_level;
  CliCommand command;
};

// What the parser ends with instead of a command: help, version or a usage error, with the
// texts for each stream and the exit status (0 for help and version, 2 for errors).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the argument list, program path first; `version` is the program's.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args,
                                       std::string_view version);

// The help text of the top level, as `--help` prints it.
std::string cli_help();

}  // namespace ovra::presentation
