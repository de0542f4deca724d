/*
 * Wires the agent together: from a Deployment and a Platform it builds the settings structs and
 * callbacks that the command line, the run loop, the control socket, the doctor, updates and
 * pairing use. agent_main fixes process-wide malloc and stdout behaviour, builds the Platform and
 * one SpoolerAttempts, then passes the CLI environment and command handlers to cli_main and shuts
 * logging down after it returns. Most callbacks capture the Deployment and Platform by value and
 * derive HTTP or configuration settings only when called. The same SpoolerAttempts pointer reaches
 * the test pages, the run loop's composition and the control socket's method ports.
 */
#include "agent/root.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/doctor/system_doctor.hpp"
#include "ovra/infrastructure/logging.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/pairing/pairing.hpp"
#include "ovra/infrastructure/platform/access_control.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/infrastructure/platform/peer_rights.hpp"
#include "ovra/infrastructure/printer/bounded.hpp"
#include "ovra/infrastructure/printer/discovery.hpp"
#include "ovra/infrastructure/printer/netscan.hpp"
#include "ovra/infrastructure/secret/token_vault.hpp"
#include "ovra/infrastructure/update/app_update.hpp"
#include "ovra/infrastructure/update/service_control.hpp"
#include "ovra/presentation/commands/doctor_command.hpp"
#include "ovra/presentation/commands/operators.hpp"
#include "ovra/presentation/commands/pair_commands.hpp"
#include "ovra/presentation/commands/update_apply.hpp"
#include "ovra/presentation/commands/update_command.hpp"
#include "ovra/presentation/service/notify.hpp"

namespace ovra::agent {

namespace asio = boost::asio;
using infrastructure::printer::SpoolerAttempts;
using Attempts = std::shared_ptr<SpoolerAttempts>;

namespace {

// The desktop update's programs, with this deployment's service-manager programs, run through
// the platform's runner.
infrastructure::AppUpdateTools app_update_tools(const infrastructure::UpdateTools& tools,
                                                const Platform& platform) {
  // Copies the three service-manager fields and shares the platform's runner, so the desktop
  // update starts its programs through the same runner as the rest of the agent.
  infrastructure::AppUpdateTools app;
  app.systemctl = tools.systemctl;
  app.launch.systemd_run = tools.systemd_run;
  app.launch.systemd_running = tools.systemd_running;
  app.launch.runner = platform.runner;
  return app;
}

// The update helper waits on its own thread: the platform's monotonic time, the thread's sleep.
std::function<runtime::TimeSource::time_point()> steady_now(const Platform& platform) {
  // Captures the TimeSource shared_ptr by value, so the function keeps the source alive after the
  // Platform it came from is gone.
  return [time = platform.time] { return time->steady_now(); };
}

// A real thread sleep, not an Asio timer: it blocks whichever thread runs the update helper's
// wait.
void sleep_thread(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

// systemctl through the platform's runner, which it keeps alive.
struct SystemctlWithRunner {
  SystemctlWithRunner(infrastructure::SystemctlSettings settings,
                      std::shared_ptr<infrastructure::CommandRunner> r)
      : runner(std::move(r)), service(std::move(settings), *runner) {}
  // Declared before service, and members initialize in declaration order, so runner is set before
  // service binds to *runner; the struct also keeps the runner alive for service.
  std::shared_ptr<infrastructure::CommandRunner> runner;
  infrastructure::SystemctlServiceControl service;
};

presentation::TestPagePorts test_page_ports(const Platform& platform, Attempts attempts) {
  // Printers come from the given configuration, output goes through the shared spooler attempts
  // and the platform clock supplies RFC 3339 timestamps.
  return presentation::TestPagePorts{
      .list_printers =
          [](const domain::Config& config) {
            return infrastructure::printer::list_printers(config);
          },
      .output_for =
          [attempts = std::move(attempts)](const domain::PrinterInfo& printer,
                                           domain::JobFormat format, const domain::Config& config) {
            return infrastructure::printer::output_for_config(printer, format, config, attempts);
          },
      .now_rfc3339 = [clock = platform.clock] { return clock->now_rfc3339(); },
  };
}

infrastructure::DoctorSettings doctor_settings(const Deployment& deployment,
                                               const Platform& platform) {
  infrastructure::DoctorSettings settings;
  // The HTTP settings, with a 60-second request limit, are computed once here and captured; each
  // call of new_http_client makes a fresh client from them.
  settings.new_http_client = [http =
                                  http_settings(deployment, platform, std::chrono::seconds(60))] {
    return infrastructure::HttpClient::create(http);
  };
  settings.ws_trust_pem = deployment.trust_pem;
  // Built by the same config_load_context that the configuration loaders in this file use.
  settings.config_candidates =
      infrastructure::config_candidates(config_load_context(deployment, platform));
  settings.list_printers = [](const domain::Config& config) {
    return infrastructure::printer::list_printers(config);
  };
  settings.find_pdf_program = [](const std::optional<std::filesystem::path>& configured) {
    return infrastructure::printer::find_sumatra(configured);
  };
  // Wall time, unlike the steady time that the scan and the update waits use.
  settings.now = [time = platform.time] { return time->wall_now(); };
  settings.version = deployment.version;
  settings.os = std::string(build::kOs);
  return settings;
}

presentation::ipc::NetworkScanPorts network_scan_ports(const Platform& platform,
                                                       presentation::ipc::ScanMarkers& markers) {
  using presentation::ipc::Ipv4;
  // markers is kept as a raw pointer, so the caller must keep the ScanMarkers alive while these
  // ports are in use.
  return presentation::ipc::NetworkScanPorts{
      .local_address = [] { return infrastructure::printer::local_ipv4(); },
      .scan =
          [](std::vector<Ipv4> hosts) {
            // Every scan uses default-constructed ScanSettings.
            return infrastructure::printer::scan_hosts(std::move(hosts),
                                                       infrastructure::printer::ScanSettings{});
          },
      .now = [time = platform.time] { return time->steady_now(); },
      .markers = &markers,
  };
}

presentation::PairTools pair_tools(const Deployment& deployment, const Platform& platform,
                                   std::ostream& out, std::istream& in) {
  presentation::PairTools tools;
  tools.time = platform.time;
  // Each call makes a client for the given API URL with a 30-second request limit; an error string
  // from pairing_http_new is passed on unchanged.
  tools.client = [deployment, platform](const std::string& api_url)
      -> std::expected<std::shared_ptr<application::PairingClient>, std::string> {
    auto client = infrastructure::pairing_http_new(
        api_url, http_settings(deployment, platform, std::chrono::seconds(30)), deployment.version);
    if (!client) return std::unexpected(std::move(client.error()));
    return std::move(*client);
  };
  // Each store opens its own TokenVault over the deployment's key path.
  tools.store =
      [vault_key = deployment.vault_key_path](
          const std::filesystem::path& config_path,
          const std::filesystem::path& data_dir) -> std::shared_ptr<application::PairingStore> {
    return infrastructure::pairing_store_new(config_path, data_dir,
                                             infrastructure::TokenVault(vault_key));
  };
  tools.watch_interrupt = presentation::watch_sigint;
  // Watches standard input (STDIN_FILENO) for its end on the given executor, under the given
  // cancel token.
  tools.watch_input_end = [](asio::any_io_executor executor, runtime::CancelToken cancel) {
    return presentation::watch_end_of_input(std::move(executor), std::move(cancel), STDIN_FILENO);
  };
  // Raw pointers: the streams must outlive the returned tools.
  tools.out = &out;
  tools.in = &in;
  return tools;
}

presentation::UpdateApplySettings update_apply_settings(const Deployment& deployment,
                                                        const Platform& platform) {
  // systemctl's waits use the platform's steady time and a real thread sleep, as do the update
  // hooks below.
  infrastructure::SystemctlSettings systemctl;
  systemctl.systemctl = deployment.tools.systemctl;
  systemctl.now = steady_now(platform);
  systemctl.sleep = sleep_thread;
  auto service = std::make_shared<SystemctlWithRunner>(std::move(systemctl), platform.runner);
  presentation::UpdateApplySettings settings;
  // Aliasing shared_ptr: it points at the SystemctlServiceControl but owns the whole
  // SystemctlWithRunner, so the runner it refers to lives as long as settings.service.
  settings.service = std::shared_ptr<infrastructure::ServiceControl>(service, &service->service);
  settings.hooks.now = steady_now(platform);
  settings.hooks.sleep = sleep_thread;
  settings.clock = platform.clock;
  settings.from_version = deployment.version;
  return settings;
}

}  // namespace

infrastructure::ConfigLoadContext config_load_context(const Deployment& deployment,
                                                      const Platform& platform) {
  // Built fresh on each call: the program's folder, whether the effective user id is 0, the vault
  // key path and the environment lookup.
  return infrastructure::ConfigLoadContext{infrastructure::exe_dir(), ::geteuid() == 0,
                                           deployment.vault_key_path, platform.env};
}

infrastructure::HttpSettings http_settings(const Deployment& deployment, const Platform& platform,
                                           std::chrono::milliseconds request_timeout) {
  // The deployment's version and trust roots plus the environment go to agent_http_settings; only
  // the request limit varies per caller (30 s for pairing, 60 s elsewhere in this file).
  return infrastructure::agent_http_settings(deployment.version, deployment.trust_pem, platform.env,
                                             request_timeout);
}

CompositionSettings composition_settings(const Deployment& deployment, const Platform& platform,
                                         Attempts spooler_attempts) {
  CompositionSettings settings;
  settings.version = deployment.version;
  settings.clock = platform.clock;
  settings.time = platform.time;
  settings.spooler_attempts = std::move(spooler_attempts);
  // Passes use a 60-second whole-request limit.
  settings.http = http_settings(deployment, platform, std::chrono::seconds(60));
  settings.ws_trust_pem = deployment.trust_pem;
  settings.update_key = deployment.update_key;
  // The update launcher and the desktop update share the platform's runner and the deployment's
  // systemd-run settings.
  settings.update_launch.systemd_run = deployment.tools.systemd_run;
  settings.update_launch.systemd_running = deployment.tools.systemd_running;
  settings.update_launch.runner = platform.runner;
  settings.app_update = app_update_tools(deployment.tools, platform);
  settings.abandon_print = [](int status) {
    // A print program of the abandoned print would go on submitting the job, which the next
    // start replays: it goes first.
    infrastructure::printer::kill_running_groups();
    // _Exit skips unwinding, atexit handlers and stdio flushing, so logging is shut down and every
    // C stream flushed by hand first.
    infrastructure::shutdown_logging();
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return settings;
}

presentation::RunLoopHooks run_loop_hooks(const Deployment& deployment, const Platform& platform) {
  presentation::RunLoopHooks hooks;
  // Each reload rebuilds the load context, so the environment and effective user are read again; a
  // load error becomes its message text.
  hooks.reload = [deployment, platform](const std::optional<std::filesystem::path>& path)
      -> std::expected<infrastructure::LoadedConfig, std::string> {
    auto loaded = infrastructure::config_load(path, config_load_context(deployment, platform));
    if (!loaded) return std::unexpected(infrastructure::config_error_message(loaded.error()));
    return std::move(*loaded);
  };
  // Passes the level text through to the logger unchanged.
  hooks.set_log_level = [](std::string_view level) { infrastructure::set_log_level(level); };
  return hooks;
}

presentation::ipc::Authorizer operators_authorizer() {
  return [](int fd) {
    return infrastructure::authorize_pipe_client(fd, presentation::kOperatorsGroup);
  };
}

presentation::ipc::MethodPorts method_ports(const Deployment& deployment, const Platform& platform,
                                            Attempts spooler_attempts,
                                            presentation::ipc::ScanMarkers& markers) {
  return presentation::ipc::MethodPorts{
      .version = deployment.version,
      .test_page = test_page_ports(platform, std::move(spooler_attempts)),
      .doctor = [deployment, platform](infrastructure::LoadedConfig loaded,
                                       std::shared_ptr<infrastructure::HttpClient> client)
          -> std::unique_ptr<application::DoctorPort> {
        // Doctor settings are rebuilt per request, then the caller's HTTP client is set alongside
        // the factory for new ones.
        auto settings = doctor_settings(deployment, platform);
        settings.http_client = std::move(client);
        return std::make_unique<infrastructure::SystemDoctor>(std::move(loaded),
                                                              std::move(settings));
      },
      .install = {},
      .scan = network_scan_ports(platform, markers),
  };
}

presentation::CommandHandlers command_handlers(const Deployment& deployment,
                                               const Platform& platform, Attempts spooler_attempts,
                                               std::ostream& out, std::istream& in) {
  presentation::CommandHandlers handlers;
  handlers.run_loop = [deployment, platform, spooler_attempts](infrastructure::LoadedConfig loaded,
                                                               runtime::CancelToken shutdown,
                                                               runtime::CancelToken hurry) {
    log_task_failures();
    // One scan at a time for the process, whatever pass's socket asks.
    auto markers = std::make_shared<presentation::ipc::ScanMarkers>();
    auto hooks = run_loop_hooks(deployment, platform);
    // The pipe server gets this factory for method ports; each call builds fresh ports over the
    // one markers object, which the shared_ptr capture keeps alive.
    hooks.serve_pipe = presentation::ipc::agent_pipe_server(
        operators_authorizer(), {}, [deployment, platform, spooler_attempts, markers] {
          return method_ports(deployment, platform, spooler_attempts, *markers);
        });
    // The composition gets the same spooler_attempts as the control socket's test page, so both
    // see one set of attempts.
    return run_agent(std::move(loaded), std::move(shutdown),
                     composition_settings(deployment, platform, spooler_attempts), std::move(hooks),
                     std::move(hurry));
  };
  // Unlike the control socket's doctor, this one has no http_client set and relies on
  // new_http_client.
  handlers.doctor = presentation::doctor_handler(
      [deployment,
       platform](infrastructure::ConfigOutcome loaded) -> std::unique_ptr<application::DoctorPort> {
        return std::make_unique<infrastructure::SystemDoctor>(
            std::move(loaded), doctor_settings(deployment, platform));
      },
      out);
  // Builds the HTTP API client from the loaded configuration with a 60-second request limit; the
  // handler also gets the deployment's publisher key.
  handlers.check_update = presentation::check_update_handler(
      [deployment, platform](const domain::Config& config) {
        return infrastructure::http_api_new(
            config, http_settings(deployment, platform, std::chrono::seconds(60)),
            deployment.version);
      },
      deployment.update_key, out);
  handlers.finish_app_update = [tools = deployment.tools,
                                platform](const std::filesystem::path& data_dir) {
    // If the program's own path can't be found, finish_app_update gets nullopt instead.
    auto exe = infrastructure::current_exe();
    infrastructure::finish_app_update(
        data_dir, app_update_tools(tools, platform),
        exe ? std::optional<std::filesystem::path>(*exe) : std::nullopt,
        [&platform, &tools](const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
          // Programs start in the console session through the deployment's systemd-run setting and
          // the platform runner as a raw pointer; platform and tools are the outer closure's
          // copies, taken by reference.
          infrastructure::ConsoleSpawnSettings spawn;
          spawn.systemd_run = tools.systemd_run;
          spawn.runner = platform.runner.get();
          return infrastructure::spawn_in_console_session(*platform.console, spawn, program, args);
        });
  };
  handlers.update_apply =
      presentation::update_apply_handler(update_apply_settings(deployment, platform));
  // Adds the pairing commands to the handler set.
  presentation::bind_pair_commands(handlers, pair_tools(deployment, platform, out, in));
  return handlers;
}

presentation::CliEnvironment cli_environment(const Deployment& deployment, const Platform& platform,
                                             Attempts spooler_attempts) {
  presentation::CliEnvironment env;
  // Raw pointers to the standard streams; agent_main hands these same streams to command_handlers.
  env.out = &std::cout;
  env.err = &std::cerr;
  env.in = &std::cin;
  env.getenv = [lookup = platform.env](const char* name) { return lookup(name); };
  // Uses its own copy of getenv, so it does not depend on env staying in place.
  env.sole_console = [getenv = env.getenv] {
    return presentation::this_process_is_double_click_start(getenv);
  };
  env.exe_path = infrastructure::current_exe;
  env.default_data_dir = [] { return infrastructure::default_data_dir(); };
  env.harden_data_dir = [](const std::filesystem::path& folder) {
    return infrastructure::harden_data_dir(folder);
  };
  env.config_load = [deployment, platform](const std::optional<std::filesystem::path>& path) {
    return infrastructure::config_load(path, config_load_context(deployment, platform));
  };
  env.service.systemctl = deployment.tools.systemctl;
  env.service.exe_path = infrastructure::current_exe;
  // Checked at each call, not once at startup.
  env.service.is_root = [] { return ::geteuid() == 0; };
  env.service.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // Borrowed pointers into the Platform: agent_main's platform outlives cli_main, which uses them.
  env.runner = platform.runner.get();
  env.groups = platform.groups.get();
  env.console = platform.console.get();
  env.test_page = test_page_ports(platform, std::move(spooler_attempts));
  // Read from the environment once, here.
  env.notify_socket = presentation::notify_socket_from_env();
  env.version = deployment.version;
  return env;
}

int agent_main(int argc, char** argv, const Deployment& deployment) {
  // One malloc arena for every thread, set before any starts. The threads allocate little and
  // seldom at the same time (each keeps a small cache of its own), while every extra arena keeps
  // the freed pages it cannot hand back between live blocks: with one per thread, private memory
  // rose by megabytes over the first rounds of jobs and stayed there.
  mallopt(M_ARENA_MAX, 1);
  // Programs that read our output line by line (the desktop program's setup) get every
  // complete line at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every argument, argv[0] included, as a string.
  const std::vector<std::string> args(argv, argv + argc);
  const Platform platform = system_platform();
  // One for the process: the agent's sinks, its saved outcomes and the test pages share it.
  const auto spooler_attempts = std::make_shared<SpoolerAttempts>();
  presentation::CliEnvironment env = cli_environment(deployment, platform, spooler_attempts);
  // The handlers write to and read from the environment's streams, std::cout and std::cin.
  const presentation::CommandHandlers handlers =
      command_handlers(deployment, platform, spooler_attempts, *env.out, *env.in);
  const int status = presentation::cli_main(args, handlers, env);
  // Runs after cli_main whatever status it returns; the abandon_print path exits earlier and shuts
  // logging down itself.
  infrastructure::shutdown_logging();
  return status;
}

}  // namespace ovra::agent
