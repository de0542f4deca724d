#include "ovra/infrastructure/update/app_update.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "ovra/runtime/log.hpp"
#include "platform/file_io.hpp"

namespace ovra::infrastructure {

using domain::UpdateError;
namespace update_error = domain::update_error;

namespace {

constexpr std::string_view kAppTarget = "ovra_infrastructure::update::app";
constexpr std::string_view kInstallerPrefix = "ovra-setup-";
constexpr std::string_view kInstallerSuffix = ".deb";

CommandRunner& runner_of(const HelperLaunch& launch, SystemCommandRunner& fallback) {
  return launch.runner != nullptr ? *launch.runner : fallback;
}

// Removes every staged installer; failures are left for the next staging.
void remove_staged_installers(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(updates_dir(data_dir), ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.path().filename().string().starts_with(kInstallerPrefix)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

std::filesystem::path pending_mark_path(const std::filesystem::path& data_dir) {
  return updates_dir(data_dir) / kAppPendingMark;
}

}  // namespace

std::filesystem::path staged_installer_path(const std::filesystem::path& data_dir,
                                            std::string_view version) {
  return updates_dir(data_dir) /
         (std::string(kInstallerPrefix) + std::string(version) + std::string(kInstallerSuffix));
}

std::optional<std::string> installed_app_version(const AppUpdateTools& tools) {
  SystemCommandRunner system_runner;
  auto ran = runner_of(tools.launch, system_runner)
                 .run(tools.dpkg_query, {"-W", "-f=${Version}", tools.package});
  if (!ran || !ran->success()) return std::nullopt;
  std::string version = trimmed_output(ran->out);
  if (version.empty()) return std::nullopt;
  return version;
}

boost::asio::awaitable<std::expected<std::optional<application::StagedUpdate>, UpdateError>>
stage_app_update(UpdateSource source, AppUpdateTools tools, std::string running_version,
                 runtime::CancelToken cancel) {
  using Staged = std::optional<application::StagedUpdate>;
  const auto installed = installed_app_version(tools);
  if (!installed) co_return Staged{};
  auto asked = source.api->update_offer(*installed, std::string(build::kDesktopPlatform), cancel);
  auto offer = co_await std::move(asked);
  if (!offer) co_return std::unexpected(update_error::Download{api_error_message(offer.error())});
  auto release = offer_release(*offer);
  if (!release) co_return Staged{};

  const auto blocked = read_blocked_versions(source.data_dir);
  const std::string blocked_entry = "app-" + release->version;
  if (release->platform != build::kDesktopPlatform ||
      !domain::is_newer_version(release->version, *installed) ||
      domain::is_newer_version(running_version, release->version) ||
      std::find(blocked.begin(), blocked.end(), blocked_entry) != blocked.end()) {
    co_return Staged{};
  }
  if (auto signed_ok = verify_release_signature(*release, source.key); !signed_ok) {
    co_return std::unexpected(signed_ok.error());
  }
  const auto path = staged_installer_path(source.data_dir, release->version);
  if (detail::exists_at(path)) {
    if (auto existing = detail::read_whole_file(path);
        existing && verify_sha256(*release, *existing)) {
      co_return application::StagedUpdate{std::move(*release), path};
    }
  }
  auto fetch = download_release(source.api, release->url, kMaxReleaseBytes, std::move(cancel));
  auto bytes = co_await std::move(fetch);
  if (!bytes) co_return std::unexpected(update_error::Download{std::move(bytes.error())});
  if (auto hashed = verify_sha256(*release, *bytes); !hashed) {
    co_return std::unexpected(hashed.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(updates_dir(source.data_dir), ec);
  if (ec) co_return std::unexpected(update_disk_error(domain::IoError::from_errno(ec.value())));
  remove_staged_installers(source.data_dir);
  if (auto written = write_update_file(source.data_dir, path.filename().string(), *bytes);
      !written) {
    co_return std::unexpected(update_disk_error(written.error()));
  }
  co_return application::StagedUpdate{std::move(*release), path};
}

std::vector<std::string> app_installer_properties(const AppUpdateTools& tools) {
  // Runs once dpkg has ended, whatever its exit status ("-" keeps a failure from counting).
  return {"ExecStopPost=-" + tools.systemctl.string() + " restart " + tools.unit};
}

bool run_app_installer(const AppUpdateTools& tools, const std::filesystem::path& installer,
                       const std::filesystem::path& data_dir) {
  const std::string name = installer.filename().string();
  const bool named_by_us = name.size() > kInstallerPrefix.size() + kInstallerSuffix.size() &&
                           name.starts_with(kInstallerPrefix) && name.ends_with(kInstallerSuffix);
  if (named_by_us) {
    const std::string version = name.substr(
        kInstallerPrefix.size(), name.size() - kInstallerPrefix.size() - kInstallerSuffix.size());
    // Without the mark the next start only skips its check; the installation goes ahead.
    (void)write_update_file(data_dir, kAppPendingMark, version);
  }
  auto started = spawn_outside_service(tools.launch, tools.dpkg, {"-i", installer.string()},
                                       app_installer_properties(tools));
  if (!started) {
    log::error(kAppTarget, "falha ao iniciar o instalador do app",
               {{"error", started.error().to_string()}});
    std::error_code ec;
    std::filesystem::remove(pending_mark_path(data_dir), ec);
    return false;
  }
  return true;
}

void finish_app_update(const std::filesystem::path& data_dir, const AppUpdateTools& tools,
                       const std::optional<std::filesystem::path>& agent_program,
                       const TrayStarter& start_tray) {
  const auto mark_path = pending_mark_path(data_dir);
  auto expected_version = detail::read_whole_file(mark_path);
  if (!expected_version) return;
  std::error_code ec;
  std::filesystem::remove(mark_path, ec);
  if (installed_app_version(tools) != *expected_version) {
    log::error(kAppTarget, "instalação do app não terminou; versão bloqueada",
               {{"version", *expected_version}});
    (void)block_version(data_dir, "app-" + *expected_version);
  }
  if (!agent_program) return;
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
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::unexpected("sem usuário no console: " + *user + " desconhecido");
  }
  const std::string uid = std::to_string(entry.pw_uid);
  const std::string runtime_dir = "/run/user/" + uid;
  // A transient unit starts from systemd's clean environment, never the service's.
  std::vector<std::string> run_args{
      "--no-block",
      "--collect",
      "--quiet",
      "--uid=" + uid,
      "--gid=" + std::to_string(entry.pw_gid),
      "--setenv=HOME=" + std::string(entry.pw_dir),
      "--setenv=USER=" + *user,
      "--setenv=XDG_RUNTIME_DIR=" + runtime_dir,
      "--setenv=DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir + "/bus",
      "--setenv=DISPLAY=" + settings.display,
      "--",
      program.string()};
  run_args.insert(run_args.end(), args.begin(), args.end());
  SystemCommandRunner system_runner;
  CommandRunner& runner = settings.runner != nullptr ? *settings.runner : system_runner;
  auto ran = runner.run(settings.systemd_run, run_args);
  if (!ran) return std::unexpected(ran.error().to_string());
  if (!ran->success()) {
    std::string detail = trimmed_output(ran->err);
    if (detail.empty()) detail = ran->status_text();
    return std::unexpected("systemd-run: " + detail);
  }
  return {};
}

}  // namespace ovra::infrastructure
