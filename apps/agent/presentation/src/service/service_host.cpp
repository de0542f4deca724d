#include "ovra/presentation/service/service_host.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <optional>

#include "block_on.hpp"
#include "ovra/presentation/service/notify.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::presentation {

namespace asio = boost::asio;
using Result = std::expected<void, std::string>;

namespace {

// Runs on the io thread: the signal watch lives exactly as long as the loop. The first signal
// cancels `token` and calls `on_stop`; any further one cancels `hurry`.
// `before_loop` runs once the signals are watched; its failure ends the run before the loop.
asio::awaitable<Result> watch_and_run(RunLoop loop, runtime::CancelToken token,
                                      std::function<Result()> before_loop,
                                      std::function<void()> on_stop) {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  runtime::CancelToken hurry;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        // The watch's own end is no signal; a failed wait stops the run as a signal would.
        if (ec == asio::error::operation_aborted) return;
        if (token.is_cancelled()) {
          hurry.cancel();
          return;
        }
        token.cancel();
        if (on_stop) on_stop();
        if (!ec) signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);
  Result result = before_loop ? before_loop() : Result{};
  if (result) {
    auto run = loop(token, hurry);
    result = co_await std::move(run);
  }
  signals.cancel();
  // The cancelled wait's handler runs before this frame, which it refers to, is gone.
  co_await asio::post(executor, asio::use_awaitable);
  co_return result;
}

Result host(RunLoop loop, std::function<Result()> before_loop, std::function<void()> on_stop) {
  return detail::block_on([&] {
    return watch_and_run(std::move(loop), runtime::CancelToken(), std::move(before_loop),
                         std::move(on_stop));
  });
}

Result service_failed(std::string error) {
  log::error(kServiceHostTarget, "serviço encerrou com erro", {{"error", error}});
  return std::unexpected(std::move(error));
}

}  // namespace

Result run_foreground(RunLoop loop) { return host(std::move(loop), nullptr, nullptr); }

Result run_as_service(RunLoop loop, ServiceHostHooks hooks) {
  if (!hooks.notify_socket) return std::unexpected(std::string(kNoServiceManager));
  const std::string socket = *hooks.notify_socket;
  bool ready = false;
  bool stopping = false;
  std::optional<std::string> stopping_failed;
  // As soon as the stop begins: systemd then knows the wait for a print is part of a stop.
  const auto report_stopping = [&] {
    // Without READY=1 systemd never saw the service run; there is nothing to report stopping.
    if (!ready || stopping) return;
    stopping = true;
    if (auto sent = notify_service_manager(socket, kNotifyStopping); !sent) {
      stopping_failed = sent.error().to_string();
    }
  };
  Result result = host(
      std::move(loop),
      [&]() -> Result {
        if (auto sent = notify_service_manager(socket, kNotifyReady); !sent) {
          return std::unexpected(sent.error().to_string());
        }
        ready = true;
        if (hooks.before_start) hooks.before_start();
        return {};
      },
      report_stopping);
  report_stopping();
  if (stopping_failed) result = std::unexpected(std::move(*stopping_failed));
  if (!result) return service_failed(std::move(result.error()));
  return {};
}

}  // namespace ovra::presentation
