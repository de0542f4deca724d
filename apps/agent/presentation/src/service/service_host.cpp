#include "ovra/presentation/service/service_host.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "block_on.hpp"
#include "ovra/presentation/service/notify.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::presentation {

namespace asio = boost::asio;
using Result = std::expected<void, std::string>;

namespace {

// Runs on the io thread: the signal watch lives exactly as long as the loop.
// `before_loop` runs once the signals are watched; its failure ends the run before the loop.
asio::awaitable<Result> watch_and_run(RunLoop loop, runtime::CancelToken token,
                                      std::function<Result()> before_loop) {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  signals.async_wait([token](const boost::system::error_code& ec, int) {
    // A failed wait stops the run as a signal would; only the watch's own end does not.
    if (ec != asio::error::operation_aborted) token.cancel();
  });
  Result result = before_loop ? before_loop() : Result{};
  if (result) {
    auto run = loop(token);
    result = co_await std::move(run);
  }
  signals.cancel();
  co_return result;
}

Result host(RunLoop loop, std::function<Result()> before_loop) {
  return detail::block_on([&] {
    return watch_and_run(std::move(loop), runtime::CancelToken(), std::move(before_loop));
  });
}

Result service_failed(std::string error) {
  log::error(kServiceHostTarget, "serviço encerrou com erro", {{"error", error}});
  return std::unexpected(std::move(error));
}

}  // namespace

Result run_foreground(RunLoop loop) { return host(std::move(loop), nullptr); }

Result run_as_service(RunLoop loop, ServiceHostHooks hooks) {
  if (!hooks.notify_socket) return std::unexpected(std::string(kNoServiceManager));
  const std::string socket = *hooks.notify_socket;
  bool ready = false;
  Result result = host(std::move(loop), [&]() -> Result {
    if (auto sent = notify_service_manager(socket, kNotifyReady); !sent) {
      return std::unexpected(sent.error().to_string());
    }
    ready = true;
    if (hooks.before_start) hooks.before_start();
    return {};
  });
  // Without READY=1 systemd never saw the service run; there is nothing to report stopping.
  if (ready) {
    if (auto stopping = notify_service_manager(socket, kNotifyStopping); !stopping) {
      result = std::unexpected(stopping.error().to_string());
    }
  }
  if (!result) return service_failed(std::move(result.error()));
  return {};
}

}  // namespace ovra::presentation
