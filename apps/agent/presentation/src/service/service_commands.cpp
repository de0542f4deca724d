/*
 * Installs, removes, starts and stops the agent's systemd unit by running systemctl through a
 * CommandRunner. service_command checks for root and dispatches to one of four actions, which
 * share a Systemctl wrapper. That wrapper turns failed runs into error text and reads LoadState
 * and ActiveState through `systemctl show`. Install renders the unit from the executable path,
 * writes it, reloads systemd, enables the unit, stops any running instance and starts it again.
 * Each action returns its first error as a string and writes a one-line summary to `out` on
 * success.
 */
#include "ovra/presentation/service/service_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <map>

#include "ovra/domain/os_error.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"

namespace ovra::presentation {

using domain::IoError;
using infrastructure::CommandRunner;
using infrastructure::ProgramRun;
using Result = std::expected<void, std::string>;

namespace {

// The program word of ExecStart: quoted when it holds a space or a `;`. systemd expands specifiers
// (`%`) in it but never environment variables (`$` stays as is), and refuses an executable name
// with quotes, backslashes or control characters, so such paths are turned down here rather than
// written into a unit that points nowhere.
std::expected<std::string, std::string> exec_word(const std::string& path) {
  std::string word;
  bool quote = false;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, DEL, backslash and both quote characters are refused outright instead of
    // being escaped.
    if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '"' || c == '\'') {
      return std::unexpected(
          "o caminho do programa tem caracteres que o systemd não aceita (aspas, barra invertida "
          "ou caracteres de controle): " +
          path);
    }
    // A literal '%' is doubled so that specifier expansion yields it back; "/opt/a%b" becomes
    // "/opt/a%%b".
    if (c == '%') {
      word += "%%";
      continue;
    }
    // Quoting is decided over the whole path, so "/opt/my app/ovra" is written as "\"/opt/my
    // app/ovra\"".
    if (c == ' ' || c == ';') quote = true;
    word += c;
  }
  if (quote) return "\"" + word + "\"";
  return word;
}

// Holds references to the settings and the runner, so it must not outlive either; all systemctl
// calls go through run.
class Systemctl {
 public:
  Systemctl(const ServiceCommandSettings& settings, CommandRunner& runner)
      : settings_(settings), runner_(runner) {}

  // Runs systemctl; a start failure or a non-zero exit is the error.
  std::expected<ProgramRun, std::string> run(std::vector<std::string> args) {
    auto ran = runner_.run(settings_.systemctl, args);
    if (!ran) return std::unexpected(fmt::format("systemctl: {}", ran.error().to_string()));
    if (!ran->success()) {
      std::string detail = infrastructure::trimmed_output(ran->err);
      if (detail.empty()) detail = ran->status_text();
      // args.front() names the subcommand in the message; trimmed stderr is preferred, with the
      // exit status as a fallback.
      return std::unexpected(fmt::format("systemctl {}: {}", args.front(), detail));
    }
    return std::move(*ran);
  }

  // LoadState and ActiveState of the unit.
  std::expected<std::map<std::string, std::string>, std::string> show() {
    // The output is parsed as Key=Value lines.
    auto ran = run({"show", "-p", "LoadState,ActiveState", kServiceUnit});
    if (!ran) return std::unexpected(ran.error());
    std::map<std::string, std::string> properties;
    std::string_view text = ran->out;
    // Lines are split on '\n' and lines without '=' are skipped; a final line without a newline is
    // still read, so "LoadState=loaded\nActiveState=active" gives two entries.
    while (!text.empty()) {
      const auto end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      if (const auto eq = line.find('='); eq != std::string_view::npos) {
        properties[std::string(line.substr(0, eq))] =
            infrastructure::trimmed_output(line.substr(eq + 1));
      }
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    return properties;
  }

  std::expected<bool, std::string> installed() {
    auto properties = show();
    if (!properties) return std::unexpected(properties.error());
    // operator[] yields an empty string for a missing property, which counts as not installed.
    const std::string& load = (*properties)["LoadState"];
    return !load.empty() && load != "not-found";
  }

  // "inactive" and "failed" are the stopped states; anything else still runs or is on its way.
  std::expected<bool, std::string> stopped() {
    auto properties = show();
    if (!properties) return std::unexpected(properties.error());
    const std::string& active = (*properties)["ActiveState"];
    return active == "inactive" || active == "failed";
  }

  // Returns at once if the unit is already stopped; otherwise it requests a non-blocking stop and
  // checks up to stop_polls times, sleeping between checks only when a sleep function is set.
  Result stop_and_wait() {
    auto now_stopped = stopped();
    if (!now_stopped) return std::unexpected(now_stopped.error());
    if (*now_stopped) return {};
    if (auto sent = run({"stop", "--no-block", kServiceUnit}); !sent) {
      return std::unexpected(sent.error());
    }
    for (int round = 0; round < settings_.stop_polls; ++round) {
      auto is_stopped = stopped();
      if (!is_stopped) return std::unexpected(is_stopped.error());
      if (*is_stopped) return {};
      if (settings_.sleep) settings_.sleep(settings_.stop_poll_interval);
    }
    // Truncated to whole seconds: 20 polls of 500 ms report 10 s, and 3 polls of 500 ms report 1
    // s.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
        settings_.stop_poll_interval * settings_.stop_polls);
    return std::unexpected(
        fmt::format("o serviço {} não parou em {} s", kServiceName, waited.count()));
  }

 private:
  const ServiceCommandSettings& settings_;
  CommandRunner& runner_;
};

std::string not_installed() { return fmt::format("o serviço {} não está instalado", kServiceName); }

Result write_unit(const std::filesystem::path& unit_path, const std::string& text) {
  if (auto written = infrastructure::write_private_atomic(unit_path, text); !written) {
    return std::unexpected(fmt::format("{}: {}", unit_path.string(), written.error().to_string()));
  }
  // A unit file is configuration that every user may read.
  std::error_code ec;
  // Sets the mode to exactly rw-r--r--, whatever mode the atomic write left.
  std::filesystem::permissions(unit_path, std::filesystem::perms(0644), ec);
  if (ec)
    return std::unexpected(fmt::format("{}: {}", unit_path.string(), domain::error_code_text(ec)));
  return {};
}

Result install(const ServiceCommandSettings& settings, Systemctl& systemctl, std::ostream& out) {
  auto exe = settings.exe_path();
  if (!exe) return std::unexpected(exe.error().to_string());
  auto text = service_unit_text(*exe);
  if (!text) return std::unexpected(text.error());
  // Read before the unit is written, so the final message reflects whether a unit existed before
  // this install.
  auto existed = systemctl.installed();
  if (!existed) return std::unexpected(existed.error());
  if (auto written = write_unit(settings.unit_dir / kServiceUnit, *text); !written) return written;
  // The unit must be written before daemon-reload so systemd loads the new text, and reloaded
  // before enable; each vector is a copy so it can be moved into run.
  for (std::vector<std::string> args : {std::vector<std::string>{"daemon-reload"},
                                        std::vector<std::string>{"enable", kServiceUnit}}) {
    if (auto ran = systemctl.run(std::move(args)); !ran) return std::unexpected(ran.error());
  }
  // A running agent stops here, so the start below brings it up with the new unit.
  if (auto stopped = systemctl.stop_and_wait(); !stopped) return stopped;
  if (auto started = systemctl.run({"start", "--no-block", kServiceUnit}); !started) {
    return std::unexpected(started.error());
  }
  out << fmt::format("Serviço {} {}.\n", kServiceName,
                     *existed ? "atualizado e reiniciado" : "instalado e iniciado");
  return {};
}

Result uninstall(const ServiceCommandSettings& settings, Systemctl& systemctl, std::ostream& out) {
  auto installed = systemctl.installed();
  if (!installed) return std::unexpected(installed.error());
  // Both checks must pass before removal: systemd must know the unit, and the file must exist
  // under unit_dir.
  if (!*installed) return std::unexpected(not_installed());
  // A unit systemd knows from elsewhere is not the one `install` wrote: it is left alone.
  const auto unit_path = settings.unit_dir / kServiceUnit;
  std::error_code ec;
  // symlink_status is used so a dangling symlink still counts as present and gets removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(unit_path, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(
          fmt::format("{}: {}", unit_path.string(), domain::error_code_text(ec)));
    }
    return std::unexpected(not_installed());
  }
  // Removed whether or not it stopped.
  (void)systemctl.stop_and_wait();
  if (auto ran = systemctl.run({"disable", kServiceUnit}); !ran)
    return std::unexpected(ran.error());
  // If remove reports false with no error, the file is gone, and that is reported as not
  // installed.
  if (!std::filesystem::remove(unit_path, ec)) {
    if (ec)
      return std::unexpected(
          fmt::format("{}: {}", unit_path.string(), domain::error_code_text(ec)));
    return std::unexpected(not_installed());
  }
  // Reloads after the file is removed so systemd drops the unit.
  if (auto ran = systemctl.run({"daemon-reload"}); !ran) return std::unexpected(ran.error());
  out << fmt::format("Serviço {} removido.\n", kServiceName);
  return {};
}

// Refuses to start unless the unit is installed and in a stopped state; --no-block returns without
// waiting for the service to report ready.
Result start(Systemctl& systemctl, std::ostream& out) {
  auto installed = systemctl.installed();
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return std::unexpected(not_installed());
  auto stopped = systemctl.stopped();
  if (!stopped) return std::unexpected(stopped.error());
  if (!*stopped) {
    return std::unexpected(fmt::format("o serviço {} já está em execução", kServiceName));
  }
  if (auto ran = systemctl.run({"start", "--no-block", kServiceUnit}); !ran) {
    return std::unexpected(ran.error());
  }
  out << fmt::format("Serviço {} iniciado.\n", kServiceName);
  return {};
}

Result stop(Systemctl& systemctl, std::ostream& out) {
  auto installed = systemctl.installed();
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return std::unexpected(not_installed());
  // A stop that does not finish within the polls is returned as an error, and no summary is
  // printed.
  if (auto stopped = systemctl.stop_and_wait(); !stopped) return stopped;
  out << fmt::format("Serviço {} parado.\n", kServiceName);
  return {};
}

}  // namespace

// Type=notify expects the agent to send its readiness notification; ExecStart carries the checked
// program word followed by `run --service`.
std::expected<std::string, std::string> service_unit_text(const std::filesystem::path& exe) {
  auto word = exec_word(exe.string());
  if (!word) return std::unexpected(word.error());
  return fmt::format(
      "[Unit]\n"
      "Description=Agente de impressão do Ovra\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "# Restarts are never given up on, however often the agent fails.\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} run --service\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "# A stop may wait 10 s for the tasks, 10 s for the control socket, 60 s for a print and\n"
      "# 10 s for the runtime's last work; past the 60 s the agent ends itself.\n"
      "TimeoutStopSec=120\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      *word);
}

Result service_command(ServiceAction action, const ServiceCommandSettings& settings,
                       CommandRunner& runner, std::ostream& out) {
  // The root check runs only when is_root is set; a non-root caller gets the EACCES error text.
  if (settings.is_root && !settings.is_root()) {
    return std::unexpected(IoError::from_errno(EACCES).to_string());
  }
  Systemctl systemctl(settings, runner);
  switch (action) {
    case ServiceAction::Install:
      return install(settings, systemctl, out);
    case ServiceAction::Uninstall:
      return uninstall(settings, systemctl, out);
    case ServiceAction::Start:
      return start(systemctl, out);
    case ServiceAction::Stop:
      return stop(systemctl, out);
  }
  // Reached only for a value outside the four actions, which counts as success.
  return {};
}

}  // namespace ovra::presentation
