#pragma once

// The two hosts of the run loop: the foreground run in a terminal and the systemd service.
// Both make the process-wide cancellation token, cancel it on SIGTERM or SIGINT, and run the
// loop on one runtime until it ends. A second signal cancels the hurry token: the stop then
// stops waiting for a print still under way (its outcome, not yet saved, is replayed at the
// next start).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ovra/runtime/cancel_token.hpp"

namespace ovra::presentation {

// The run loop as the hosts see it: runs passes until `shutdown` is cancelled or a pass fails;
// once `hurry` is cancelled too, the stop waits for nothing that can be picked up again later.
using RunLoop = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    runtime::CancelToken shutdown, runtime::CancelToken hurry)>;

// The service manager's side, replaceable in tests.
struct ServiceHostHooks {
  // Where status reports go; nothing means the process was not started by systemd.
  std::optional<std::string> notify_socket;
  // Runs after READY=1 and before the loop (the desktop program's pending update).
  std::function<void()> before_start;
};

inline constexpr const char* kServiceHostTarget = "ovra_presentation::service";

// Runs the loop on a new runtime until it ends; SIGTERM and SIGINT cancel its token.
std::expected<void, std::string> run_foreground(RunLoop loop);

// The service: without a notify socket it cannot start and says so. Otherwise it reports
// READY=1, runs the hook and the loop, and reports STOPPING=1 as soon as the stop begins (the
// first signal, or the loop's own end), not after the waits of the stop. Any
// failure is logged as "serviço encerrou com erro" and returned, so the process ends with
// status 1 and systemd restarts it.
std::expected<void, std::string> run_as_service(RunLoop loop, ServiceHostHooks hooks);

// The text of the failure to start outside systemd.
inline constexpr const char* kNoServiceManager =
    "o serviço só pode ser iniciado pelo systemd (NOTIFY_SOCKET não definido); use `ovra-agent "
    "run` para rodar em primeiro plano";

}  // namespace ovra::presentation
