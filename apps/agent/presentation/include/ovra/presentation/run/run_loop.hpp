#pragma once

// The run loop: the agent in passes, each built afresh from the configuration of the moment,
// until the process-wide token is cancelled. A pass that asked for a restart, or whose agent lost
// a task to an exception, is followed by one on the configuration reloaded from the same file.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/application/agent/agent.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::presentation {

// What one pass runs and what the control socket serves. Copies share the agent, its tasks'
// bindings and the restart flag.
struct RuntimeContext {
  infrastructure::LoadedConfig loaded;
  std::shared_ptr<infrastructure::HttpApi> api;
  std::shared_ptr<application::Agent> agent;
  // The cloud-side tasks bound to this agent; agent_run hands them their receiving ends once.
  application::AgentTasks tasks;
  // Set before the pass's token is cancelled by a restart request; never goes back to false.
  std::shared_ptr<std::atomic<bool>> restart = std::make_shared<std::atomic<bool>>(false);
};

// Sets the context's restart flag, then cancels its pass: the loop goes on with the reloaded
// configuration.
void request_restart(const RuntimeContext& context);

using RunResult = std::expected<void, std::string>;

// The composition root: a new agent for one pass from `loaded`, on the pass's token. Fails with
// the configuration's, the HTTP client's or the data folder's error text. Awaited on the io
// thread, so its disk work belongs on the blocking pool.
using AgentEntry = std::function<boost::asio::awaitable<std::expected<RuntimeContext, std::string>>(
    infrastructure::LoadedConfig loaded, runtime::CancelToken shutdown)>;

// The control socket's server for one pass; ends when the pass's token is cancelled.
using PipeServer = std::function<boost::asio::awaitable<void>(RuntimeContext context)>;

struct RunLoopHooks {
  // Left empty, the passes run without a control socket.
  PipeServer serve_pipe;
  // Reads the configuration again at a restart (the file it came from, else the search); runs on
  // the blocking pool.
  std::function<std::expected<infrastructure::LoadedConfig, std::string>(
      const std::optional<std::filesystem::path>& path)>
      reload;
  std::function<void(std::string_view level)> set_log_level;
  // How long a pass waits for its control socket's server once the agent has stopped.
  std::chrono::milliseconds pipe_join_limit = std::chrono::seconds(10);
  // How long the loop waits before the pass after one that lost a task to an exception, so that
  // a task failing at every start costs no more than the service manager's own restart would.
  std::chrono::milliseconds failed_task_restart_delay = std::chrono::seconds(5);
};

inline constexpr std::string_view kRunLoopTarget = "ovra_presentation";

// One pass: the control socket's server, then the agent's run until its token is cancelled,
// then up to `pipe_join_limit` (on the agent's time source) for the server. A pass that threw is
// the error, and so is an agent that has run already ("agente já em execução").
boost::asio::awaitable<RunResult> run_context(RuntimeContext context, PipeServer serve_pipe,
                                              std::chrono::milliseconds pipe_join_limit);

// Passes until `shutdown` is cancelled, or a pass ends without a restart request. A pass that lost
// a task is followed by the next one after `failed_task_restart_delay`. The first error (building
// a pass, running it, reloading) ends the loop.
boost::asio::awaitable<RunResult> run_agent_loop(infrastructure::LoadedConfig loaded,
                                                 AgentEntry entry, runtime::CancelToken shutdown,
                                                 RunLoopHooks hooks);

}  // namespace ovra::presentation
