#include "ovra/presentation/run/run_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::presentation {

namespace asio = boost::asio;

void request_restart(const RuntimeContext& context) {
  context.restart->store(true);
  context.agent->shutdown_token().cancel();
}

asio::awaitable<RunResult> run_context(RuntimeContext context, PipeServer serve_pipe,
                                       std::chrono::milliseconds pipe_join_limit) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<runtime::TaskHandle> pipe;
  if (serve_pipe) pipe = runtime::spawn(executor, serve_pipe(context), "pipe");

  RunResult result;
  try {
    auto run = application::agent_run(context.agent, std::move(context.tasks));
    if (auto ran = co_await std::move(run); !ran) {
      // Nothing was started and the token stays as it is: the server gets its full wait.
      result = std::unexpected(std::string(application::AlreadyRunning::kMessage));
    }
  } catch (...) {
    // agent_run has cancelled the pass and joined its tasks; the server follows the token.
    context.agent->shutdown_token().cancel();
    result = std::unexpected(runtime::describe(std::current_exception()));
  }
  if (result && context.agent->task_failed()) {
    // The failure itself was logged by the task's handler; the next pass starts it again.
    log::warn(kRunLoopTarget, "tarefa do agente terminou com falha; reiniciando");
    context.restart->store(true);
  }
  if (pipe) {
    auto join = pipe->join_for(pipe_join_limit, context.agent->time());
    co_await std::move(join);
  }
  co_return result;
}

asio::awaitable<RunResult> run_agent_loop(infrastructure::LoadedConfig loaded, AgentEntry entry,
                                          runtime::CancelToken shutdown, RunLoopHooks hooks) {
  infrastructure::LoadedConfig current = std::move(loaded);
  for (;;) {
    auto build = entry(current, shutdown.child());
    auto context = co_await std::move(build);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The io thread served on while the configuration was read and the pass built: a stop that
    // came meanwhile starts nothing more.
    if (shutdown.is_cancelled()) co_return RunResult{};
    const auto restart = context->restart;
    const auto agent = context->agent;
    auto pass = run_context(std::move(*context), hooks.serve_pipe, hooks.pipe_join_limit);
    if (auto ran = co_await std::move(pass); !ran) co_return ran;

    if (shutdown.is_cancelled() || !restart->load()) co_return RunResult{};
    if (agent->task_failed()) {
      auto pause = runtime::sleep_for(hooks.failed_task_restart_delay, shutdown, agent->time());
      if (!co_await std::move(pause)) co_return RunResult{};
    }
    // Reads the configuration file: off the io thread, which serves every other connection.
    auto reload = runtime::run_blocking(
        [reload = hooks.reload, path = current.source_path] { return reload(path); });
    auto reloaded = co_await std::move(reload);
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
    current = std::move(*reloaded);
    if (hooks.set_log_level) hooks.set_log_level(current.config.log_level);
    log::info(kRunLoopTarget, "reiniciando com a nova configuração");
  }
}

}  // namespace ovra::presentation
