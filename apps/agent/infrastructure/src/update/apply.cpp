/*
 * Swaps the agent's binary for a staged one, with a health check and rollback, and starts the
 * helper that does it outside the service. apply_update stops the service, removes the health
 * mark, and backs up the target. It then writes the staged program over the target and starts the
 * service. It polls until a health mark of the new version appears. If the start or the health
 * wait fails, roll_back stops the service, renames the backup over the target, starts it again and
 * blocks the version. ApplyHooks supply time and sleep and are told after each step. Spawning goes
 * through a transient systemd-run unit when systemd is available, or else through a double fork.
 */
#include "ovra/infrastructure/update/apply.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/process/child.hpp"
#include "ovra/runtime/log.hpp"
#include "platform/child_env.hpp"
#include "platform/file_io.hpp"
#include "platform/private_file_detail.hpp"

namespace ovra::infrastructure {

using domain::IoError;

namespace {

constexpr std::string_view kApplyTarget = "ovra_infrastructure::update::apply";
constexpr std::string_view kUpdateTarget = "ovra_infrastructure::update";

// Must be called right after the failing call, before anything else can change errno.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

void step(const ApplyHooks& hooks, ApplyStep done) {
  // after_step is optional. Each ApplyStep is reported only once its step is done.
  if (hooks.after_step) hooks.after_step(done);
}

// The target's current program copied to the backup, with its mode.
std::expected<void, IoError> make_backup(const std::filesystem::path& target,
                                         const std::filesystem::path& backup) {
  struct stat st {};
  // The mode bits, including setuid, setgid and sticky through 07777, carry over. A restored
  // program keeps them.
  if (::stat(target.c_str(), &st) != 0) return last_error();
  auto old = detail::read_whole_file(target);
  if (!old) return std::unexpected(old.error());
  return detail::write_atomic_with_mode(backup, *old, st.st_mode & 07777);
}

// Restores the backup over the target in one rename.
void restore_backup(const std::filesystem::path& target, const std::filesystem::path& backup) {
  struct stat st {};
  // lstat is used, so a missing backup, a symlink or any non-regular file leaves the target as it
  // is.
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The backup is moved, not copied, so no backup file is left after a restore.
  if (::rename(backup.c_str(), target.c_str()) != 0) {
    log::error(kApplyTarget, "falha ao restaurar o binário anterior",
               {{"error", IoError::from_errno(errno).to_string()}});
    return;
  }
  detail::sync_folder(target.parent_path());
}

// A crash of an earlier helper may have left temporaries of the target and its backup.
void remove_stale_temps(const std::filesystem::path& target, const std::filesystem::path& backup) {
  const std::string target_name = target.filename().string();
  const std::string backup_name = backup.filename().string();
  detail::remove_stale_temps(target.parent_path(), [&](std::string_view name) {
    return name == target_name || name == backup_name;
  });
}

// Backup, then the staged program over the target; the error's text on failure.
std::expected<void, std::string> swap_program(const ApplyArgs& args,
                                              const std::filesystem::path& backup,
                                              const ApplyHooks& hooks) {
  remove_stale_temps(args.target, backup);
  // The backup comes first. If it fails, the target is untouched and the error is returned.
  if (auto made = make_backup(args.target, backup); !made)
    return std::unexpected(made.error().to_string());
  step(hooks, ApplyStep::BackupMade);
  struct stat st {};
  // The target's mode is read so the new program gets the same mode. A 0755 target yields a 0755
  // new program.
  if (::stat(args.target.c_str(), &st) != 0)
    return std::unexpected(IoError::from_errno(errno).to_string());
  auto fresh = detail::read_whole_file(args.staged);
  if (!fresh) return std::unexpected(fresh.error().to_string());
  // NewProgramWritten is reported from the callback passed into the write, not after it returns.
  auto written = detail::write_atomic_with_mode(args.target, *fresh, st.st_mode & 07777,
                                                [&] { step(hooks, ApplyStep::NewProgramWritten); });
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

std::string whole_seconds(std::chrono::milliseconds span) {
  // The value is truncated: 90500 ms gives "90".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// Waits for a health mark of exactly `version`; the first look right away.
bool wait_for_health(const ApplyArgs& args, const ApplyHooks& hooks) {
  // Time comes only from hooks.now and hooks.sleep. The first look is immediate, then one look
  // every health_poll. A 60 s timeout with a 2 s poll gives about 30 looks.
  const auto deadline = hooks.now() + args.health_timeout;
  while (hooks.now() < deadline) {
    // A mark with any other version, such as one from the old program, does not count.
    if (auto mark = read_health(args.data_dir); mark && mark->version == args.version) return true;
    hooks.sleep(args.health_poll);
  }
  return false;
}

// The service started again on the program now at the target. A failure leaves the station without
// a running agent: it never changes the outcome, but an operator must hear of it.
void start_again(ServiceControl& service) {
  if (auto started = service.start(); !started) {
    log::error(kApplyTarget, "o serviço não voltou a rodar", {{"error", started.error().text}});
  }
}

ApplyOutcome roll_back(const ApplyArgs& args, ServiceControl& service,
                       const std::filesystem::path& backup, std::string reason,
                       const ApplyHooks& hooks) {
  log::error(kApplyTarget, "revertendo atualização", {{"reason", reason}});
  // A failed stop is only logged; the backup is still put back and the service started.
  if (auto stopped = service.stop(); !stopped) {
    log::error(kApplyTarget, "falha ao parar o serviço novo na reversão",
               {{"error", stopped.error().text}});
  }
  step(hooks, ApplyStep::RollbackStopped);
  restore_backup(args.target, backup);
  step(hooks, ApplyStep::Restored);
  start_again(service);
  step(hooks, ApplyStep::RollbackStarted);
  // A failed block is only a warning, and the rollback still reports its reason.
  if (auto blocked = block_version(args.data_dir, args.version); !blocked) {
    log::warn(kApplyTarget, "falha ao bloquear a versão revertida",
              {{"error", blocked.error().to_string()}});
  }
  step(hooks, ApplyStep::Blocked);
  // An outcome that carries a reason is a failure; the empty ApplyOutcome{} below is success.
  return ApplyOutcome{std::move(reason)};
}

}  // namespace

std::filesystem::path backup_path(const std::filesystem::path& target) {
  // For example, /opt/ovra-agent.bin gives /opt/ovra-agent.old.bin and /opt/agent gives
  // /opt/agent.old. A path with no file name falls back to ovra-agent.old.
  const std::string stem = target.has_filename() ? target.stem().string() : "ovra-agent";
  const std::string ext = target.has_filename() ? target.extension().string() : "";
  return target.parent_path() / fmt::format("{}.old{}", stem, ext);
}

ApplyOutcome apply_update(const ApplyArgs& args, ServiceControl& service, const ApplyHooks& hooks) {
  if (auto stopped = service.stop(); !stopped) {
    // If the service will not stop, nothing is changed and no restart is tried.
    return ApplyOutcome{"não parou o serviço: " + stopped.error().text};
  }
  step(hooks, ApplyStep::ServiceStopped);
  // The new version must write a mark of its own.
  std::error_code ignored;
  std::filesystem::remove(updates_dir(args.data_dir) / "health.json", ignored);
  step(hooks, ApplyStep::HealthRemoved);

  const auto backup = backup_path(args.target);
  if (auto swapped = swap_program(args, backup, hooks); !swapped) {
    // The target was never touched: the old program starts again.
    start_again(service);
    return ApplyOutcome{"não trocou o binário: " + swapped.error()};
  }
  step(hooks, ApplyStep::Swapped);

  // Once the target has been swapped, any failure from here on rolls back.
  if (auto started = service.start(); !started) {
    return roll_back(args, service, backup, "serviço novo não subiu: " + started.error().text,
                     hooks);
  }
  step(hooks, ApplyStep::ServiceStarted);
  if (wait_for_health(args, hooks)) {
    log::info(kApplyTarget, "atualização aplicada", {{"version", args.version}});
    return ApplyOutcome{};
  }
  return roll_back(args, service, backup,
                   fmt::format("versão {} não registrou em {} s", args.version,
                               whole_seconds(args.health_timeout)),
                   hooks);
}

std::vector<std::string> update_apply_args(const std::filesystem::path& staged,
                                           const std::filesystem::path& target,
                                           const std::filesystem::path& data_dir,
                                           const std::string& version) {
  // The arguments for the helper's update-apply subcommand.
  return {"update-apply", "--staged",        staged.string(), "--target", target.string(),
          "--data-dir",   data_dir.string(), "--version",     version};
}

std::expected<void, IoError> spawn_double_forked(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.env = detail::child_environment();
  auto started = process::start_detached(command);
  if (!started) {
    // ECHILD is reported as a failure of the intermediate process; any other errno passes through
    // as is.
    if (started.error() == ECHILD) {
      return std::unexpected(
          IoError::make(domain::IoErrorKind::Other, "fork: processo intermediário falhou"));
    }
    return std::unexpected(IoError::from_errno(started.error()));
  }
  return {};
}

std::expected<void, IoError> spawn_outside_service(const HelperLaunch& launch,
                                                   const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& properties) {
  std::error_code ec;
  // systemd-run is used only when its file exists and systemd is running. The double-fork fallback
  // takes no properties.
  const bool have_systemd_run =
      std::filesystem::is_regular_file(launch.systemd_run, ec) && launch.systemd_running();
  if (!have_systemd_run) return spawn_double_forked(program, args);

  // A transient unit of its own: outside the service's control group, so stopping the service
  // leaves it running; --collect lets systemd forget it once it ended, even after a failure.
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::vector<std::string> run_args{
      "--no-block", "--collect", "--quiet",
      fmt::format("--unit={}-{}-{}", launch.unit_prefix, stamp, ::getpid())};
  for (const auto& property : properties) run_args.push_back("--property=" + property);
  // The "--" ends systemd-run's own options, so program arguments such as --staged go to the
  // program.
  run_args.emplace_back("--");
  run_args.push_back(program.string());
  run_args.insert(run_args.end(), args.begin(), args.end());
  auto ran = launch.runner->run(launch.systemd_run, run_args);
  if (!ran) return std::unexpected(ran.error());
  // A non-zero exit reports stderr, or the status text when stderr is empty.
  if (!ran->success()) {
    std::string detail = trimmed_output(ran->err);
    if (detail.empty()) detail = ran->status_text();
    return std::unexpected(IoError::make(domain::IoErrorKind::Other, "systemd-run: " + detail));
  }
  return {};
}

std::expected<void, IoError> spawn_update_apply(const HelperLaunch& launch,
                                                const std::filesystem::path& staged,
                                                const std::filesystem::path& target,
                                                const std::filesystem::path& data_dir,
                                                const std::string& version) {
  // The staged file is itself the program started: the new binary runs its own update-apply with
  // the paths and version.
  return spawn_outside_service(launch, staged,
                               update_apply_args(staged, target, data_dir, version));
}

bool start_update_apply(
    const HelperLaunch& launch, const std::filesystem::path& staged,
    const std::filesystem::path& data_dir, const std::string& version,
    const std::function<std::expected<std::filesystem::path, IoError>()>& running_program) {
  // A failure to find the target or to spawn is logged and gives false.
  auto target = running_program();
  if (!target) {
    log::error(kUpdateTarget, "não achei o executável atual",
               {{"error", target.error().to_string()}});
    return false;
  }
  if (auto spawned = spawn_update_apply(launch, staged, *target, data_dir, version); !spawned) {
    log::error(kUpdateTarget, "falha ao iniciar o processo de atualização",
               {{"error", spawned.error().to_string()}});
    return false;
  }
  return true;
}

}  // namespace ovra::infrastructure
