/*
 * Stages and installs the desktop app's .deb package, and judges the install on the next start.
 * stage_app_update asks dpkg-query for the installed version and asks the API for an offer. It
 * filters the offer, checks its signature, then reuses or downloads the installer into the updates
 * folder. run_app_installer checks the file again, writes a pending mark holding the version and
 * run count, and starts dpkg -i outside the service. It passes stop hooks that leave an
 * exit-status mark and restart the unit. finish_app_update reads those marks back and either
 * schedules a retry record or blocks the version. These files in the updates folder are the only
 * state shared between runs.
 */
#include "ovra/infrastructure/update/app_update.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "ovra/runtime/log.hpp"
#include "platform/file_io.hpp"
#include "update/off_io_thread.hpp"

namespace ovra::infrastructure {

using domain::UpdateError;
namespace update_error = domain::update_error;

namespace {

constexpr std::string_view kAppTarget = "ovra_infrastructure::update::app";
constexpr std::string_view kInstallerPrefix = "ovra-setup-";
constexpr std::string_view kInstallerSuffix = ".deb";

// Removes every staged installer; failures are left for the next staging.
void remove_staged_installers(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // An absent or unreadable updates folder leaves nothing to remove.
  std::filesystem::directory_iterator it(updates_dir(data_dir), ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.path().filename().string().starts_with(kInstallerPrefix)) {
      // The error code is overwritten and ignored, so one failed removal does not stop the loop.
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

std::filesystem::path pending_mark_path(const std::filesystem::path& data_dir) {
  return updates_dir(data_dir) / kAppPendingMark;
}

// Removes the exit marks of earlier installer runs and returns the status of the latest one;
// nothing when no run left one.
std::optional<std::string> take_install_exit_status(const std::filesystem::path& data_dir) {
  std::optional<std::string> status;
  std::filesystem::file_time_type newest{};
  std::error_code ec;
  std::filesystem::directory_iterator it(updates_dir(data_dir), ec);
  if (ec) return status;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kAppInstallExitPrefix)) continue;
    const auto written = entry.last_write_time(ec);
    // The first mark found is taken even if its time cannot be read. A later mark replaces it only
    // when its time reads and is newer. For example, marks at t1 and at a later t2 give t2's
    // status, the text after the prefix. Every mark is removed, whether it wins or not.
    if (!status || (!ec && written > newest)) {
      status = name.substr(kAppInstallExitPrefix.size());
      newest = written;
    }
    std::filesystem::remove(entry.path(), ec);
  }
  return status;
}

// Same scan with the status thrown away, so the next read sees only marks written after this call.
void remove_install_exit_marks(const std::filesystem::path& data_dir) {
  (void)take_install_exit_status(data_dir);
}

// A version with the number of its installer runs: the pending mark and the retry record.
struct InstallRuns {
  std::string version;
  // Counts installer runs for this version, starting at 1.
  int runs = 1;
  // Set when a retry is scheduled; the next check then skips the install once.
  bool waiting = false;
};

std::optional<InstallRuns> read_install_runs(const std::filesystem::path& path) {
  auto text = detail::read_whole_file(path);
  if (!text) return std::nullopt;
  InstallRuns out;
  std::string_view rest = *text;
  // Returns the text up to the next newline and advances past it. When no newline is left it
  // returns the rest, and later calls yield empty lines.
  const auto next_line = [&rest] {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
  };
  out.version = std::string(next_line());
  // A missing or unreadable count is the first run: marks of older builds hold the version only.
  if (const auto runs = next_line(); !runs.empty()) {
    int n = 0;
    const auto [end, ec] = std::from_chars(runs.data(), runs.data() + runs.size(), n);
    // Only a whole positive number replaces the default of 1. "3" gives 3, while "0", "-1" or "3x"
    // keep 1.
    if (ec == std::errc{} && end == runs.data() + runs.size() && n > 0) out.runs = n;
  }
  // Only an exact "wait" sets the flag; a missing line or any other text leaves it false.
  out.waiting = next_line() == "wait";
  return out;
}

std::string install_runs_text(const InstallRuns& runs) {
  // For example, {"1.4.0", 2, true} becomes "1.4.0\n2\nwait", which read_install_runs parses back
  // the same.
  return runs.version + "\n" + std::to_string(runs.runs) + (runs.waiting ? "\nwait" : "");
}

std::filesystem::path retry_record_path(const std::filesystem::path& data_dir) {
  return updates_dir(data_dir) / kAppInstallRetry;
}

// True when this check is the first after a run to be retried: it only ends the wait.
bool takes_retry_wait(const std::filesystem::path& data_dir) {
  auto record = read_install_runs(retry_record_path(data_dir));
  if (!record || !record->waiting) return false;
  // The run count is kept, so run_app_installer continues counting from it on the next install of
  // this version.
  record->waiting = false;
  (void)write_update_file(data_dir, kAppInstallRetry, install_runs_text(*record));
  return true;
}

// One word of a unit's command line: a data folder with blanks, quotes or "$" in its name stays
// one path. A "%" stays as it is: the transient unit's properties expand no specifiers.
std::string unit_command_word(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes get a backslash and "$" is doubled. So a"b$c becomes "a\"b$$c".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// For example, version 2.1.0 gives <updates>/ovra-setup-2.1.0.deb. run_app_installer gets the
// version back by stripping the same prefix and suffix.
std::filesystem::path staged_installer_path(const std::filesystem::path& data_dir,
                                            std::string_view version) {
  return updates_dir(data_dir) /
         (std::string(kInstallerPrefix) + std::string(version) + std::string(kInstallerSuffix));
}

std::optional<std::string> installed_app_version(const AppUpdateTools& tools) {
  // The format prints only the version field. A failed run or empty output means no installed
  // version.
  auto ran = tools.launch.runner->run(tools.dpkg_query, {"-W", "-f=${Version}", tools.package});
  if (!ran || !ran->success()) return std::nullopt;
  std::string version = trimmed_output(ran->out);
  if (version.empty()) return std::nullopt;
  return version;
}

boost::asio::awaitable<std::expected<std::optional<application::StagedUpdate>, UpdateError>>
stage_app_update(UpdateSource source, AppUpdateTools tools, std::string running_version,
                 runtime::CancelToken cancel) {
  using Staged = std::optional<application::StagedUpdate>;
  // The retry record and dpkg-query both block, so they run off the I/O thread. No version ends
  // the check with nothing staged.
  auto asking_dpkg =
      detail::off_io_thread([tools, data_dir = source.data_dir]() -> std::optional<std::string> {
        if (takes_retry_wait(data_dir)) {
          log::info(kAppTarget, "instalação do app tentada de novo na próxima verificação");
          return std::nullopt;
        }
        return installed_app_version(tools);
      });
  const auto installed = co_await std::move(asking_dpkg);
  if (!installed) co_return Staged{};
  // The offer is asked for against the installed app version, not the running agent's.
  auto asked = source.api->update_offer(*installed, std::string(build::kDesktopPlatform), cancel);
  auto offer = co_await std::move(asked);
  if (!offer) co_return std::unexpected(update_error::Download{api_error_message(offer.error())});
  auto release = offer_release(*offer);
  if (!release) co_return Staged{};

  auto reading_blocked = detail::off_io_thread(
      [data_dir = source.data_dir] { return read_blocked_versions(data_dir); });
  const auto blocked = co_await std::move(reading_blocked);
  const std::string blocked_entry = "app-" + release->version;
  // Declines quietly in these cases: the platform differs, the version is not canonical or not
  // newer than the installed one, it is older than the running agent, or it is blocked as
  // app-<version> by an earlier failed install.
  if (release->platform != build::kDesktopPlatform ||
      !domain::is_canonical_version(release->version) ||
      !domain::is_newer_version(release->version, *installed) ||
      domain::is_newer_version(running_version, release->version) ||
      std::find(blocked.begin(), blocked.end(), blocked_entry) != blocked.end()) {
    co_return Staged{};
  }
  // The signature is checked before any local copy is reused or anything is downloaded.
  if (auto signed_ok = verify_release_signature(*release, source.key); !signed_ok) {
    co_return std::unexpected(signed_ok.error());
  }
  const auto path = staged_installer_path(source.data_dir, release->version);
  // A staged file that already matches the release is used as is, with no new download.
  auto reuse = staged_copy_matches(path, *release);
  if (co_await std::move(reuse)) co_return application::StagedUpdate{std::move(*release), path};
  auto fetch = fetch_release(source.api, *release, std::move(cancel));
  auto bytes = co_await std::move(fetch);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // Mode 0600 limits the stored installer to its owner.
  auto store = store_verified_release(source.data_dir, path.filename().string(), std::move(*bytes),
                                      *release, 0600, [data_dir = source.data_dir] {
                                        // Only the newest installer stays.
                                        remove_staged_installers(data_dir);
                                      });
  if (auto stored = co_await std::move(store); !stored) co_return std::unexpected(stored.error());
  co_return application::StagedUpdate{std::move(*release), path};
}

std::vector<std::string> app_installer_properties(const AppUpdateTools& tools,
                                                  const std::filesystem::path& data_dir) {
  // Both run once dpkg has ended, whatever its exit status ("-" keeps a failure from counting).
  // systemd fills in EXIT_STATUS; the restart must not wait for this very unit to end.
  const std::string exit_mark =
      unit_command_word((updates_dir(data_dir) / kAppInstallExitPrefix).string());
  // exit_mark ends in a closing quote. Dropping that quote and appending ${EXIT_STATUS}" puts
  // dpkg's exit status inside the same quoted word. The mark's name is therefore the prefix
  // followed by the status.
  return {"ExecStopPost=-" + tools.touch.string() + " " +
              exit_mark.substr(0, exit_mark.size() - 1) + "${EXIT_STATUS}\"",
          "ExecStopPost=-" + tools.systemctl.string() + " --no-block restart " + tools.unit};
}

application::AppInstallerRun run_app_installer(const AppUpdateTools& tools,
                                               const application::StagedUpdate& installer,
                                               const std::filesystem::path& data_dir) {
  const auto& path = installer.path;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::optional<std::string> bytes;
  // The file is read only when its size is within kMaxReleaseBytes. An unreadable or oversized
  // file counts as a mismatch.
  if (!ec && size <= kMaxReleaseBytes) {
    if (auto read = detail::read_whole_file(path)) bytes = std::move(*read);
  }
  // The file on disk is checked against the release again just before dpkg gets it. A mismatch
  // deletes it and reports Discarded.
  if (!bytes || !verify_release_bytes(installer.release, *bytes)) {
    log::error(kAppTarget, "instalador do app não confere com a versão baixada; apagado",
               {{"version", installer.release.version}, {"path", path.string()}});
    std::filesystem::remove(path, ec);
    return application::AppInstallerRun::Discarded;
  }
  // Exit marks of earlier runs are cleared, so finish_app_update reads only this run's status.
  remove_install_exit_marks(data_dir);
  const std::string name = path.filename().string();
  // There must be a non-empty version between the prefix and suffix. Any other name gets no
  // pending mark, and the next start has nothing to judge.
  const bool named_by_us = name.size() > kInstallerPrefix.size() + kInstallerSuffix.size() &&
                           name.starts_with(kInstallerPrefix) && name.ends_with(kInstallerSuffix);
  if (named_by_us) {
    InstallRuns run{.version =
                        name.substr(kInstallerPrefix.size(), name.size() - kInstallerPrefix.size() -
                                                                 kInstallerSuffix.size())};
    // The count continues only when the retry record names this same version. A record for 1.4.0
    // at run 2 with a 1.4.0 installer gives run 3; a different version starts at 1.
    if (const auto before = read_install_runs(retry_record_path(data_dir));
        before && before->version == run.version) {
      run.runs = before->runs + 1;
    }
    // Without the mark the next start only skips its check; the installation goes ahead.
    (void)write_update_file(data_dir, kAppPendingMark,
                            run.runs == 1 ? run.version : install_runs_text(run));
  }
  auto started = spawn_outside_service(tools.launch, tools.dpkg, {"-i", path.string()},
                                       app_installer_properties(tools, data_dir));
  if (!started) {
    log::error(kAppTarget, "falha ao iniciar o instalador do app",
               {{"error", started.error().to_string()}});
    // No installer ran, so the pending mark goes. Otherwise the next start would judge a run that
    // never happened.
    std::filesystem::remove(pending_mark_path(data_dir), ec);
    return application::AppInstallerRun::NotStarted;
  }
  return application::AppInstallerRun::Started;
}

void finish_app_update(const std::filesystem::path& data_dir, const AppUpdateTools& tools,
                       const std::optional<std::filesystem::path>& agent_program,
                       const TrayStarter& start_tray) {
  const auto mark_path = pending_mark_path(data_dir);
  auto pending = read_install_runs(mark_path);
  // Without a pending mark nothing is judged and the tray is not reopened.
  if (!pending) return;
  std::error_code ec;
  // The mark, the retry record and the exit marks are all consumed before judging, so each run is
  // judged once. A retry writes a fresh record.
  std::filesystem::remove(mark_path, ec);
  std::filesystem::remove(retry_record_path(data_dir), ec);
  const auto exit_status = take_install_exit_status(data_dir);
  // Success means the installed version equals the pending one, whatever dpkg's exit status. A
  // failed dpkg-query counts as not installed.
  if (installed_app_version(tools) != pending->version) {
    const std::string runs = std::to_string(pending->runs);
    // Only the retry status with runs below kAppInstallAttempts schedules another try. Any other
    // status, a missing exit mark, or the last allowed run blocks the version. With 3 attempts,
    // runs 1 and 2 may retry and run 3 blocks.
    if (exit_status == kDpkgRetryStatus && pending->runs < kAppInstallAttempts) {
      log::warn(kAppTarget,
                "dpkg falhou com status 2; a instalação do app é tentada de novo na verificação "
                "de hora em hora",
                {{"version", pending->version}, {"attempt", runs}});
      pending->waiting = true;
      (void)write_update_file(data_dir, kAppInstallRetry, install_runs_text(*pending));
    } else {
      log::error(kAppTarget, "instalação do app não terminou; versão bloqueada",
                 {{"version", pending->version},
                  {"attempt", runs},
                  {"status", exit_status.value_or("-")}});
      (void)block_version(data_dir, "app-" + pending->version);
    }
  }
  if (!agent_program) return;
  // The tray is the program named ovra beside the agent's executable. If that file is not there,
  // nothing is started.
  const auto tray = agent_program->parent_path() / "ovra";
  if (!std::filesystem::is_regular_file(tray, ec)) return;
  if (auto started = start_tray(tray, {"--tray"}); !started) {
    log::warn(kAppTarget, "não reabriu a bandeja; ela volta no próximo login",
              {{"error", started.error()}});
    return;
  }
  log::info(kAppTarget, "bandeja reaberta depois da atualização do app");
}

std::expected<void, std::string> spawn_in_console_session(ConsoleSessionSource& console,
                                                          const ConsoleSpawnSettings& settings,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) {
  const auto user = console.console_user();
  if (!user) return std::unexpected(std::string("sem usuário no console: nenhuma sessão ativa"));
  passwd entry{};
  passwd* found = nullptr;
  // Any getpwnam_r error, including a buffer too small for the entry, or no entry at all gives the
  // "unknown" error.
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::unexpected("sem usuário no console: " + *user + " desconhecido");
  }
  // The user's own manager knows the session's display and bus, whichever they are, and starts
  // the program in that user's environment, never the service's.
  std::vector<std::string> run_args{
      "--user",        "--machine=" + std::string(entry.pw_name) + "@.host",
      "--no-block",    "--collect",
      "--quiet",       "--",
      program.string()};
  run_args.insert(run_args.end(), args.begin(), args.end());
  auto ran = settings.runner->run(settings.systemd_run, run_args);
  if (!ran) return std::unexpected(ran.error().to_string());
  if (!ran->success()) {
    // A non-zero exit reports stderr, or the status text when stderr is empty.
    std::string detail = trimmed_output(ran->err);
    if (detail.empty()) detail = ran->status_text();
    return std::unexpected("systemd-run: " + detail);
  }
  return {};
}

}  // namespace ovra::infrastructure
