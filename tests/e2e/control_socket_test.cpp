// The control socket served by the agent's own methods over a pass built by the real
// composition root: the test page, the diagnosis, the network scan (aimed at loopback only) and
// the printer install (fake CUPS tools), then hostile clients and a seeded fuzz.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "agent/composition.hpp"
#include "agent_env.hpp"
#include "fake_install_tools.hpp"
#include "lock_waiters.hpp"
#include "ovra/build_info.hpp"
#include "ovra/domain/utf8.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/ipc_methods/methods.hpp"
#include "ovra/presentation/ipc/dispatcher.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/testing/json_gen.hpp"
#include "ovra/testing/line_client.hpp"
#include "production_root.hpp"

namespace ovra::testing {
namespace {

namespace asio = boost::asio;
using infrastructure::testing::FakeInstallTools;
using infrastructure::testing::LoopbackPrinter;
using infrastructure::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace presentation::ipc;

// The printers a test page finds, and what was printed on them.
struct TestPagePrinters {
  // Keeps every print in the owning TestPagePrinters under its mutex and always reports success;
  // the pointer must outlive the sinks, which holds here because the fixture owns pages_.
  struct Sink final : application::PrintSink {
    explicit Sink(TestPagePrinters* printers) : owner(printers) {}
    std::string name() const override { return "Zebra ZT410"; }
    std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                  std::uint32_t copies) override {
      std::lock_guard lock(owner->mutex);
      // The bytes are copied into a string so that a test can search the label's text, for example
      // for the ZPL start command.
      owner->printed.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
      owner->copies.push_back(copies);
      return {};
    }
    TestPagePrinters* owner;
  };

  // One network ZPL printer on loopback at `port`; the listing ignores the configuration, so each
  // test page finds exactly this printer.
  presentation::TestPagePorts ports(std::uint16_t port) {
    domain::PrinterInfo zebra;
    zebra.system_name = "Zebra ZT410";
    zebra.kind = domain::PrinterKind::Zpl;
    zebra.connection = domain::PrinterConnection::Network;
    zebra.address = "127.0.0.1:" + std::to_string(port);
    return presentation::TestPagePorts{
        .list_printers = [zebra](const domain::Config&) { return std::vector{zebra}; },
        .output_for = [this](const domain::PrinterInfo&, domain::JobFormat format,
                             const domain::Config&)
            -> std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError> {
          // A PDF test page fails before any sink is made; the reply shows this as
          // "unsupported_format: …", the code followed by the message.
          if (format == domain::JobFormat::Pdf) {
            return std::unexpected(domain::PrintError{domain::ErrorCode::UnsupportedFormat,
                                                      "PDF não vai para impressora de rede"});
          }
          // A new sink on each call, but all of them write to the same records.
          return std::make_unique<Sink>(this);
        },
        .now_rfc3339 = [] { return std::string("2026-12-16T12:00:00Z"); },
    };
  }

  // Sinks may print from threads other than the test's, so readers take this lock before they look
  // at printed or copies.
  std::mutex mutex;
  std::vector<std::string> printed;
  std::vector<std::uint32_t> copies;
};

class FixedDoctor final : public application::DoctorPort {
 public:
  asio::awaitable<domain::DoctorReport> run() override {
    domain::DoctorReport report;
    report.version = "0.3.15";
    report.os = "linux";
    report.checks = {{"config", domain::CheckStatus::Ok, "config.toml lido", std::nullopt},
                     {"api", domain::CheckStatus::Fail, "sem resposta", "verifique a rede"}};
    co_return report;
  }
};

const std::string kNotListed = infrastructure::testing::lpstat_no_queue();
// The error object that every privileged method returns to a client without rights; the rights
// test builds its expected replies from it.
const std::string kForbidden =
    R"({"code":"forbidden","message":"esta ação exige administrador ou o grupo de operadores do Ovra"})";

// Each test has its own temp folder, test cloud, loopback printer and fake CUPS tools, and a pass
// that the real composition root builds over them.
class ControlSocket : public ::testing::Test {
 protected:
  // The environment is isolated first, so the config written next and the pass built later see
  // only the temp folder.
  ControlSocket() {
    isolate_environment(dir_.path());
    put_file(config_path(),
             station_config(cloud_, dir_.path(), "Balcão", {{"Zebra", zebra_.port()}}));
    rt_.start();
  }
  // The server's token is cancelled and its coroutine is awaited before the composition and
  // runtime stop, because the server runs on the runtime's executor.
  ~ControlSocket() override {
    server_token_.cancel();
    if (served_.valid()) served_.wait_for(kLimit);
    composition_.shutdown();
    rt_.shutdown();
  }

  std::filesystem::path config_path() const { return dir_.path() / "config.toml"; }
  std::string socket_path() const { return (dir_.path() / "agent.sock").string(); }

  // The scan probes only the loopback printer's port, with 300 ms limits so a scan of empty
  // addresses ends quickly; its clock reads now_ and its markers are markers_, so a test can move
  // time by hand and take a scan itself.
  MethodPorts ports() {
    infrastructure::printer::ScanSettings scan;
    scan.probe_port = zebra_.port();
    scan.snmp_port = zebra_.port();
    scan.probe_limit = 300ms;
    scan.snmp_wait = 300ms;
    return MethodPorts{
        .version = std::string(build::kVersion),
        .test_page = pages_.ports(zebra_.port()),
        .doctor = [](infrastructure::LoadedConfig, std::shared_ptr<infrastructure::HttpClient>)
            -> std::unique_ptr<application::DoctorPort> { return std::make_unique<FixedDoctor>(); },
        .install = tools_.tools(),
        .scan = NetworkScanPorts{
            .local_address = []() -> asio::awaitable<std::expected<Ipv4, domain::IoError>> {
              co_return asio::ip::make_address_v4("127.0.0.1");
            },
            .scan =
                [scan](std::vector<Ipv4> hosts) {
                  return infrastructure::printer::scan_hosts(std::move(hosts), scan);
                },
            .now = [this] { return now_; },
            .markers = &markers_,
        },
    };
  }

  // Builds the pass and serves its socket. The server has a token of its own, so that a
  // restart asked for by a method ends the pass but not these connections.
  void serve(
      presentation::ipc::Authorizer authorize = [](int) { return true; },
      std::optional<MethodPorts> with = std::nullopt) {
    // Reads the config.toml that the constructor wrote, so its "Zebra" network printer is part of
    // the pass.
    auto loaded = load_config(config_path());
    ASSERT_TRUE(loaded.has_value());
    auto built = build_pass(composition_, rt_, *loaded);
    ASSERT_TRUE(built.has_value()) << built.error();
    context_ = *built;
    // The socket lives inside the temp folder, at the ipc_path written into the config.
    auto listener = PipeListener::open(socket_path());
    ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
    auto control = context_.agent->control();
    // Events come from the pass's control, and the dispatcher uses the ports given or, by default,
    // the fixture's fakes.
    PipeServerContext server{
        make_agent_dispatcher(context_, rt_.executor(), with ? std::move(*with) : ports()),
        [control] { return control->subscribe_events(); }, server_token_, std::move(authorize),
        PipeServerSettings{}};
    // The future is kept so the destructor can wait for the server to stop.
    served_ = asio::co_spawn(rt_.executor(), serve_listener(std::move(*listener), server),
                             asio::use_future);
  }

  // A pass ends when its agent's shutdown token is cancelled, which a method that asks for a
  // restart causes; false when that does not happen within kLimit.
  bool pass_ends() {
    auto ended = asio::co_spawn(rt_.executor(), context_.agent->shutdown_token().cancelled(),
                                asio::use_future);
    return ended.wait_for(kLimit) == std::future_status::ready;
  }

  struct Exchange {
    std::string request;
    std::string reply;
  };
  // Each request is sent on the same connection in order, and its reply must match the text
  // exactly, including key order.
  void expect_replies(LineClient& client, const std::vector<Exchange>& exchanges) {
    for (const auto& e : exchanges) EXPECT_EQ(client.call(e.request), e.reply) << e.request;
  }

  TempDir dir_;
  TestCloud cloud_;
  LoopbackPrinter zebra_;
  TestPagePrinters pages_;
  // The last script makes lpadmin fail when its second argument is Falha: for "-p Falha", $1 is -p
  // and $2 is Falha, which produces the "lpadmin: recusado" error.
  FakeInstallTools tools_{kNotListed, "exit 1",
                          "case \"$2\" in Falha) echo 'lpadmin: recusado' >&2; exit 1;; esac"};
  ScanMarkers markers_;
  // An arbitrary starting point on the scan clock; the tests only move it forward by fixed steps.
  ScanMarkers::Clock::time_point now_{1000s};
  runtime::Runtime rt_;
  // Declared after rt_ because its initializer takes rt_'s executors, and members are built in
  // declaration order.
  agent::Composition composition_{production_composition_settings(), rt_.executor(),
                                  rt_.blocking_pool().get_executor()};
  presentation::RuntimeContext context_;
  runtime::CancelToken server_token_;
  std::future<void> served_;
};

// A spooler that never answers, asked by more connections without rights than the blocking pool
// has threads: they take turns, so printing and the stores still find a thread.
TEST_F(ControlSocket, CallsWithoutRightsHoldAtMostOnePoolThread) {
  // Counts the calls inside the wrapped printer listing and holds them there until open is set.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  MethodPorts held = ports();
  // Each test page blocks inside the listing, so a call without rights keeps its thread until the
  // gate opens.
  held.test_page.list_printers =
      [gate, list = held.test_page.list_printers](const domain::Config& config) {
        std::unique_lock lock(gate->mu);
        ++gate->inside;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
        --gate->inside;
        return list(config);
      };
  // The authorizer refuses every client, so each of these test pages runs as a call without
  // rights.
  serve([](int) { return false; }, std::move(held));
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int k = 0; k < 6; ++k) {
    clients.push_back(std::make_unique<LineClient>(socket_path()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send(R"({"id":1,"method":"printers.test","params":{"printer":"Zebra ZT410"}})"
                         "\n");
  }
  {
    std::unique_lock lock(gate->mu);
    // Wait until at least one call is held in the listing before probing the pool.
    ASSERT_TRUE(gate->cv.wait_for(lock, kLimit, [&] { return gate->inside > 0; }));
  }
  // Every request has been read by the time a later one on another connection is answered.
  LineClient quick(socket_path());
  // A reply here means every request sent earlier has been read.
  EXPECT_NE(quick.call(R"({"id":2,"method":"version"})").find(R"("ok":true)"), std::string::npos);
  // Can finish only if some blocking-pool thread is still free while the rights-less calls are
  // held.
  auto other =
      asio::co_spawn(rt_.executor(), runtime::run_blocking([] { return 7; }), asio::use_future);
  const bool ran = other.wait_for(kLimit) == std::future_status::ready;
  {
    std::lock_guard lock(gate->mu);
    // Exactly one call inside shows that the rights-less calls take turns instead of each holding
    // a thread.
    EXPECT_EQ(gate->inside, 1);
    // Set under the lock before notifying, so a waiter cannot miss the change.
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(ran) << "no pool thread was left";
  for (auto& client : clients) {
    // Once released, the queued calls all finish, and each of the six clients gets its success
    // reply.
    EXPECT_EQ(client->expect_line(),
              R"({"id":1,"ok":true,"result":{"format":"zpl","printer":"Zebra ZT410"}})");
  }
}

TEST_F(ControlSocket, TestPageAndDiagnosisAnswerInTheirForms) {
  serve();
  LineClient client(socket_path());
  ASSERT_TRUE(client.connected());
  // The failure's code and message are joined into one text under print_failed.
  const std::string unsupported =
      R"({"error":{"code":"print_failed","message":"unsupported_format: PDF não vai para impressora de rede"},"id":4,"ok":false})";
  expect_replies(
      client,
      {
          {R"({"id":1,"method":"printers.test","params":{"printer":"zebra zt410"}})",
           R"({"id":1,"ok":true,"result":{"format":"zpl","printer":"Zebra ZT410"}})"},
          {R"({"id":2,"method":"printers.test","params":{"printer":"ZEBRA ZT410","format":"raw"}})",
           R"({"id":2,"ok":true,"result":{"format":"raw","printer":"Zebra ZT410"}})"},
          {R"({"id":3,"method":"printers.test"})",
           R"({"error":{"code":"bad_params","message":"printer é obrigatório"},"id":3,"ok":false})"},
          {R"({"id":4,"method":"printers.test","params":{"printer":"Zebra ZT410","format":"pdf"}})",
           unsupported},
          {R"({"id":5,"method":"printers.test","params":{"printer":" Zebra ZT410"}})",
           R"({"error":{"code":"print_failed","message":"impressora ' Zebra ZT410' não encontrada; rode `ovra-agent printers`"},"id":5,"ok":false})"},
          {R"({"id":6,"method":"printers.test","params":{"printer":"Zebra","zz":1}})",
           R"({"error":{"code":"bad_params","message":"unknown field `zz`, expected `printer` or `format`"},"id":6,"ok":false})"},
          {R"({"id":7,"method":"doctor.run"})",
           R"({"id":7,"ok":true,"result":{"checks":[{"id":"config","message":"config.toml lido","status":"ok"},{"hint":"verifique a rede","id":"api","message":"sem resposta","status":"fail"}],"os":"linux","printers":[],"version":"0.3.15"}})"},
      });
  // One label per successful test page, one copy each.
  std::lock_guard lock(pages_.mutex);
  // Only requests 1 and 2 print; the others are refused before a sink is made.
  ASSERT_EQ(pages_.printed.size(), 2u);
  // "^XA" opens a ZPL label, so the test page sent ZPL text.
  EXPECT_NE(pages_.printed[0].find("^XA"), std::string::npos);
  EXPECT_EQ(pages_.copies, (std::vector<std::uint32_t>{1, 1}));
}

// A pause whose end passes while no worker runs to clear it: no longer in effect, still stored.
TEST_F(ControlSocket, AStatusAfterThePausesEndIsNotPausedAndStillShowsThePause) {
  // Two seconds ahead, so that it is still in force when the pass loads it.
  const auto end = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   2;
  // The folder is made before the pass so that the pause file is there when the pass loads it.
  std::filesystem::create_directories(dir_.path() / "data");
  put_file(dir_.path() / "data" / "pause.json",
           R"({"paused":true,"until_unix":)" + std::to_string(end) + "}");
  serve();
  LineClient client(socket_path());
  ASSERT_TRUE(client.connected());
  json status;
  // Polls status until the pause's end has passed, about two seconds later, while no worker clears
  // the stored pause.
  ASSERT_TRUE(infrastructure::testing::until(
      [&] {
        status = json::parse(client.call(R"({"id":1,"method":"status"})"));
        return status["result"]["paused"] == false;
      },
      kLimit))
      << status.dump();
  // After its end the pause no longer applies, but the status still shows it as it was stored.
  EXPECT_EQ(status["result"]["pause"], (json{{"paused", true}, {"until_unix", end}}));
}

TEST_F(ControlSocket, TheScanFindsUnknownLoopbackPrintersAndKeepsItsPace) {
  // Printers on two more loopback addresses, on the configured printer's port number; the
  // configured one, on the station's own address, is known and left out.
  LoopbackPrinter second(true, "127.0.0.2", zebra_.port());
  LoopbackPrinter third(true, "127.0.0.3", zebra_.port());
  serve();
  LineClient client(socket_path());
  ASSERT_TRUE(client.connected());
  const std::string port = std::to_string(zebra_.port());
  EXPECT_EQ(
      client.call(R"({"id":1,"method":"printers.scan_network"})"),
      R"({"id":1,"ok":true,"result":{"printers":[{"description":null,"host":"127.0.0.2","kind":"pdf","name":"Impressora 127.0.0.2","port":)" +
          port +
          R"(},{"description":null,"host":"127.0.0.3","kind":"pdf","name":"Impressora 127.0.0.3","port":)" +
          port + "}]}}");
  // The scan paces itself: 14 s after the scan at 1000 s, at 1014 s, it is still refused as too
  // soon.
  const std::string too_soon =
      R"({"error":{"code":"busy","message":"a rede foi varrida agora há pouco; aguarde alguns segundos"},"id":2,"ok":false})";
  now_ += 14s;
  EXPECT_EQ(client.call(R"({"id":2,"method":"printers.scan_network"})"), too_soon);
  // Another scan running in the process.
  now_ += 1s;
  // The test takes the scan marker itself at 1015 s, standing in for another scan in the process.
  ASSERT_EQ(markers_.try_start(now_), std::nullopt);
  // At 1030 s the pace no longer refuses, but the marker taken at 1015 s still holds, so the reply
  // names a scan in progress.
  now_ += 15s;
  EXPECT_EQ(
      client.call(R"({"id":3,"method":"printers.scan_network"})"),
      R"({"error":{"code":"busy","message":"já existe uma busca na rede em andamento"},"id":3,"ok":false})");
}

TEST_F(ControlSocket, InstallChecksItsParamsRunsTheToolsForgetsTheConfiguredEntryAndRestarts) {
  serve();
  LineClient client(socket_path());
  ASSERT_TRUE(client.connected());
  // 101 characters, one more than the 100 that a name may have.
  const std::string long_name(101, 'n');
  // Builds the bad_params reply that each invalid install gets, with its id.
  auto refused = [](int id, const std::string& message) {
    return R"({"error":{"code":"bad_params","message":")" + message + R"("},"id":)" +
           std::to_string(id) + R"(,"ok":false})";
  };
  expect_replies(
      client,
      {
          {R"({"id":1,"method":"printers.install"})",
           refused(1, "invalid type: null, expected struct InstallParams")},
          {R"({"id":2,"method":"printers.install","params":{"name":")" + long_name +
               R"(","host":"127.0.0.1","kind":"zpl"}})",
           refused(2, "nome da impressora precisa ter de 1 a 100 caracteres")},
          {R"({"id":3,"method":"printers.install","params":{"name":"A,B","host":"127.0.0.1","kind":"zpl"}})",
           refused(3,
                   R"(nome da impressora não pode ter \\ , ! * ? [ ] nem caracteres de controle)")},
          {R"({"id":4,"method":"printers.install","params":{"name":"A","host":" 192.168.0.300 ","kind":"zpl"}})",
           refused(4, "endereço inválido: 192.168.0.300")},
          {R"({"id":5,"method":"printers.install","params":{"name":"A","host":"127.0.0.1","port":0,"kind":"zpl"}})",
           refused(5, "porta inválida")},
          {R"({"id":6,"method":"printers.install","params":{"name":"A","host":"127.0.0.1","port":70000,"kind":"zpl"}})",
           refused(6, "invalid value: integer `70000`, expected u16")},
      });
  // Every refusal comes from checking the params, before any CUPS tool is run.
  EXPECT_TRUE(tools_.calls("lpstat").empty());

  EXPECT_EQ(
      client.call(
          R"({"id":7,"method":"printers.install","params":{"name":"Falha","host":"127.0.0.1","kind":"zpl"}})"),
      R"({"error":{"code":"install_failed","message":"lpadmin: recusado"},"id":7,"ok":false})");
  // A failed install neither asks for a restart nor changes the file; the text is kept to compare
  // later.
  EXPECT_FALSE(context_.restart->load());
  const std::string before = slurp(config_path());

  // The name and host are trimmed, and a successful install asks the pass to restart.
  EXPECT_EQ(
      client.call(
          R"({"id":8,"method":"printers.install","params":{"name":"  Etiquetas ","host":" 127.0.0.1","port":)" +
          std::to_string(zebra_.port()) + R"(,"kind":"zpl"}})"),
      R"({"id":8,"ok":true,"result":{"driver":"Generic / Text Only","name":"Etiquetas","restarting":true}})");
  ASSERT_TRUE(pass_ends());
  EXPECT_TRUE(context_.restart->load());
  // The configured printer on that host and port is gone from the file; nothing else changed.
  auto reloaded = load_config(config_path());
  ASSERT_TRUE(reloaded.has_value());
  // The configured "Zebra" entry on the same host and port is dropped because the installed queue
  // now covers it.
  EXPECT_TRUE(reloaded->config.printers.network.empty());
  EXPECT_EQ(reloaded->config.station_name, "Balcão");
  EXPECT_NE(before, slurp(config_path()));
  const auto made = tools_.calls("lpadmin");
  // One lpadmin call for the failed Falha install and one for Etiquetas, so the second call is
  // made[1].
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1],
            (std::vector<std::string>{"-p", "Etiquetas", "-E", "-v",
                                      "socket://127.0.0.1:" + std::to_string(zebra_.port())}));
}

TEST_F(ControlSocket, AnInstallKeepsWhatAConfigurationChangeSavedDuringThePass) {
  serve();
  LineClient settings(socket_path());
  LineClient installer(socket_path());
  ASSERT_TRUE(settings.connected() && installer.connected());
  const std::string port = std::to_string(zebra_.port());
  // Another client adds a printer and renames the station after this pass began.
  const auto saved = json::parse(settings.call(
      R"({"id":1,"method":"config.set","params":{"station_name":"Nova","network_printers":[{"name":"Zebra","host":"127.0.0.1","port":)" +
      port + R"(},{"name":"Outra","host":"127.0.0.9"}]}})"));
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const auto installed = json::parse(installer.call(
      R"({"id":2,"method":"printers.install","params":{"name":"Impressora 127.0.0.1","host":"127.0.0.1","port":)" +
      port + R"(,"kind":"zpl"}})"));
  ASSERT_EQ(installed["ok"], true) << installed.dump();
  // The name a scan offers comes back as the queue the agent will list and print to.
  EXPECT_EQ(installed["result"]["name"], "Impressora_127.0.0.1");
  EXPECT_EQ(tools_.calls("lpadmin").back(),
            (std::vector<std::string>{"-p", "Impressora_127.0.0.1", "-E", "-v",
                                      "socket://127.0.0.1:" + port, "-D", "Impressora 127.0.0.1"}));
  // Only the installed endpoint left the file; the other client's changes stay.
  auto reloaded = load_config(config_path());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->config.station_name, "Nova");
  // Only the endpoint that was installed is removed; "Outra" stays, filled in with port 9100 and
  // kind zpl.
  EXPECT_EQ(reloaded->config.printers.network,
            (std::vector<domain::NetworkPrinterConfig>{{"Outra", "127.0.0.9", 9100, "zpl"}}));
}

TEST_F(ControlSocket, MalformedOversizedAndWrongTypedRequestsGetOneWellFormedReplyEach) {
  serve();
  struct Case {
    const char* what;
    std::string line;
    // "bad_json" here is a marker: only the code and a null id are checked, not the whole message.
    std::string reply;  // empty: the connection closes without one
  };
  const std::vector<Case> cases = {
      {"params of the wrong type", R"({"id":"a","method":"pause","params":"5"})",
       R"({"error":{"code":"bad_params","message":"invalid type: string \"5\", expected struct PauseParams"},"id":"a","ok":false})"},
      {"a negative count",
       R"({"id":{"b":1,"a":[true]},"method":"logs.tail","params":{"lines":-1}})",
       R"({"error":{"code":"bad_params","message":"invalid value: integer `-1`, expected u64"},"id":{"a":[true],"b":1},"ok":false})"},
      {"an enum in capitals",
       R"({"id":1,"method":"printers.test","params":{"printer":"x","format":"ZPL"}})",
       R"({"error":{"code":"bad_params","message":"unknown variant `ZPL`, expected one of `zpl`, `pdf`, `raw`"},"id":1,"ok":false})"},
      {"a number for a job id", R"({"id":2,"method":"queue.discard","params":{"job_id":7}})",
       R"({"error":{"code":"bad_params","message":"invalid type: integer `7`, expected a string"},"id":2,"ok":false})"},
      {"settings that cannot change here",
       R"({"id":3,"method":"config.set","params":{"api_url":"http://127.0.0.1:1"}})",
       R"({"error":{"code":"bad_params","message":"unknown field `api_url`, expected one of `station_name`, `poll_interval_secs`, `log_level`, `network_printers`"},"id":3,"ok":false})"},
      {"an unknown method", R"({"id":4,"method":"printers.format"})",
       R"({"error":{"code":"unknown_method","message":"método desconhecido: printers.format"},"id":4,"ok":false})"},
      {"a method that is not text", R"({"id":5,"method":5})", "bad_json"},
      {"nesting too deep",
       R"({"id":6,"method":"pause","params":)" + std::string(200, '[') + std::string(200, ']') +
           "}",
       "bad_json"},
      {"a line over 64 KiB",
       R"({"id":7,"method":"pause","params":")" + std::string(70'000, 'x') + "\"}",
       R"({"error":{"code":"too_large","message":"requisição maior que 64 KB"},"id":null,"ok":false})"},
      {"bytes that are not UTF-8", "{\"id\":8,\"method\":\"\xff\xfe\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineClient client(socket_path());
    ASSERT_TRUE(client.connected());
    // A version request follows each faulty line to show whether the connection still serves.
    client.send(c.line + "\n" + R"({"id":"next","method":"version"})" + "\n");
    auto reply = client.line();
    if (c.reply.empty()) {
      // Bytes that are not UTF-8 close the connection without a reply.
      EXPECT_EQ(reply, std::nullopt);
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    if (c.reply == "bad_json") {
      auto parsed = json::parse(*reply);
      EXPECT_EQ(parsed["error"]["code"], "bad_json") << *reply;
      EXPECT_TRUE(parsed["id"].is_null());
    } else {
      EXPECT_EQ(*reply, c.reply);
    }
    // The connection goes on after every fault but the oversized line.
    const auto next = client.line();
    // After the reply to an oversized line, the connection closes.
    if (c.reply.find("too_large") != std::string::npos) {
      EXPECT_EQ(next, std::nullopt);
    } else {
      // The first 19 characters, {"id":"next","ok":t, are enough to show that version succeeded.
      EXPECT_EQ(next.value_or("").substr(0, 19), R"({"id":"next","ok":t)");
    }
  }
}

// The table's params column against the methods themselves: a record's name is the one its
// decoding names, a required record refuses null, and a method without params ignores them.
TEST_F(ControlSocket, EachMethodReadsItsParamsInTheFormTheTableGives) {
  serve();
  for (const auto& method : ipc_methods::kMethods) {
    SCOPED_TRACE(method.name);
    // A connection of its own: events.subscribe's events must not come between the others.
    LineClient client(socket_path());
    ASSERT_TRUE(client.connected());
    const std::string name(method.name);
    const std::string record(method.params_record);
    // The error's message, empty after a success.
    const auto error = [&](const std::string& request) {
      const auto reply = json::parse(client.call(request));
      // A reply without "ok" counts as a success and gives an empty message.
      return reply.value("ok", true) ? std::string() : reply["error"].value("message", "?");
    };
    const auto with_text = error(R"({"id":1,"method":")" + name + R"(","params":"5"})");
    // A method without params must not refuse a string as a type error.
    if (method.params == ipc_methods::ParamsForm::None) {
      EXPECT_FALSE(with_text.starts_with("invalid type")) << with_text;
      continue;
    }
    EXPECT_EQ(with_text, "invalid type: string \"5\", expected struct " + record);
    const auto with_null = error(R"({"id":2,"method":")" + name + R"("})");
    // Null params are refused with the record's name only when the table marks them Required.
    EXPECT_EQ(with_null == "invalid type: null, expected struct " + record,
              method.params == ipc_methods::ParamsForm::Required)
        << with_null;
  }
}

TEST_F(ControlSocket, AClientWithoutRightsIsRefusedEveryPrivilegedMethodAndNothingChanges) {
  // As root, a client under another uid through the real authorizer; otherwise one the
  // authorizer refuses.
  const bool other_uid = ::geteuid() == 0;
  // Root can connect as another uid, so the real operators authorizer is tested; otherwise an
  // authorizer that refuses everyone stands in for it.
  if (other_uid) {
    ::chmod(dir_.path().c_str(), 0755);  // the socket's folder, open to the other uid
    serve(agent::operators_authorizer());
  } else {
    serve([](int) { return false; });
  }
  const std::string port = std::to_string(zebra_.port());
  // Params that would be carried out for an operator, for every method the table says needs
  // rights.
  const std::map<std::string_view, std::string> carried_out = {
      {"pause", R"({"minutes":5})"},
      {"resume", "null"},
      {"config.set", R"({"station_name":"Outra"})"},
      {"queue.retry", R"({"job_id":"j1"})"},
      {"update.defer", R"({"until_unix":1})"},
      {"queue.discard", R"({"job_id":"j1"})"},
      {"history.reprint", R"({"job_id":"j1"})"},
      {"station.disconnect", "null"},
      {"printers.install",
       R"({"name":"X","host":"127.0.0.1","port":)" + port + R"(,"kind":"zpl"})"},
  };
  std::string request;
  std::string expected;
  int id = 0;
  for (const auto& method : ipc_methods::kMethods) {
    // Only methods that the table marks Operator are sent, each with params that would be carried
    // out for an operator.
    if (method.rights != ipc_methods::Rights::Operator) continue;
    const auto params = carried_out.find(method.name);
    // A new privileged method without an entry in the map fails here instead of going untested.
    ASSERT_NE(params, carried_out.end()) << method.name << ": give it params to carry out";
    ++id;
    request += R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method.name) +
               R"(","params":)" + params->second + "}\n";
    expected +=
        R"({"error":)" + kForbidden + R"(,"id":)" + std::to_string(id) + R"(,"ok":false})" + "\n";
  }
  // Equal counts mean that every map entry matches a privileged method in the table.
  EXPECT_EQ(id, static_cast<int>(carried_out.size()));
  request += R"({"id":"v","method":"version"})"
             "\n";
  // Only the start of the version reply is compared, since the list of methods follows.
  expected += R"({"id":"v","ok":true,"result":{"can_mutate":false,"methods":)";
  std::string got;
  if (other_uid) {
    got = exchange_as(socket_path(), request, 65534, {});
  } else {
    LineClient client(socket_path());
    ASSERT_TRUE(client.connected());
    client.send(request);
    // Closing the writing side lets the server end the connection after its replies, so
    // lines_until_end collects them all.
    client.end_writing();
    for (const auto& line : client.lines_until_end()) got += line + "\n";
  }
  EXPECT_EQ(got.substr(0, expected.size()), expected);
  // Nothing reached the cloud, the tools, the file or the pass.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(tools_.calls("lpstat").empty());
  auto reloaded = load_config(config_path());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->config.station_name, "Balcão");
  EXPECT_FALSE(context_.restart->load());
  EXPECT_FALSE(context_.agent->control()->pause_state().paused);
}

TEST_F(ControlSocket, ASeededFuzzThroughEveryMethodNeverBreaksTheFraming) {
  serve();
  // Fixed seeds give the same 20,000 cases on every run.
  JsonGen fuzz(20261216);
  std::mt19937 bytes_rng(7);
  auto client = std::make_unique<LineClient>(socket_path());
  ASSERT_TRUE(client->connected());
  constexpr int kCases = 20'000;
  int replies = 0;
  int reconnects = 0;
  for (int i = 0; i < kCases; ++i) {
    std::string line;
    bool expect_reply = true;
    bool may_close = false;
    // One case in twenty is raw bytes.
    if (fuzz.pick(20) == 0) {
      // Bytes without a line feed, often not UTF-8.
      for (auto n = bytes_rng() % 64 + 1; n > 0; --n) {
        const auto c = static_cast<char>(bytes_rng() % 256);
        // A byte that is a line feed becomes a space, so the bytes stay on one line.
        line += c == '\n' ? ' ' : c;
      }
      // Only invalid UTF-8 may close the connection, and a line of white space alone gets no
      // reply.
      may_close = !domain::utf8::is_valid(line);
      expect_reply = !domain::utf8::trim_white_space(line).empty();
    } else {
      json request = json::object();
      request["id"] = i;
      // An index equal to the table's size picks "no.such", an unknown method.
      const auto which =
          static_cast<std::size_t>(fuzz.pick(static_cast<int>(ipc_methods::kMethods.size()) + 1));
      request["method"] = which < ipc_methods::kMethods.size()
                              ? std::string(ipc_methods::kMethods[which].name)
                              : "no.such";
      // Mostly objects, so that decoding often gets past its first check.
      if (fuzz.pick(10) != 0)
        request["params"] = fuzz.pick(8) == 0 ? fuzz.value(0) : fuzz.object(0);
      // Generated strings that are not valid UTF-8 are replaced while dumping instead of throwing.
      line = request.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // The sync request marks where the replies to this case end.
    client->send(line + "\n" + R"({"id":"sync","method":"version"})" + "\n");
    std::vector<std::string> got;
    bool closed = false;
    for (;;) {
      auto next = client->line();
      if (!next) {
        closed = true;
        break;
      }
      auto parsed = json::parse(*next, nullptr, false);
      ASSERT_TRUE(parsed.is_object()) << *next;
      // Events from a subscription made by an earlier case come in between replies and are
      // skipped.
      if (parsed.contains("event")) continue;  // a subscription's events come in between
      if (parsed.value("id", json()) == "sync") break;
      got.push_back(*next);
    }
    if (closed) {
      // A close after any other line fails the test; after invalid bytes the test reconnects and
      // goes on.
      ASSERT_TRUE(may_close) << "closed after: " << line;
      ++reconnects;
      client = std::make_unique<LineClient>(socket_path());
      ASSERT_TRUE(client->connected());
      continue;
    }
    // Exactly one reply for each line, or none for a line of white space.
    ASSERT_EQ(got.size(), expect_reply ? 1u : 0u) << line;
    if (got.empty()) continue;
    ++replies;
    auto reply = json::parse(got[0]);
    ASSERT_TRUE(reply["ok"].is_boolean()) << got[0];
    if (reply["ok"].get<bool>()) {
      // A success holds exactly id, ok and result.
      ASSERT_EQ(reply.size(), 3u) << got[0];
      ASSERT_TRUE(reply.contains("result")) << got[0];
    } else {
      ASSERT_TRUE(reply["error"]["code"].is_string()) << got[0];
      ASSERT_TRUE(reply["error"]["message"].is_string()) << got[0];
    }
    // JSON requests must get their own id back; raw bytes rarely begin this way.
    if (line.starts_with("{\"id\"")) {
      ASSERT_EQ(reply["id"], json::parse(line)["id"]) << got[0];
    }
  }
  // Most cases must be answered, and at least one close shows that the invalid-bytes path ran.
  EXPECT_GT(replies, kCases / 2);
  EXPECT_GT(reconnects, 0);
}

}  // namespace
}  // namespace ovra::testing
