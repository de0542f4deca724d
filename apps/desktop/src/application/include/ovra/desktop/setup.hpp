#pragma once

// Setup mode: the wizard's commands run `ovra-agent` hidden and read what it prints. The steps
// that need root run it through pkexec; links open with the desktop's handler, never as root.

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/desktop/process.hpp"

namespace ovra::desktop {

// True when one argument, the program's own path included, is exactly "--setup".
[[nodiscard]] bool is_setup_mode(const std::vector<std::string>& argv);
// True when one argument is exactly "--tray".
[[nodiscard]] bool is_tray_start(const std::vector<std::string>& argv);

// How root steps are run: as they are when we are root, else through pkexec, which needs the
// program by absolute path.
struct Elevation {
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  bool is_root = false;
  [[nodiscard]] Command wrap(Command command) const;
  // pkexec's own statuses: the operator dismissed the prompt (126) or failed it (127).
  [[nodiscard]] bool refused(int status) const noexcept;
};
[[nodiscard]] Elevation system_elevation();

// The result of one agent run, as the wizard reads it.
struct StepResult {
  bool ok = false;
  std::string output;                // standard output, invalid UTF-8 replaced
  std::optional<std::string> error;  // set when !ok
  nlohmann::json json;               // the last output line holding one JSON value, or null
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct SetupInfo {
  std::string hostname;
  std::string version;
  std::string agent;
  bool service_installed = false;
  bool paired = false;
  std::optional<std::string> server;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The parts of a plain https address. Anything a browser or a handler could read another way is
// refused: a user part, blanks, control characters, backslashes, or a host of other characters
// than letters, digits, dots and dashes.
struct HttpsAddress {
  std::string_view host;
  std::string_view port;  // empty when none
};
[[nodiscard]] std::optional<HttpsAddress> parse_https_address(std::string_view url);

// The error text of a failed run: the first line beginning "Error: " in `primary`, then in
// `secondary`, without those seven bytes; else the last line of `primary` trimmed; else "falhou".
[[nodiscard]] std::string error_from_output(std::string_view primary, std::string_view secondary);
// The last line of `out` that holds one whole JSON value (white space around it allowed); null.
[[nodiscard]] nlohmann::json last_json_line(std::string_view out);
// The API address a diagnosis report names in its "config" check; none when it names none.
[[nodiscard]] std::optional<std::string> server_from_report(const nlohmann::json& report);
// Whether the report's "token" check has status "ok".
[[nodiscard]] bool paired_from_report(const nlohmann::json& report);
// Whether `url` is an https link to the panel domain or one of its sub-domains.
[[nodiscard]] bool is_panel_link(std::string_view url, std::string_view panel_domain);

// What the setup commands reach outside the program; production values come from
// system_setup_env(), tests point them at stand-in programs.
struct SetupEnv {
  std::filesystem::path agent;  // ovra-agent beside our own executable
  Elevation elevation;
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  std::filesystem::path xdg_open = "/usr/bin/xdg-open";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::optional<std::filesystem::path> own_exe;
  std::function<std::optional<std::string>()> hostname;
  // Sends a "setup:pair" event to the window `setup`.
  std::function<void(nlohmann::json)> emit_pairing_event;
  // Ends the program with the given code.
  std::function<void(int)> quit;
};
[[nodiscard]] SetupEnv system_setup_env();

// The wizard's commands and the one pairing run they share. Blocking work runs on a pool of its
// own; the commands' callbacks are called from its threads.
class SetupCommands {
 public:
  explicit SetupCommands(SetupEnv env);
  ~SetupCommands();  // stops, then joins the pool
  SetupCommands(const SetupCommands&) = delete;
  SetupCommands& operator=(const SetupCommands&) = delete;

  // Runs the agent with `args` (elevated when `elevated`), `input` on its standard input.
  [[nodiscard]] StepResult run_agent(std::vector<std::string> args, bool elevated,
                                     std::optional<std::string> input = {}) const;

  [[nodiscard]] StepResult step(std::string_view step) const;
  [[nodiscard]] StepResult pair_with_token(std::string_view token, std::string_view name) const;
  [[nodiscard]] SetupInfo info() const;
  // Starts a pairing run (after killing one still running); the error text when it cannot start.
  [[nodiscard]] std::optional<std::string> start_pairing(std::string_view name);
  void cancel_pairing();
  // Opens a panel link; the rejection text when refused or failed.
  [[nodiscard]] std::optional<std::string> open_link(std::string_view url) const;
  // Starts the tray program as ourselves (not when root), then ends with code 0.
  void finish() const;
  // Removes the package through pkexec and ends with code 0; the rejection text otherwise.
  [[nodiscard]] std::optional<std::string> uninstall(bool purge) const;

  // Runs `work` on the pool.
  void post(std::function<void()> work);
  // The window is going: every run ends now (killed, or left to end by itself where it may not
  // be killed) without being waited for, and later runs do not start. Any thread.
  void stop();
  [[nodiscard]] const SetupEnv& env() const noexcept { return env_; }

 private:
  struct Run {
    std::uint64_t id;
    ChildProcess process;
    int stop_fd;  // written to when the run is dropped: its reader stops at once
  };
  void pump_pairing(std::uint64_t run, int out_fd, int err_fd, int stop_fd);
  // Takes a run out: kills it and waits for it, or, when it cannot be killed (it runs as root),
  // leaves it to end by itself; its reader stops either way. Called under the pairing lock.
  static void drop(Run run);
  [[nodiscard]] bool stopped() const;
  // An elevated run of an agent that is not there.
  [[nodiscard]] bool missing_elevated(const Command& command) const;

  SetupEnv env_;
  std::mutex pairing_mu_;  // the pairing slot
  std::optional<Run> pairing_;
  std::uint64_t next_run_ = 1;
  int stop_[2] = {-1, -1};  // readable once stopped
  std::once_flag stopped_;
  boost::asio::thread_pool pool_{4};
};

}  // namespace ovra::desktop
