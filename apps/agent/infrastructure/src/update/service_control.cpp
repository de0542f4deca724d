/*
 * Drives a systemd unit through a CommandRunner that runs systemctl. Every operation reads the
 * unit's LoadState and ActiveState through state(), which maps them onto ServiceState. stop() and
 * start() send their verb with --no-block, then poll in wait_for until the wanted state or the
 * deadline. Time and sleeping come from the settings, so tests can run the waits on any clock.
 */
#include "ovra/infrastructure/update/service_control.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace ovra::infrastructure {

namespace {

std::unexpected<ServiceControlError> fail(std::string text) {
  return std::unexpected(ServiceControlError{std::move(text)});
}

// The value of `name=` in systemctl show's output; empty when absent.
std::string property(std::string_view text, std::string_view name) {
  return key_value(text, name).value_or("");
}

}  // namespace

// Indexes by the enum's numeric value, so these names must follow the enum's declaration order.
std::string_view service_state_name(ServiceState state) {
  static constexpr std::array<std::string_view, 4> kNames{"Stopped", "StartPending", "StopPending",
                                                          "Running"};
  return kNames[static_cast<std::size_t>(state)];
}

std::optional<ServiceState> service_state_from_active(std::string_view active) {
  // A failed unit reads as Stopped, so start() will start it again; reloading still counts as
  // Running. Any other value, such as an unknown word, is rejected.
  if (active == "inactive" || active == "failed") return ServiceState::Stopped;
  if (active == "activating") return ServiceState::StartPending;
  if (active == "deactivating") return ServiceState::StopPending;
  if (active == "active" || active == "reloading") return ServiceState::Running;
  return std::nullopt;
}

// Only a reference to the runner is kept, so the runner must outlive this object.
SystemctlServiceControl::SystemctlServiceControl(SystemctlSettings settings, CommandRunner& runner)
    : settings_(std::move(settings)), runner_(runner) {}

std::expected<ProgramRun, ServiceControlError> SystemctlServiceControl::systemctl(
    std::vector<std::string> args) {
  // Two failures are told apart: the program could not be run at all, or it ran and exited
  // unsuccessfully. In the second case stderr is reported, or the exit status when stderr is
  // empty. args.front() names the verb, so args must not be empty.
  auto ran = runner_.run(settings_.systemctl, args);
  if (!ran) return fail(fmt::format("systemctl: {}", ran.error().to_string()));
  if (!ran->success()) {
    std::string detail = trimmed_output(ran->err);
    if (detail.empty()) detail = ran->status_text();
    return fail(fmt::format("systemctl {}: {}", args.front(), detail));
  }
  return std::move(*ran);
}

std::expected<ServiceState, ServiceControlError> SystemctlServiceControl::state() {
  auto shown = systemctl({"show", "-p", "LoadState,ActiveState", settings_.unit});
  if (!shown) return std::unexpected(shown.error());
  const std::string load = property(shown->out, "LoadState");
  // A unit that is not loaded is an error, not Stopped; an empty LoadState is shown as "?".
  if (load != "loaded") {
    return fail(fmt::format("o serviço {} não está instalado ({})", settings_.unit,
                            load.empty() ? "?" : load));
  }
  auto state = service_state_from_active(property(shown->out, "ActiveState"));
  if (!state) return fail("invalid service status value");
  return *state;
}

std::expected<void, ServiceControlError> SystemctlServiceControl::wait_for(ServiceState wanted) {
  // Checks first and sleeps after, so a state already reached returns without a pause. A zero
  // wait_limit fails without a single check. With a 5 s limit and a 200 ms poll there are about 25
  // checks, and any state() error ends the wait at once.
  const auto deadline = settings_.now() + settings_.wait_limit;
  while (settings_.now() < deadline) {
    auto current = state();
    if (!current) return std::unexpected(current.error());
    if (*current == wanted) return {};
    settings_.sleep(settings_.poll);
  }
  return fail(fmt::format("serviço não chegou em {}", service_state_name(wanted)));
}

std::expected<void, ServiceControlError> SystemctlServiceControl::stop() {
  auto current = state();
  if (!current) return std::unexpected(current.error());
  // An already stopped unit gets no stop verb, but the wait still runs and returns on its first
  // check.
  if (*current != ServiceState::Stopped) {
    if (auto sent = systemctl({"stop", "--no-block", settings_.unit}); !sent) {
      return std::unexpected(sent.error());
    }
  }
  return wait_for(ServiceState::Stopped);
}

std::expected<void, ServiceControlError> SystemctlServiceControl::start() {
  auto current = state();
  if (!current) return std::unexpected(current.error());
  // As the service manager's own start would: only a stopped service is started.
  if (*current != ServiceState::Stopped) {
    return fail(fmt::format("o serviço {} já está em execução ({})", settings_.unit,
                            service_state_name(*current)));
  }
  // --no-block returns right away and wait_for does the waiting. A unit that fails on start reads
  // as Stopped, so the wait runs until the deadline before failing.
  if (auto sent = systemctl({"start", "--no-block", settings_.unit}); !sent) {
    return std::unexpected(sent.error());
  }
  return wait_for(ServiceState::Running);
}

}  // namespace ovra::infrastructure
