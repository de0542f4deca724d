#include "ovra/infrastructure/update/apply.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/runtime/log.hpp"
#include "platform/argv.hpp"
#include "platform/child_env.hpp"
#include "platform/file_io.hpp"
#include "platform/private_file_detail.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure {

using domain::IoError;

namespace {

constexpr std::string_view kApplyTarget = "ovra_infrastructure::update::apply";
constexpr std::string_view kUpdateTarget = "ovra_infrastructure::update";

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

void step(const ApplyHooks& hooks, ApplyStep done) {
  if (hooks.after_step) hooks.after_step(done);
}

void pause(const ApplyHooks& hooks, std::chrono::milliseconds span) {
  if (hooks.sleep) {
    hooks.sleep(span);
  } else {
    std::this_thread::sleep_for(span);
  }
}

// The target's current program copied to the backup, with its mode.
std::expected<void, IoError> make_backup(const std::filesystem::path& target,
                                         const std::filesystem::path& backup) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return last_error();
  auto old = detail::read_whole_file(target);
  if (!old) return std::unexpected(old.error());
  return detail::write_atomic_with_mode(backup, *old, st.st_mode & 07777);
}

// Restores the backup over the target in one rename.
void restore_backup(const std::filesystem::path& target, const std::filesystem::path& backup) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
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
  if (auto made = make_backup(args.target, backup); !made)
    return std::unexpected(made.error().to_string());
  step(hooks, ApplyStep::BackupMade);
  struct stat st {};
  if (::stat(args.target.c_str(), &st) != 0)
    return std::unexpected(IoError::from_errno(errno).to_string());
  auto fresh = detail::read_whole_file(args.staged);
  if (!fresh) return std::unexpected(fresh.error().to_string());
  auto written = detail::write_atomic_with_mode(args.target, *fresh, st.st_mode & 07777,
                                                [&] { step(hooks, ApplyStep::NewProgramWritten); });
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

std::string whole_seconds(std::chrono::milliseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// Waits for a health mark of exactly `version`; the first look right away.
bool wait_for_health(const ApplyArgs& args, const ApplyHooks& hooks) {
  const auto deadline = hooks.now() + args.health_timeout;
  while (hooks.now() < deadline) {
    if (auto mark = read_health(args.data_dir); mark && mark->version == args.version) return true;
    pause(hooks, args.health_poll);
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
  if (auto stopped = service.stop(); !stopped) {
    log::error(kApplyTarget, "falha ao parar o serviço novo na reversão",
               {{"error", stopped.error().text}});
  }
  step(hooks, ApplyStep::RollbackStopped);
  restore_backup(args.target, backup);
  step(hooks, ApplyStep::Restored);
  start_again(service);
  step(hooks, ApplyStep::RollbackStarted);
  if (auto blocked = block_version(args.data_dir, args.version); !blocked) {
    log::warn(kApplyTarget, "falha ao bloquear a versão revertida",
              {{"error", blocked.error().to_string()}});
  }
  step(hooks, ApplyStep::Blocked);
  return ApplyOutcome{std::move(reason)};
}

}  // namespace

std::filesystem::path backup_path(const std::filesystem::path& target) {
  const std::string stem = target.has_filename() ? target.stem().string() : "ovra-agent";
  const std::string ext = target.has_filename() ? target.extension().string() : "";
  return target.parent_path() / fmt::format("{}.old{}", stem, ext);
}

ApplyOutcome apply_update(const ApplyArgs& args, ServiceControl& service, const ApplyHooks& hooks) {
  if (auto stopped = service.stop(); !stopped) {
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
  return {"update-apply", "--staged",        staged.string(), "--target", target.string(),
          "--data-dir",   data_dir.string(), "--version",     version};
}

std::expected<void, IoError> spawn_double_forked(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  // Everything the children need is made before the fork: between fork and exec they only make
  // async-signal-safe calls (other threads of the agent may hold locks).
  const detail::Argv argv(program, args);
  const detail::ChildEnvironment env;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return last_error();
  detail::UniqueFd read_end(report[0]);
  detail::UniqueFd write_end(report[1]);
  sigset_t none;
  sigemptyset(&none);

  const pid_t child = ::fork();
  if (child < 0) return last_error();
  if (child == 0) {
    const int out = write_end.get();
    auto fail = [out](int err) {
      (void)!::write(out, &err, sizeof err);
      ::_exit(127);
    };
    if (::setsid() < 0) fail(errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    if (grandchild > 0) ::_exit(0);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(null, fd) < 0) fail(errno);
    }
    // Nothing else of the agent's goes along; the report pipe closes at exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != out) ::close(fd);
      }
    }
    ::execve(argv.path(), argv.data(), env.data());
    fail(errno);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return last_error();
  }
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(IoError::from_errno(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(
        IoError::make(domain::IoErrorKind::Other, "fork: processo intermediário falhou"));
  }
  return {};
}

namespace {

bool systemd_running() {
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

}  // namespace

std::expected<void, IoError> spawn_outside_service(const HelperLaunch& launch,
                                                   const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& properties) {
  std::error_code ec;
  const bool have_systemd_run =
      std::filesystem::is_regular_file(launch.systemd_run, ec) &&
      (launch.systemd_running ? launch.systemd_running() : systemd_running());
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
  run_args.emplace_back("--");
  run_args.push_back(program.string());
  run_args.insert(run_args.end(), args.begin(), args.end());
  SystemCommandRunner system_runner;
  CommandRunner& runner = launch.runner != nullptr ? *launch.runner : system_runner;
  auto ran = runner.run(launch.systemd_run, run_args);
  if (!ran) return std::unexpected(ran.error());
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
  return spawn_outside_service(launch, staged,
                               update_apply_args(staged, target, data_dir, version));
}

bool start_update_apply(
    const HelperLaunch& launch, const std::filesystem::path& staged,
    const std::filesystem::path& data_dir, const std::string& version,
    const std::function<std::expected<std::filesystem::path, IoError>()>& running_program) {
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
