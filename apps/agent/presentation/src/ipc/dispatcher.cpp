/*
 * Serves the agent's local IPC methods. dispatch looks the name up in the shared method table,
 * decodes its parameters, calls the running agent's ports and returns a JSON object or an
 * IpcError. For callers without mutate rights, the methods that hold a blocking-pool thread are
 * serialized through one async mutex. Config changes are saved off the io thread and followed by a
 * delayed restart. agent_pipe_server is a factory: given a runtime context, it builds a dispatcher
 * and serves it on the agent's pipe together with an event subscriber and the shutdown token.
 */
#include "ovra/presentation/ipc/dispatcher.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "ovra/application/agent/async_mutex.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/control/status.hpp"
#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/build_info.hpp"
#include "ovra/domain/pause.hpp"
#include "ovra/domain/printer_json.hpp"
#include "ovra/domain/utf8.hpp"
#include "ovra/infrastructure/log_tail.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/ipc_methods/methods.hpp"
#include "ovra/presentation/ipc/params.hpp"
#include "ovra/presentation/ipc/results.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::presentation::ipc {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using Result = std::expected<json, IpcError>;
using ipc_methods::Method;

namespace {

// Log target for the messages this file writes.
constexpr std::string_view kTarget = "ovra_presentation::ipc";
// Used when history.list gives no limit.
constexpr std::uint64_t kHistoryDefault = 100;
// Cap on a requested history limit: 1000 asked becomes 500.
constexpr std::uint64_t kHistoryMaximum = 500;
// Used when logs.tail gives no line count.
constexpr std::uint64_t kLogLinesDefault = 200;
// Cap on requested log lines: 5000 asked becomes 2000.
constexpr std::uint64_t kLogLinesMaximum = 2000;

// Converts minutes to seconds, for example 30 gives 1800. Absent or zero gives nullopt, a pause
// with no end. A count whose product with 60 would overflow the seconds rep saturates to
// seconds::max.
std::optional<std::chrono::seconds> pause_length(std::optional<std::uint64_t> minutes) {
  if (!minutes || *minutes == 0) return std::nullopt;
  constexpr auto kMaxMinutes =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max() / 60);
  // pause_until bounds the end itself; only the product must not wrap.
  if (*minutes > kMaxMinutes) return std::chrono::seconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*minutes * 60));
}

// One-key result object. Built outside the coroutines: g++ 12 rejects braced JSON objects with
// literal keys inside a coroutine body.
json object_with(std::string_view key, json value) {
  // Starts as an explicit object, so callers can add more keys to the result.
  json out = json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

IpcError unknown_method(const std::string& method) {
  return ipc_error("unknown_method", "método desconhecido: " + method);
}

// For example, flag "discarded" and job "j1" give {"discarded": true, "job_id": "j1"}.
json job_result(std::string_view flag, const std::string& job_id) {
  json out = object_with(flag, true);
  out["job_id"] = job_id;
  return out;
}

// Dispatches each IPC method against one runtime context. ports_ supplies the version string and
// the test-page, doctor, scan and install tools. executor_ is where delayed restarts are
// scheduled.
class AgentDispatcher final : public MethodDispatcher {
 public:
  AgentDispatcher(RuntimeContext context, asio::any_io_executor executor, MethodPorts ports)
      : context_(std::move(context)), executor_(std::move(executor)), ports_(std::move(ports)) {}

  awaitable<Result> dispatch(std::string method, json params, bool can_mutate) override {
    const auto* row = ipc_methods::find_method(method);
    // Names missing from the table fail before any turn is taken.
    if (row == nullptr) co_return std::unexpected(unknown_method(method));
    const auto& agent = *context_.agent;
    std::optional<application::AsyncMutex::Guard> turn;
    // The guard lives until dispatch returns, so a caller without rights holds the turn for the
    // whole method. Callers with rights never wait here.
    if (!can_mutate && waits_on_pool(row->id)) {
      auto lock = pool_turns_.lock();
      turn.emplace(co_await std::move(lock));
    }
    // No default: a method added to the table and not served here fails to compile.
    switch (row->id) {
      case Method::Version:
        co_return version(can_mutate);
      case Method::Status:
        co_return co_await status();
      case Method::PrintersList:
        // Answered from the cached list without asking the spooler.
        co_return object_with("printers",
                              domain::printers_to_json(agent.printers()->cached_printers()));
      case Method::PrintersRescan: {
        auto listing = agent.printers()->refresh_printers();
        auto printers = co_await std::move(listing);
        // Wakes whoever waits on the rescan signal after the fresh list is in, then returns that
        // list.
        agent.rescan_signal()->notify_one();
        co_return object_with("printers", domain::printers_to_json(printers));
      }
      case Method::PrintersTest:
        co_return co_await test_page(params);
      case Method::PrintersScanNetwork:
        co_return co_await scan_network();
      case Method::PrintersInstall:
        co_return co_await install(params);
      case Method::QueueList: {
        auto view = agent.queue_snapshot()->queue_view();
        co_return object_with("items", queue_entries_to_json(co_await std::move(view)));
      }
      case Method::QueueDiscard:
        co_return co_await discard(params);
      case Method::QueueRetry:
        co_return co_await retry(params);
      case Method::Pause: {
        auto decoded = read_params<Method::Pause>(params);
        if (!decoded) co_return std::unexpected(decoded.error());
        auto paused = agent.control()->pause_for(pause_length(decoded->minutes));
        co_return domain::pause_to_json(co_await std::move(paused));
      }
      case Method::Resume: {
        auto resumed = agent.control()->resume_printing();
        co_return domain::pause_to_json(co_await std::move(resumed));
      }
      case Method::HistoryList:
        co_return co_await history(params);
      case Method::HistoryReprint:
        co_return co_await reprint(params);
      case Method::DoctorRun:
        co_return co_await doctor();
      case Method::Reconnect:
        // The reply only confirms the request; it is sent without waiting for the reconnect.
        agent.control()->request_reconnect();
        co_return object_with("requested", true);
      case Method::ConfigGet:
        // Served from the config loaded at start, not read again from disk.
        co_return config_view(context_.loaded);
      case Method::ConfigSet:
        co_return co_await config_set(params);
      case Method::LogsTail:
        co_return co_await logs_tail(params);
      case Method::UpdateDefer:
        co_return update_defer(params);
      case Method::StationDisconnect:
        co_return co_await disconnect();
      case Method::EventsSubscribe:
        // Only acknowledged here; events reach the client through the subscriber given to the pipe
        // server.
        co_return object_with("subscribed", true);
    }
    // Reached only if row->id holds a value outside the enum's listed cases.
    co_return std::unexpected(unknown_method(method));
  }

 private:
  // Lists every method in the table whatever the caller's rights; can_mutate echoes those rights
  // back to the caller.
  json version(bool can_mutate) const {
    json methods = json::array();
    for (const auto& m : ipc_methods::kMethods) methods.push_back(std::string(m.name));
    return json{{"can_mutate", can_mutate},
                {"methods", std::move(methods)},
                {"os", std::string(build::kOs)},
                {"version", ports_.version}};
  }

  json status_report(const application::AgentStatus& connection, const domain::Pause& pause,
                     std::size_t queue_len, std::size_t printers_count, bool paused,
                     const application::UpdateStatus& update) const {
    return json{{"api_url", context_.loaded.config.api_url},
                {"connection", application::status_to_json(connection)},
                {"pause", domain::pause_to_json(pause)},
                {"paused", paused},
                {"printers_count", printers_count},
                {"queue_len", queue_len},
                {"station_name", context_.loaded.config.station_name},
                {"update", application::update_status_to_json(update)},
                {"version", ports_.version}};
  }

  // Connection, pause and update state are read straight from control; only the queue view is
  // awaited.
  awaitable<Result> status() const {
    const auto& agent = *context_.agent;
    const auto& control = *agent.control();
    const auto connection = control.agent_status();
    const auto pause = control.pause_state();
    auto view = agent.queue_snapshot()->queue_view();
    const auto queue_len = (co_await std::move(view)).size();
    const auto printers_count = agent.printers()->cached_printers().size();
    // Judged against control's own clock, so a timed pause past its end reports paused false while
    // pause still shows it.
    const bool paused = pause_in_effect(pause, control.control_now());
    const auto update = control.update_status();
    co_return status_report(connection, pause, queue_len, printers_count, paused, update);
  }

  awaitable<Result> discard(const json& params) const {
    auto decoded = read_params<Method::QueueDiscard>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    const auto& agent = *context_.agent;
    auto cancel =
        agent.job_cancellation()->cancel_job(decoded->job_id, domain::HistoryOutcome::Discarded);
    // Each CancelOutcome is handled. Only Discarded goes on to tell the service.
    switch (co_await std::move(cancel)) {
      case application::CancelOutcome::AlreadyPrinting:
        co_return std::unexpected(ipc_error("already_printing", kAlreadyPrintingMessage));
      case application::CancelOutcome::NotPending:
        co_return std::unexpected(ipc_error("not_found", kNotPendingMessage));
      case application::CancelOutcome::Discarded:
        break;
    }
    // Tells the service the job will not be printed; a transport that has ended hears nothing.
    auto sent = agent.report_sender().send(domain::report::Canceled{decoded->job_id});
    (void)co_await std::move(sent);
    co_return job_result("discarded", decoded->job_id);
  }

  awaitable<Result> retry(const json& params) const {
    auto decoded = read_params<Method::QueueRetry>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    const auto& agent = *context_.agent;
    auto view = agent.queue_snapshot()->queue_view();
    const auto entry = find_queued_job(co_await std::move(view), decoded->job_id);
    if (!entry) co_return std::unexpected(ipc_error("not_found", kNotPendingMessage));
    // Only an entry already waiting to retry can be hurried. retry_now takes no job id; the id
    // only shapes the reply.
    if (entry->state != application::QueueEntryState::Retrying) {
      co_return std::unexpected(ipc_error("not_retrying", kNotRetryingMessage));
    }
    agent.control()->retry_now();
    co_return job_result("retrying", decoded->job_id);
  }

  awaitable<Result> history(const json& params) const {
    auto decoded = read_params<Method::HistoryList>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    const std::size_t limit =
        decoded->limit ? std::min(*decoded->limit, kHistoryMaximum) : kHistoryDefault;
    // limit and outcome are captured by value, and the store is handed to the lambda by
    // history()->run.
    auto listing = context_.agent->history()->run(
        [limit, outcome = decoded->outcome](application::HistoryStore& store) {
          return store.list(limit, outcome);
        });
    auto entries = io_error_to_ipc(co_await std::move(listing));
    if (!entries) co_return std::unexpected(entries.error());
    co_return object_with("items", history_entries_to_json(*entries));
  }

  awaitable<Result> reprint(const json& params) const {
    auto decoded = read_params<Method::HistoryReprint>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    auto request = context_.api->request_reprint(decoded->job_id, context_.agent->shutdown_token());
    auto created = co_await std::move(request);
    if (!created) {
      const auto* status = std::get_if<infrastructure::api_error::Status>(&created.error());
      // 401 and 403 become "unauthorized", so a client can tell refused credentials apart. Other
      // statuses and non-status errors become "api".
      const bool refused = status && (status->status == 401 || status->status == 403);
      co_return std::unexpected(ipc_error(refused ? "unauthorized" : "api",
                                          infrastructure::api_error_message(created.error())));
    }
    co_return object_with("job_id", created->id);
  }

  awaitable<Result> disconnect() const {
    // The request is tied to the agent's shutdown token.
    auto request = context_.api->disconnect_station(context_.agent->shutdown_token());
    auto done = co_await std::move(request);
    if (!done) {
      co_return std::unexpected(ipc_error("api", infrastructure::api_error_message(done.error())));
    }
    // Logged as a warning because the station no longer belongs to the account.
    log::warn(kTarget, "estação desconectada da conta pela interface local");
    co_return object_with("disconnected", true);
  }

  awaitable<Result> test_page(const json& params) const {
    auto decoded = read_params<Method::PrintersTest>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    // An empty printer name is rejected before any printing work starts.
    if (decoded->printer.empty()) co_return std::unexpected(bad_params(kPrinterRequiredMessage));
    auto op = print_test_page(context_.loaded.config, std::move(decoded->printer), decoded->format,
                              ports_.test_page);
    auto printed = co_await std::move(op);
    if (!printed) co_return std::unexpected(ipc_error("print_failed", printed.error()));
    json out = object_with("format", std::string(domain::job_format_wire(printed->second)));
    out["printer"] = std::move(printed->first);
    co_return out;
  }

  awaitable<Result> doctor() const {
    // Without an API the doctor receives a null client.
    auto port = ports_.doctor(context_.loaded, context_.api ? context_.api->client() : nullptr);
    auto op = port->run();
    const auto report = co_await std::move(op);
    co_return doctor_report_to_json(report);
  }

  awaitable<Result> scan_network() const {
    auto op = guarded_scan(ports_.scan);
    auto scanned = co_await std::move(op);
    if (!scanned) {
      // A scan already running is reported as "busy"; any other failure is read as an IoError.
      if (const auto* busy = std::get_if<ScanBusy>(&scanned.error())) {
        co_return std::unexpected(ipc_error("busy", busy->message));
      }
      co_return std::unexpected(io_error_to_ipc(std::get<domain::IoError>(scanned.error())));
    }
    // Printers already in the cache or among the configured network entries are dropped, so only
    // new discoveries are returned.
    const auto known = known_endpoints(context_.agent->printers()->cached_printers(),
                                       context_.loaded.config.printers.network);
    co_return object_with(
        "printers", discovered_printers_to_json(unknown_discoveries(std::move(*scanned), known)));
  }

  awaitable<Result> install(const json& params) const {
    auto decoded = read_params<Method::PrintersInstall>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    // Trimmed before validation, so surrounding white space neither fails the check nor reaches
    // CUPS.
    std::string name(domain::utf8::trim_white_space(decoded->name));
    std::string host(domain::utf8::trim_white_space(decoded->host));
    const std::uint16_t port = decoded->port;
    if (auto refused = infrastructure::printer::validate_printer_name(name, host, port)) {
      co_return std::unexpected(bad_params(*refused));
    }
    // Copies are captured, so the blocking thread owns everything it reads.
    auto op =
        runtime::run_blocking([name, host, port, kind = decoded->kind, tools = ports_.install] {
          return infrastructure::printer::install_network_printer(name, host, port, kind, tools);
        });
    auto installed = co_await std::move(op);
    if (!installed) co_return std::unexpected(ipc_error("install_failed", installed.error()));
    // The agent lists, and prints to, the printer by its queue's name.
    name = infrastructure::printer::cups_queue_name(name);
    log::info(kTarget, "impressora de rede instalada no CUPS",
              {{"printer", name}, {"host", host}, {"driver", *installed}});
    auto forget =
        runtime::run_blocking([this, host, port] { return forget_configured(host, port); });
    // A failure here is returned even though CUPS already has the printer, and no restart is
    // scheduled.
    if (auto saved = co_await std::move(forget); !saved) co_return std::unexpected(saved.error());
    // The restart is requested before the reply is built, and "restarting": true tells the client
    // to expect it.
    delayed_restart(executor_, RestartRequest{context_.restart, context_.agent->shutdown_token()});
    json out = object_with("driver", std::move(*installed));
    out["name"] = std::move(name);
    out["restarting"] = true;
    co_return out;
  }

  // The configured network printer on the installed host and port goes: the CUPS queue now
  // stands for it. The file is only written when the pass runs with such an entry. Blocks while
  // another save of the file, in any process, is under way.
  std::expected<void, IpcError> forget_configured(const std::string& host,
                                                  std::uint16_t port) const {
    const auto& configured = context_.loaded.config.printers.network;
    // A first pass over the loaded config: when no entry matches host and port, the file is never
    // touched.
    if (without_endpoint(configured, host, port).size() == configured.size()) return {};
    // Uses the same path that config_set writes.
    const auto path = infrastructure::config_path(context_.loaded.source_path);
    // From the file as it is now: a config.set saved since the pass began must not be undone.
    auto saved = infrastructure::config_update(path, [&](const domain::Config& current) {
      infrastructure::ConfigPatch patch;
      patch.network_printers = without_endpoint(current.printers.network, host, port);
      return patch;
    });
    if (!saved) return std::unexpected(ipc_error("invalid_config", saved.error()));
    return {};
  }

  // The updater reads the deferral through the control state before it installs anything.
  Result update_defer(const json& params) const {
    // defer_update stores the Unix time as it arrives. The reply shows the update status that
    // results.
    auto decoded = read_params<Method::UpdateDefer>(params);
    if (!decoded) return std::unexpected(decoded.error());
    auto& control = *context_.agent->control();
    control.defer_update(decoded->until_unix);
    return object_with("update", application::update_status_to_json(control.update_status()));
  }

  // Read on the blocking pool: a large log must not stall the io thread's transport and worker.
  awaitable<Result> logs_tail(const json& params) const {
    auto decoded = read_params<Method::LogsTail>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    // No count gives 200 and any count is capped at 2000; an explicit 0 stays 0.
    const std::uint64_t count =
        decoded->lines ? std::min(*decoded->lines, kLogLinesMaximum) : kLogLinesDefault;
    auto op =
        runtime::run_blocking([dir = infrastructure::logs_dir(context_.loaded.config), count] {
          return infrastructure::tail_latest_log(dir, count);
        });
    auto lines = io_error_to_ipc(co_await std::move(op));
    if (!lines) co_return std::unexpected(lines.error());
    co_return object_with("lines", *lines);
  }

  // Saved on the blocking pool: the save may wait for another process's save of the file.
  awaitable<Result> config_set(const json& params) const {
    auto decoded = read_params<Method::ConfigSet>(params);
    if (!decoded) co_return std::unexpected(decoded.error());
    infrastructure::ConfigPatch patch;
    patch.station_name = std::move(decoded->station_name);
    patch.poll_interval_secs = decoded->poll_interval_secs;
    patch.log_level = std::move(decoded->log_level);
    patch.network_printers = std::move(decoded->network_printers);
    const auto path = infrastructure::config_path(context_.loaded.source_path);
    auto op = runtime::run_blocking(
        [path, patch = std::move(patch)] { return infrastructure::config_save(path, patch); });
    auto saved = co_await std::move(op);
    // A rejected patch returns "invalid_config" and schedules no restart.
    if (!saved) co_return std::unexpected(ipc_error("invalid_config", saved.error()));
    // The restart is scheduled only after a successful save.
    delayed_restart(executor_, RestartRequest{context_.restart, context_.agent->shutdown_token()});
    // The config shown is the one config_save returned. The path is rendered lossily, so bytes
    // that are not UTF-8 cannot break the JSON.
    co_return json{{"config", settings_view(*saved)},
                   {"path", domain::utf8::to_lossy(path.native())},
                   {"restarting", true}};
  }

  // Methods anyone may call that hold a thread of the blocking pool while the spooler or the
  // disk answers (a spooler that never answers holds it for its whole time limit).
  static bool waits_on_pool(Method id) {
    return id == Method::PrintersTest || id == Method::PrintersRescan || id == Method::DoctorRun ||
           id == Method::LogsTail;
  }

  RuntimeContext context_;
  asio::any_io_executor executor_;
  MethodPorts ports_;
  // Connections without rights take turns at those methods, so that however many a local account
  // opens they hold at most one pool thread: printing and the stores keep the others.
  application::AsyncMutex pool_turns_;
};

}  // namespace

// A linear scan that returns a copy of the first matching entry, or nullopt when none matches.
std::optional<application::QueueEntryView> find_queued_job(
    const std::vector<application::QueueEntryView>& entries, std::string_view job_id) {
  for (const auto& entry : entries) {
    if (entry.job_id == job_id) return entry;
  }
  return std::nullopt;
}

// A pause holds while it is set and either has no end or has not reached it. With an end of 1000,
// now 999 counts as paused and now 1000 does not.
bool pause_in_effect(const domain::Pause& pause, std::int64_t now_unix) {
  return pause.paused && (!pause.until_unix || now_unix < *pause.until_unix);
}

// The dispatcher is shared, so the pipe server can keep it for as long as it serves.
std::shared_ptr<MethodDispatcher> make_agent_dispatcher(RuntimeContext context,
                                                        asio::any_io_executor executor,
                                                        MethodPorts ports) {
  return std::make_shared<AgentDispatcher>(std::move(context), std::move(executor),
                                           std::move(ports));
}

namespace {
// A coroutine of its own with everything by value: the captures of a lambda would live in the
// std::function, not in the coroutine's frame.
awaitable<void> serve_agent_pipe(RuntimeContext context, Authorizer authorize,
                                 PipeServerSettings settings, MethodPorts ports) {
  // Pipe name, control and token are read from the context before the context is moved into the
  // dispatcher.
  auto executor = co_await asio::this_coro::executor;
  const auto endpoint = infrastructure::pipe_name(context.loaded.config);
  auto control = context.agent->control();
  auto token = context.agent->shutdown_token();
  PipeServerContext server{
      make_agent_dispatcher(std::move(context), executor, std::move(ports)),
      [control] { return control->subscribe_events(); },
      std::move(token),
      std::move(authorize),
      settings,
  };
  co_await serve_pipe(endpoint, std::move(server));
}
}  // namespace

// ports() is called once for each context served, so every pipe server gets its own set of ports.
PipeServer agent_pipe_server(Authorizer authorize, PipeServerSettings settings,
                             std::function<MethodPorts()> ports) {
  return [authorize = std::move(authorize), settings,
          ports = std::move(ports)](RuntimeContext context) {
    return serve_agent_pipe(std::move(context), authorize, settings, ports());
  };
}

}  // namespace ovra::presentation::ipc
