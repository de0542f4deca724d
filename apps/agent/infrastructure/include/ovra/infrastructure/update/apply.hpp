#pragma once

// The update-apply helper: a process of its own (the staged new program) that stops the
// service, swaps the agent's program keeping a backup beside it, starts the service and waits
// for the new version's health mark, and otherwise puts the old program back and blocks the
// version. The target is never missing: every change to it is one rename.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/update/service_control.hpp"
#include "ovra/infrastructure/update/update_files.hpp"

namespace ovra::infrastructure {

struct ApplyArgs {
  std::filesystem::path staged;
  std::filesystem::path target;
  std::filesystem::path data_dir;
  std::string version;
  std::chrono::milliseconds health_timeout{120'000};
  std::chrono::milliseconds health_poll{1'000};
};

// The points between the helper's steps, for tests that stop it there as a crash would.
enum class ApplyStep : std::uint8_t {
  ServiceStopped,
  HealthRemoved,
  BackupMade,
  NewProgramWritten,  // the new program is in a temporary beside the target
  Swapped,
  ServiceStarted,
  RollbackStopped,
  Restored,
  RollbackStarted,
  Blocked,
};

struct ApplyHooks {
  // The health wait's monotonic clock and pause (both required): the composition root's.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(ApplyStep)> after_step;  // empty: nothing between the steps
};

// "{stem}.old{.ext}" beside the target; "ovra-agent" when the target has no file name.
std::filesystem::path backup_path(const std::filesystem::path& target);

// The helper's body. Logs with the target ovra_infrastructure::update::apply.
ApplyOutcome apply_update(const ApplyArgs& args, ServiceControl& service, const ApplyHooks& hooks);

// How the helper is started so that stopping the service does not end it.
struct HelperLaunch {
  std::filesystem::path systemd_run = "/usr/bin/systemd-run";
  // The transient unit's name, made unique by the caller's clock and process.
  std::string unit_prefix = "ovra-update-apply";
  // Whether systemd manages this machine (required): the deployment's.
  std::function<bool()> systemd_running;
  // Runs systemd-run (required): the composition root's.
  std::shared_ptr<CommandRunner> runner;
};

// The service manager's programs that updates run, and whether systemd manages this machine.
// The real binary's are fixed at build time; the composition root takes them from its
// deployment, which a test build fills with fakes of its own.
struct UpdateTools {
  std::filesystem::path systemd_run = HelperLaunch{}.systemd_run;
  std::filesystem::path systemctl = SystemctlSettings{}.systemctl;
  std::function<bool()> systemd_running;
};
// The real binary's: the programs in /usr/bin, and systemd asked through /run/systemd/system.
UpdateTools compiled_update_tools();

// The staged program's arguments: update-apply --staged … --target … --data-dir … --version ….
std::vector<std::string> update_apply_args(const std::filesystem::path& staged,
                                           const std::filesystem::path& target,
                                           const std::filesystem::path& data_dir,
                                           const std::string& version);

// Starts `program` with `args` so that stopping the service does not end it, and returns without
// waiting: as a transient systemd unit of its own (with the unit `properties`, "Key=Value"), or,
// where systemd-run is missing, in a new session after a double fork (the properties are then
// dropped: without systemd there is no unit to speak of).
[[nodiscard]] std::expected<void, domain::IoError> spawn_outside_service(
    const HelperLaunch& launch, const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::vector<std::string>& properties = {});

// Starts `staged` as the helper and returns without waiting for it: as a transient systemd unit
// of its own, or, where systemd-run is missing, in a new session after a double fork.
[[nodiscard]] std::expected<void, domain::IoError> spawn_update_apply(
    const HelperLaunch& launch, const std::filesystem::path& staged,
    const std::filesystem::path& target, const std::filesystem::path& data_dir,
    const std::string& version);

// The updater's start of the helper, with the running program as the target. Logs the failure
// (target ovra_infrastructure::update) and returns false; true once the helper was started.
bool start_update_apply(
    const HelperLaunch& launch, const std::filesystem::path& staged,
    const std::filesystem::path& data_dir, const std::string& version,
    const std::function<std::expected<std::filesystem::path, domain::IoError>()>& running_program =
        current_exe);

// Starts `program` with `args` in a new session, detached from this process by a double fork:
// its parent ends at once, so nothing waits for it or is signalled by its end. Standard streams
// on /dev/null, nothing else inherited. An exec failure is reported.
[[nodiscard]] std::expected<void, domain::IoError> spawn_double_forked(
    const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace ovra::infrastructure
