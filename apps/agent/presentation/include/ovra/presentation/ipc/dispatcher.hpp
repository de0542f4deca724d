#pragma once

// The control socket's methods over one pass of the agent: each request reads the agent's
// current state through the pass's RuntimeContext; nothing is kept between requests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/agent/queue_view.hpp"
#include "ovra/application/ports/doctor.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/net/http_client.hpp"
#include "ovra/infrastructure/printer/install.hpp"
#include "ovra/presentation/ipc/network_printers.hpp"
#include "ovra/presentation/ipc/server.hpp"
#include "ovra/presentation/ipc/test_page.hpp"
#include "ovra/presentation/run/run_loop.hpp"

namespace ovra::presentation::ipc {

inline constexpr std::string_view kNotPendingMessage = "trabalho não está pendente na fila local";
inline constexpr std::string_view kNotRetryingMessage =
    "o trabalho não está esperando nova tentativa";
inline constexpr std::string_view kAlreadyPrintingMessage =
    "o trabalho já está imprimindo e não pode ser descartado";

// The first entry of that exact id.
std::optional<application::QueueEntryView> find_queued_job(
    const std::vector<application::QueueEntryView>& entries, std::string_view job_id);

// The effective pause: paused, and no end or an end still ahead of `now_unix`.
bool pause_in_effect(const domain::Pause& pause, std::int64_t now_unix);

inline constexpr std::string_view kPrinterRequiredMessage = "printer é obrigatório";

// What the methods reach outside the agent: the test page's printers, the diagnosis (given the
// pass's configuration and the process's HTTP client), the CUPS tools of an install and the
// network scan; and the agent's version they report.
struct MethodPorts {
  std::string version;
  TestPagePorts test_page;
  std::function<std::unique_ptr<application::DoctorPort>(
      infrastructure::LoadedConfig, std::shared_ptr<infrastructure::HttpClient>)>
      doctor;
  infrastructure::printer::InstallTools install;
  NetworkScanPorts scan;
};

// The methods of one pass; `executor` runs the delayed restart of config.set and
// printers.install.
std::shared_ptr<MethodDispatcher> make_agent_dispatcher(RuntimeContext context,
                                                        boost::asio::any_io_executor executor,
                                                        MethodPorts ports);

// The pass's control socket at the configuration's ipc_path, served by the agent's methods.
PipeServer agent_pipe_server(Authorizer authorize, PipeServerSettings settings,
                             std::function<MethodPorts()> ports);

}  // namespace ovra::presentation::ipc
