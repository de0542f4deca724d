/*
 * Runs the background update task. It prunes staged files against the running version, then loops
 * and waits for whichever comes first: shutdown, a pushed release, the periodic tick, an explicit
 * check request, or an idle timer that is armed only while something is staged and no apply has
 * begun. A check stages an app update and then asks the API for an agent release. An accepted
 * release is downloaded and staged, and each step is mirrored into the control's update status. On
 * an idle wake with an empty queue and an update due, the staged agent update is applied ahead of
 * the staged app installer.
 */
#include "ovra/application/services/updater.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kServiceTarget = "ovra_application::services::updater";
constexpr std::string_view kCheckTarget = "ovra_application::use_cases::check_update";

// What one run of the task remembers; lost when it ends.
class UpdaterLoop {
 public:
  // Holds everything one run of the task needs; its staged updates and apply flag live only as
  // long as this object.
  UpdaterLoop(UpdaterDeps deps, UpdaterSettings settings, runtime::CancelToken shutdown)
      : deps_(std::move(deps)), settings_(std::move(settings)), shutdown_(std::move(shutdown)) {}

  asio::awaitable<void> run(UpdateReceiver releases) {
    using asio::experimental::awaitable_operators::operator||;
    auto pruning = deps_.updater->prune_staged(settings_.running_version);
    co_await std::move(pruning);
    // The first check waits `first_delay`, and each later tick adds `interval` to the previous
    // deadline, not to the time the check ended. For example, a 30 s delay and a 6 h interval give
    // ticks at t+30 s, t+6 h 30 s, and so on.
    auto next_check = deps_.time->steady_now() + settings_.first_delay;
    for (;;) {
      // There is no idle timer when nothing is staged, so the loop never wakes just to find
      // nothing to install. Once an apply has started, the timer is dropped so the apply is not
      // attempted again.
      const bool idle_arm = (agent_ || app_) && !apply_started_;
      const auto idle_at = deps_.time->steady_now() + settings_.idle_sleep;
      auto stopped = shutdown_.cancelled();
      auto arrived = releases.ready();
      auto tick = deps_.time->wait_until(next_check);
      auto asked = deps_.check_now->notified();
      // `woke` is the position of the first awaitable to finish: 0 stopped, 1 arrived, 2 tick, 3
      // asked, 4 idle. Index 4 can only occur on the armed branch.
      std::size_t woke = 0;
      if (idle_arm) {
        auto idle = deps_.time->wait_until(idle_at);
        auto which = co_await (std::move(stopped) || std::move(arrived) || std::move(tick) ||
                               std::move(asked) || std::move(idle));
        woke = which.index();
      } else {
        auto which = co_await (std::move(stopped) || std::move(arrived) || std::move(tick) ||
                               std::move(asked));
        woke = which.index();
      }
      // Shutdown can win a race with another operand, so it is checked after every wake before any
      // work is done.
      if (shutdown_.is_cancelled()) co_return;
      switch (woke) {
        case 1: {
          auto next = releases.try_recv();
          if (!next) {
            // An empty channel only loops again; a closed one ends the task.
            if (next.error() == runtime::TryRecvError::Closed) co_return;
            break;
          }
          auto handled = handle_release(std::move(*next));
          co_await std::move(handled);
          break;
        }
        case 2:
          // A tick missed while busy comes at once on the next turn.
          next_check += settings_.interval;
          co_await check();
          break;
        case 3:
          co_await check();
          break;
        case 4:
          co_await try_install();
          break;
        default:
          break;
      }
    }
  }

 private:
  // A failed app staging is logged but does not skip the agent release query. A successful one
  // replaces the app update held before.
  asio::awaitable<void> check() {
    auto app = deps_.updater->stage_app_update(shutdown_);
    auto app_staged = co_await std::move(app);
    // Cancellation is checked after each await, so nothing is logged or stored once shutdown has
    // begun.
    if (shutdown_.is_cancelled()) co_return;
    if (!app_staged) {
      log::warn(kServiceTarget, "atualização do app falhou",
                {{"error", domain::update_error_message(app_staged.error())}});
    } else {
      app_ = std::move(*app_staged);
    }
    auto offered = deps_.api->check_update(shutdown_);
    auto offer = co_await std::move(offered);
    if (shutdown_.is_cancelled()) co_return;
    if (!offer) {
      log::debug(kServiceTarget, "consulta de atualização falhou",
                 {{"error", offer.error().message}});
      co_return;
    }
    // The reply was received, but no release is offered.
    if (!*offer) co_return;
    auto handled = handle_release(std::move(**offer));
    co_await std::move(handled);
  }

  // A release the updater rejects, or one whose version is already staged, leaves the status
  // untouched. Otherwise the status shows it as available, not staged and not applying before the
  // download, so the control sees it during the transfer.
  asio::awaitable<void> handle_release(domain::Release release) {
    auto accepting = deps_.updater->accepts_release(release, settings_.running_version);
    if (!co_await std::move(accepting)) co_return;
    if (agent_ && agent_->release.version == release.version) co_return;
    UpdateStatus status = deps_.control->update_status();
    status.available = release.version;
    status.staged = false;
    status.applying = false;
    status.last_error.reset();
    status.notes = release.notes;
    status.sha256 = release.sha256;
    status.size = release.size;
    deps_.control->set_update_status(status);
    // Without self-update, the status still advertises the version, but nothing is staged and the
    // idle timer stays unarmed.
    if (!deps_.updater->can_self_update()) {
      log::info(kCheckTarget, "nova versão do agente disponível; atualize pelo pacote do sistema",
                {{"version", release.version}});
      co_return;
    }
    auto staging = deps_.updater->stage_update(release, shutdown_);
    auto staged = co_await std::move(staging);
    // A transfer abandoned because the pass ends is no failure of the release.
    if (shutdown_.is_cancelled()) co_return;
    // The status is read again because it may have changed during the download; only the staged
    // and error fields are overwritten.
    status = deps_.control->update_status();
    if (!staged) {
      const std::string error = domain::update_error_message(staged.error());
      log::warn(kCheckTarget, "atualização recusada",
                {{"version", release.version}, {"error", error}});
      status.last_error = error;
      deps_.control->set_update_status(status);
      co_return;
    }
    log::info(kCheckTarget, "atualização baixada e verificada; aplica quando a fila esvaziar",
              {{"version", release.version}, {"path", staged->string()}});
    status.staged = true;
    status.last_error.reset();
    deps_.control->set_update_status(status);
    // A later release replaces an earlier staged one, so only the newest staged agent update is
    // kept.
    agent_ = StagedUpdate{std::move(release), std::move(*staged)};
  }

  // At most one install runs per idle wake. The agent update goes first, and the app installer
  // runs only when no agent update is staged.
  asio::awaitable<void> try_install() {
    auto idle_check = deps_.is_idle();
    const bool idle = co_await std::move(idle_check);
    if (!idle || !deps_.control->update_due()) co_return;
    if (agent_) {
      auto starting = deps_.updater->start_apply(agent_->release, agent_->path);
      // A true result disarms the idle timer in `run`; a false one leaves it armed to try again on
      // the next idle wake.
      apply_started_ = co_await std::move(starting);
      if (apply_started_) {
        log::info(kCheckTarget, "aplicando atualização; o serviço vai reiniciar",
                  {{"version", agent_->release.version}});
        UpdateStatus status = deps_.control->update_status();
        status.applying = true;
        status.last_error.reset();
        deps_.control->set_update_status(status);
      }
      co_return;
    }
    if (app_) {
      log::info(kServiceTarget, "instalando a versão nova do app; o serviço vai reiniciar",
                {{"version", app_->release.version}});
      auto installing = deps_.updater->run_app_installer(*app_);
      const AppInstallerRun run = co_await std::move(installing);
      // Only `Started` counts as begun; any other result keeps the idle timer armed while `app_`
      // is still held.
      apply_started_ = run == AppInstallerRun::Started;
      // Gone from the disk: the next check stages it afresh; until then there is nothing to run.
      if (run == AppInstallerRun::Discarded) app_.reset();
    }
  }

  UpdaterDeps deps_;
  UpdaterSettings settings_;
  runtime::CancelToken shutdown_;
  std::optional<StagedUpdate> agent_;
  std::optional<StagedUpdate> app_;
  bool apply_started_ = false;
};

}  // namespace

// A current job means busy without reading the queue; otherwise idle only when the queue view is
// empty.
asio::awaitable<bool> is_idle_for_update(std::shared_ptr<Control> control,
                                         std::shared_ptr<QueueSnapshot> queue) {
  if (control->agent_status().current_job) co_return false;
  auto viewing = queue->queue_view();
  auto view = co_await std::move(viewing);
  co_return view.empty();
}

// Builds the loop and runs it to its end; its state is gone when the coroutine finishes.
asio::awaitable<void> run_updater(UpdaterDeps deps, UpdaterSettings settings,
                                  UpdateReceiver releases, runtime::CancelToken shutdown) {
  UpdaterLoop loop(std::move(deps), std::move(settings), std::move(shutdown));
  co_await loop.run(std::move(releases));
}

}  // namespace ovra::application
