/*
 * Tests cli_main in-process with a CliEnvironment whose hooks are lambdas over fixture fields, so
 * nothing touches the real system. The fixture records each folder passed to the harden hook and
 * the path passed to config_load, and serves environment variables from a map. A test flips a flag
 * (harden_fails_, config_ok_), installs a handler in handlers_ or swaps a hook in env_, and then
 * calls run. run clears both output streams and puts the program name in front of the arguments,
 * so each assertion sees only that call's text. The free tests at the end check
 * is_double_click_start and pair_inputs directly, each with its own map-backed getenv.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "cli_test_support.hpp"
#include "gtest/gtest.h"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/config/config_toml.hpp"
#include "ovra/presentation/cli/run_cli.hpp"
#include "ovra/presentation/service/service_host.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::presentation {
namespace {

namespace asio = boost::asio;
using infrastructure::ConfigError;
using infrastructure::LoadedConfig;
using testing::TempDir;

// The fields after env_ hold what the hooks record or return; each test changes them before
// calling run.
class CliDispatch : public ::testing::Test {
 protected:
  // sole_console returns false, so only the double-click tests reach that path. exe_path puts the
  // binary in dir_/bin, where the launch test writes its script. default_data_dir is dir_/Ovra,
  // the folder the hardening tests watch.
  void SetUp() override {
    env_.out = &out_;
    env_.err = &err_;
    env_.in = &in_;
    env_.sole_console = [] { return false; };
    env_.exe_path = [this] { return dir_ / "bin" / "ovra-agent"; };
    env_.default_data_dir = [this] { return dir_ / "Ovra"; };
    // The folder is recorded before the failure check, so a failed attempt still counts as a call.
    env_.harden_data_dir =
        [this](const std::filesystem::path& folder) -> std::expected<void, domain::IoError> {
      hardened_.push_back(folder);
      if (harden_fails_) {
        return std::unexpected(
            domain::IoError::make(domain::IoErrorKind::PermissionDenied, "negado"));
      }
      return {};
    };
    // Records the path it was given. When config_ok_ is false it fails with MissingToken.
    // Otherwise source_path is always dir_/config.toml, whatever path was asked for, so logs show
    // that path even after --config /etc/ovra.toml.
    env_.config_load = [this](const std::optional<std::filesystem::path>& path)
        -> std::expected<LoadedConfig, ConfigError> {
      loaded_from_ = path;
      if (!config_ok_) return std::unexpected(ConfigError{ConfigError::MissingToken{}});
      LoadedConfig loaded;
      loaded.config = infrastructure::config_default();
      loaded.config.station_token = "ovstn_abc";
      loaded.config.data_dir = dir_ / "data";
      loaded.source_path = dir_ / "config.toml";
      return loaded;
    };
    // Names missing from vars_ read as unset (nullopt). An entry with an empty value is still set.
    env_.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    env_.service.is_root = [] { return false; };
    env_.version = "1.2.3-teste";
    env_.runner = &runner_;
    env_.groups = &groups_;
    env_.console = &console_;
    // The test-page printer listing always finds no printers.
    env_.test_page.list_printers = [](const domain::Config&) {
      return std::vector<domain::PrinterInfo>{};
    };
    env_.set_up_logging = false;
    // The bin folder must exist so the launch test can write its script beside the reported
    // binary.
    std::filesystem::create_directories(dir_ / "bin");
  }

  // Takes the arguments by value because it inserts "ovra-agent" at the front before calling
  // cli_main.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), "ovra-agent");
    return cli_main(args, handlers_, env_);
  }

  TempDir dir_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  CliEnvironment env_;
  CommandHandlers handlers_;
  testing::FakeRunner runner_;
  testing::FakeGroups groups_;
  testing::FakeConsole console_;
  // Every folder passed to the harden hook, in order; tests clear it between runs.
  std::vector<std::filesystem::path> hardened_;
  bool harden_fails_ = false;
  bool config_ok_ = true;
  // The last path handed to config_load; nullopt is kept as given.
  std::optional<std::filesystem::path> loaded_from_;
  std::map<std::string, std::string> vars_;
};

// The folder is created first, because a missing folder is never hardened. Each protecting command
// must harden exactly once, on the default data folder dir_/Ovra and not on the configuration's
// data_dir.
TEST_F(CliDispatch, TheDataFolderIsProtectedOnlyBeforeInstallPairPrepareAndTheService) {
  std::filesystem::create_directory(dir_ / "Ovra");
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"install"}, true},          {{"pair", "--json"}, true}, {{"prepare", "--user", "a"}, true},
      {{"run", "--service"}, true}, {{"run"}, false},           {{"uninstall"}, false},
      {{"start"}, false},           {{"stop"}, false},          {{"printers"}, false},
      {{"doctor"}, false},          {{"update"}, false},
  };
  for (const auto& [args, protects] : cases) {
    SCOPED_TRACE(args.front());
    hardened_.clear();
    run(args);
    EXPECT_EQ(hardened_.size(), protects ? 1u : 0u);
    if (protects) {
      EXPECT_EQ(hardened_.front(), dir_ / "Ovra");
    }
  }
}

// No folder, and then a plain file in its place: the hook is not called at all. A folder that
// cannot be hardened only warns, with the hook's message: prepare still exits 0 and still reports
// the group change.
TEST_F(CliDispatch, AMissingFolderIsLeftAloneAndAFailureIsOnlyAWarning) {
  run({"prepare", "--user", "ana"});
  EXPECT_TRUE(hardened_.empty());
  // A plain file in its place is not a folder either.
  testing::write_file(dir_ / "Ovra", "");
  run({"prepare", "--user", "ana"});
  EXPECT_TRUE(hardened_.empty());
  // The file is removed so create_directory can make a real folder under the same name.
  std::filesystem::remove(dir_ / "Ovra");

  std::filesystem::create_directory(dir_ / "Ovra");
  harden_fails_ = true;
  EXPECT_EQ(run({"prepare", "--user", "ana"}), 0);
  EXPECT_EQ(err_.str(),
            "aviso: não foi possível proteger " + (dir_ / "Ovra").string() + ": negado\n");
  EXPECT_EQ(out_.str(), "ana incluído no grupo \"ovra-operadores\".\n");
}

// handlers_ is default-constructed, so none of these commands has a handler. Each one exits 1 with
// not_available for its name and prints nothing to standard output. A pair with --token is
// reported under its own name.
TEST_F(CliDispatch, CommandsWithoutAHandlerInThisBuildEndWithError) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"doctor", "--json"}, "doctor"},
      {{"update", "--check"}, "update"},
      {{"update-apply", "--staged", "s", "--target", "t", "--data-dir", (dir_ / "d").string(),
        "--version", "0.4.0"},
       "update-apply"},
      {{"pair"}, "pair"},
      {{"pair", "--token", "-"}, "pair --token"},
      {{"run"}, "run"},
  };
  for (const auto& [args, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(err_.str(), "Error: " + not_available(name) + "\n");
    EXPECT_EQ(out_.str(), "");
  }
}

// With the configuration failing, run, printers, test and update each exit 1 with
// config_error_message's text. doctor instead receives the failed outcome. pair falls back to
// config_default's api_url and a config.toml inside the default data folder.
TEST_F(CliDispatch, ConfigurationErrorsStopOnlyTheCommandsThatNeedIt) {
  config_ok_ = false;
  const std::string error =
      "Error: " + infrastructure::config_error_message(ConfigError{ConfigError::MissingToken{}}) +
      "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run"}, {"printers"}, {"test", "Zebra"}, {"update"}}) {
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(err_.str(), error);
  }
  // doctor gets the failed outcome; pair goes on with the defaults.
  bool doctor_saw_error = false;
  // Records only whether the outcome failed; the bool argument is ignored.
  handlers_.doctor = [&](std::expected<LoadedConfig, ConfigError> outcome,
                         bool) -> asio::awaitable<CommandResult> {
    doctor_saw_error = !outcome.has_value();
    co_return CommandResult{};
  };
  std::optional<PairInputs> paired;
  handlers_.pair = [&](PairInputs inputs) -> asio::awaitable<CommandResult> {
    paired = inputs;
    co_return CommandResult{};
  };
  EXPECT_EQ(run({"doctor"}), 0);
  EXPECT_TRUE(doctor_saw_error);
  EXPECT_EQ(run({"pair"}), 0);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->api_url, infrastructure::config_default().api_url);
  EXPECT_EQ(paired->config_path, dir_ / "Ovra" / "config.toml");
}

// The loop must receive the configuration with --log-level already applied. config_load must get
// the --config path. The "iniciando" info log must name the version from env_ and the loaded
// source path.
TEST_F(CliDispatch, RunHandsTheLoadedConfigurationToTheLoopWithTheLogLevel) {
  std::optional<LoadedConfig> seen;
  handlers_.run_loop = [&](LoadedConfig loaded, runtime::CancelToken,
                           runtime::CancelToken) -> asio::awaitable<CommandResult> {
    seen = loaded;
    co_return CommandResult{};
  };
  log::testing::CaptureLogs logs;
  EXPECT_EQ(run({"run", "--log-level", "debug", "--config", "/etc/ovra.toml"}), 0);
  ASSERT_TRUE(seen);
  const auto* starting = logs.find(log::Level::info, "iniciando");
  ASSERT_NE(starting, nullptr);
  EXPECT_EQ(starting->target, "ovra_presentation::cli");
  EXPECT_EQ(starting->field("version"), "1.2.3-teste");
  EXPECT_EQ(starting->field("config"), (dir_ / "config.toml").string());
  EXPECT_EQ(starting->field("token"), "ausente");
  EXPECT_EQ(seen->config.log_level, "debug");
  EXPECT_EQ(loaded_from_, std::filesystem::path("/etc/ovra.toml"));

  // --service without a service manager exits 1 before the loop handler is reached.
  seen.reset();
  EXPECT_EQ(run({"run", "--service"}), 1);
  EXPECT_EQ(err_.str(), std::string("Error: ") + kNoServiceManager + "\n");
  EXPECT_FALSE(seen);
}

// Ovra exists, so a command that did run would harden it. An unknown option exits 2, and --help
// exits 0 with the option list, and neither hardens the folder or runs any external command.
TEST_F(CliDispatch, UsageErrorsAndHelpComeFromTheParserWithoutRunningAnything) {
  std::filesystem::create_directory(dir_ / "Ovra");
  EXPECT_EQ(run({"install", "--bogus"}), 2);
  EXPECT_TRUE(err_.str().starts_with("error: ")) << err_.str();
  EXPECT_EQ(run({"prepare", "--help"}), 0);
  EXPECT_NE(out_.str().find("--user"), std::string::npos);
  EXPECT_TRUE(hardened_.empty());
  EXPECT_TRUE(runner_.calls.empty());
}

// No "ovra" program sits in dir_/bin, so the explanation is printed. in_ holds one newline, so the
// wait for Enter returns at once and does not block the test.
TEST_F(CliDispatch, DoubleClickWithoutTheDesktopProgramExplainsAndWaitsForEnter) {
  env_.sole_console = [] { return true; };
  in_.str("\n");
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out_.str(),
            "Este é o serviço de impressão do Ovra: ele roda sozinho em segundo plano.\n"
            "Abra o Ovra pelo menu Iniciar, ou use `ovra-agent --help` num terminal.\n"
            "\n"
            "Pressione Enter para fechar.\n");
  EXPECT_EQ(err_.str(), "");
}

// The script writes its argument count to a FIFO; "started 0" means the desktop program was
// started with no arguments.
TEST_F(CliDispatch, DoubleClickStartsTheDesktopProgramBesideIt) {
  env_.sole_console = [] { return true; };
  const auto fifo = dir_ / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::write_file(dir_ / "bin" / "ovra",
                      "#!/bin/sh\necho started \"$#\" > " + fifo.string() + "\n", true);
  ASSERT_EQ(run({}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "");
  // Waits for the program's line, within a limit, so a program that never starts fails the test.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string line;
  // A 60-second limit, checked after each one-second poll, turns a program that never writes into
  // a failure instead of a hang.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 1000) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    // A read of zero with POLLHUP means the writer has closed, so no more text can come.
    if (n == 0 && (waiting.revents & POLLHUP) != 0) break;
  }
  ::close(fd);
  EXPECT_EQ(line, "started 0\n");
}

// True only with an argument count of 1, meaning no arguments, stdin on a terminal, and a session
// id equal to the process id, 50. Signs of sudo, ssh or su, or a shell parent, also give false.
// For example, "typed in a shell" has session 10, not 50, so it is false.
TEST(DoubleClickDecision, OnlyWithoutArgumentsOnATerminalOfItsOwnThatNobodyTypedInto) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::size_t args;
    bool tty;
    long sid;
    std::string parent;
    Env env;
    bool expected;
  };
  const Env desktop = {{"DISPLAY", ":0"}, {"HOME", "/home/ana"}};
  const Env sudo = {{"SUDO_COMMAND", "/usr/bin/ovra-agent"}, {"SUDO_USER", "ana"}};
  const Env ssh = {{"SSH_CONNECTION", "127.0.0.1 50000 127.0.0.1 22"}, {"SSH_TTY", "/dev/pts/3"}};
  const std::vector<Case> cases = {
      {"terminal window opened for it", 1, true, 50, "gnome-terminal-", desktop, true},
      {"xterm -e", 1, true, 50, "xterm", desktop, true},
      {"an argument", 2, true, 50, "gnome-terminal-", desktop, false},
      {"no terminal", 1, false, 50, "gnome-terminal-", desktop, false},
      {"typed in a shell", 1, true, 10, "bash", desktop, false},
      {"sudo in its own pty", 1, true, 50, "sudo", sudo, false},
      {"sudo, parent unknown", 1, true, 50, "", sudo, false},
      {"sudo with a stripped environment", 1, true, 50, "sudo", {}, false},
      {"ssh -t, shell exec'd the command", 1, true, 50, "sshd", ssh, false},
      {"ssh -t, newer sshd", 1, true, 50, "sshd-session", ssh, false},
      {"ssh -t, parent unknown", 1, true, 50, "", {{"SSH_TTY", "/dev/pts/3"}}, false},
      {"ssh, connection only", 1, true, 50, "", {{"SSH_CONNECTION", "x"}}, false},
      {"su in its own pty", 1, true, 50, "su", {}, false},
  };
  for (const Case& c : cases) {
    StartFacts facts{.arg_count = c.args,
                     .stdin_is_terminal = c.tty,
                     .session_id = c.sid,
                     .process_id = 50,
                     .parent = c.parent,
                     .getenv = [&env = c.env](const char* name) -> std::optional<std::string> {
                       auto it = env.find(name);
                       if (it == env.end()) return std::nullopt;
                       return it->second;
                     }};
    EXPECT_EQ(is_double_click_start(facts), c.expected) << c.name;
  }
}

// With no flags, every value comes from the loaded configuration: the config_path is source_path,
// and data_dir comes from the configuration rather than the "/var/lib/ovra" fallback.
TEST(PairInputs, ResolveFromFlagsEnvironmentAndConfiguration) {
  LoadedConfig loaded;
  loaded.config = infrastructure::config_default();
  loaded.config.api_url = "https://config.example";
  loaded.config.station_name = "Caixa 2";
  loaded.config.data_dir = "/srv/ovra";
  loaded.source_path = "/etc/ovra/config.toml";
  const std::expected<LoadedConfig, ConfigError> ok = loaded;
  const std::expected<LoadedConfig, ConfigError> failed =
      std::unexpected(ConfigError{ConfigError::MissingToken{}});
  std::map<std::string, std::string> vars;
  auto getenv = [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  Cli cli;
  PairCommand pair;
  PairInputs from_config = pair_inputs(cli, pair, ok, getenv, "/var/lib/ovra");
  EXPECT_EQ(from_config.api_url, "https://config.example");
  EXPECT_EQ(from_config.station_name, "Caixa 2");
  EXPECT_EQ(from_config.config_path, "/etc/ovra/config.toml");
  EXPECT_EQ(from_config.data_dir, "/srv/ovra");

  // An OVRA_API_URL that is set but empty still overrides the configuration and yields "".
  vars["OVRA_API_URL"] = "";
  EXPECT_EQ(pair_inputs(cli, pair, ok, getenv, "/var/lib/ovra").api_url, "");
  // A value that is no text at all counts as unset.
  vars["OVRA_API_URL"] = "http://\xFF";
  // With an invalid byte in it, the variable is treated as unset and the configuration's URL comes
  // back.
  EXPECT_EQ(pair_inputs(cli, pair, ok, getenv, "/var/lib/ovra").api_url, "https://config.example");

  // Flags are taken as given: an empty --name stays empty, and --config becomes the config_path
  // even though loading the configuration failed.
  pair.api_url = "http://127.0.0.1:8080";
  pair.name = "";
  pair.json = true;
  cli.config = "/tmp/other.toml";
  PairInputs flags = pair_inputs(cli, pair, failed, getenv, "/var/lib/ovra");
  EXPECT_EQ(flags.api_url, "http://127.0.0.1:8080");
  EXPECT_EQ(flags.station_name, "");
  EXPECT_EQ(flags.config_path, "/tmp/other.toml");
  EXPECT_TRUE(flags.json);
}

}  // namespace
}  // namespace ovra::presentation
