/*
 * Tests `SystemDoctor`, which runs a fixed order of named checks and collects them into a report,
 * against a scripted `TestCloud`. The fixture builds `DoctorSettings` with a fixed clock, a
 * stubbed printer list and a stubbed PDF-program lookup that records the path it was given. It
 * then runs the doctor's coroutine to completion on its own io_context. The tests show which
 * checks are left out after a failure. A config that did not load leaves only "config". An
 * unusable token or address drops "api", "websocket" and "clock", and a failed registration drops
 * "websocket" and "clock". Last come the pure date parser and the report's JSON forms.
 */
#include "ovra/infrastructure/doctor/system_doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "ovra/build_info.hpp"
#include "ovra/domain/job_json.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/net/trust.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "run_awaitable.hpp"
#include "temp_files.hpp"

namespace ovra::domain {
// Readable failures.
void PrintTo(const DoctorCheck& check, std::ostream* out) {
  *out << "{" << check.id << ", " << check_status_wire(check.status) << ", \"" << check.message
       << "\", " << check.hint.value_or("-") << "}";
}
}  // namespace ovra::domain

namespace ovra::infrastructure {
namespace {

using domain::CheckStatus;
using domain::DoctorCheck;
using domain::DoctorReport;
using ovra::testing::Reply;
using ovra::testing::TestCloud;
using ovra::testing::UpgradeMode;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

// 2026-12-16 12:00:00 UTC, the local clock of every test.
constexpr std::int64_t kNow = 1'797'422'400;
// The same instant as `kNow` in HTTP date form, so a server sending it differs from the local
// clock by 0 s.
const std::string kNowDate = "Wed, 16 Dec 2026 12:00:00 GMT";

// A ready, idle network ZPL printer with an address, used as the default printer list.
domain::PrinterInfo zebra() {
  domain::PrinterInfo p;
  p.system_name = "Zebra";
  p.kind = domain::PrinterKind::Zpl;
  p.connection = domain::PrinterConnection::Network;
  p.address = "127.0.0.1:9100";
  p.state = domain::PrinterState::Idle;
  return p;
}

class SystemDoctorTest : public ::testing::Test {
 protected:
  // Reads the fixture's fields when called, so a test can change `ws_limit_`, `printers_` or
  // `pdf_program_` before `run`. The new client uses the compiled trust bundle and a lookup that
  // always returns nothing.
  DoctorSettings settings() {
    DoctorSettings s;
    s.new_http_client = [] {
      return HttpClient::create(agent_http_settings(
          build::kVersion, std::string(compiled_trust_pem()),
          [](std::string_view) { return std::optional<std::string>(); }, std::chrono::seconds(20)));
    };
    s.ws_limit = ws_limit_;
    s.config_candidates = {"/opt/ovra/config.toml", "/var/lib/ovra/config.toml"};
    s.list_printers = [this](const domain::Config&) { return printers_; };
    // Records the configured path, so a test can check that sumatra_path reaches the lookup.
    s.find_pdf_program = [this](const std::optional<std::filesystem::path>& configured) {
      seen_pdf_path_ = configured;
      return pdf_program_;
    };
    // Every check sees the same `kNow`, which makes the clock difference depend only on the
    // server's Date.
    s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    s.version = "0.3.15";
    s.os = "linux";
    return s;
  }

  // A config read from dir_/config.toml with the token from the file, and data under dir_/data.
  // Tests change single fields from here.
  LoadedConfig loaded(std::string api_url, std::string token) {
    LoadedConfig l;
    l.config.api_url = std::move(api_url);
    l.config.station_token = std::move(token);
    l.config.station_name = "Balcão";
    l.config.data_dir = dir_ / "data";
    l.config.sumatra_path = "/opt/pdf";
    l.source_path = dir_ / "config.toml";
    l.token_source = TokenSource::File;
    return l;
  }
  LoadedConfig cloud_config() { return loaded(cloud_.base_url(), cloud_.options().token); }

  // Builds a new doctor with the current settings for each call, so no state is carried between
  // runs in one test.
  DoctorReport run(ConfigOutcome outcome) {
    SystemDoctor doctor(std::move(outcome), settings());
    return testing::run(doctor.run());
  }

  static std::vector<std::string> ids(const DoctorReport& report) {
    std::vector<std::string> out;
    for (const auto& c : report.checks) out.push_back(c.id);
    return out;
  }
  // Throws when the id is absent, so a check that should exist but does not fails the test.
  static const DoctorCheck& check(const DoctorReport& report, std::string_view id) {
    for (const auto& c : report.checks) {
      if (c.id == id) return c;
    }
    throw std::runtime_error("no check " + std::string(id));
  }

  TempDir dir_;
  TestCloud cloud_;
  // Shortened in one test, so a stalled WebSocket upgrade does not hold the run for long.
  std::chrono::milliseconds ws_limit_ = std::chrono::seconds(10);
  std::vector<domain::PrinterInfo> printers_{zebra()};
  std::optional<std::filesystem::path> pdf_program_ = std::filesystem::path("/opt/ovra-pdf-print");
  std::optional<std::filesystem::path> seen_pdf_path_;
};

const std::vector<std::string> kAll = {"config",    "token", "queue",    "logs",      "api",
                                       "websocket", "clock", "printers", "pdf_reader"};

// Two valid queued jobs and one unreadable entry give a count of 2. The token is shown by its
// first and last four characters, and the logs folder is created by its check. The health request
// must carry no Authorization header. The cloud sees one registration and one WebSocket session.
TEST_F(SystemDoctorTest, EveryCheckPassesAgainstTheCloud) {
  cloud_.script("GET", "/health", Reply{.status = 200, .headers = {{"Date", kNowDate}}});
  const std::filesystem::path queue = dir_ / "data" / "queue";
  std::filesystem::create_directories(queue);
  for (const std::string id : {"j1", "j2"}) {
    const domain::Job job{id, "Zebra", domain::JobFormat::Zpl, 1, "https://cdn.example/c", {}};
    write_file(queue / (id + ".json"),
               domain::write_queued_job(domain::QueuedJob{job, 0, "2026-12-16T12:00:00Z", {}}));
  }
  write_file(queue / "broken.json", "{}");  // unreadable entries are not counted

  const DoctorReport report = run(cloud_config());

  const std::string cfg = (dir_ / "config.toml").string();
  const std::string data = (dir_ / "data").string();
  const std::vector<DoctorCheck> expected = {
      {"config", CheckStatus::Ok, cfg + " (servidor " + cloud_.base_url() + ")", std::nullopt},
      {"token", CheckStatus::Ok, "token da estação ovst…oken (config.toml)", std::nullopt},
      {"queue", CheckStatus::Ok, data + "/queue (2 trabalho(s) na fila)", std::nullopt},
      {"logs", CheckStatus::Ok, data + "/logs", std::nullopt},
      {"api", CheckStatus::Ok, "registrado como estação st_test", std::nullopt},
      {"websocket", CheckStatus::Ok, cloud_.ws_url(), std::nullopt},
      {"clock", CheckStatus::Ok, "diferença de 0 s", std::nullopt},
      {"printers", CheckStatus::Ok, "1 impressora(s)", std::nullopt},
      {"pdf_reader", CheckStatus::Ok, "ovra-pdf-print em /opt/ovra-pdf-print", std::nullopt},
  };
  EXPECT_EQ(report.checks, expected);
  EXPECT_EQ(report.version, "0.3.15");
  EXPECT_EQ(report.os, "linux");
  EXPECT_EQ(report.printers, printers_);
  EXPECT_EQ(seen_pdf_path_, std::optional<std::filesystem::path>("/opt/pdf"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "logs"));
  EXPECT_TRUE(domain::report_passed(report));
  // The registration is the agent's own; the clock request carries no token.
  ASSERT_EQ(cloud_.requests_to("POST", "/agent/register").size(), 1u);
  const auto health = cloud_.requests_to("GET", "/health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_FALSE(health[0].header("Authorization").has_value());
  EXPECT_EQ(cloud_.ws_sessions(), 1u);
}

// The running agent's diagnosis: its checks go through the agent's client, which carries on
// afterwards; no client of its own is made.
TEST_F(SystemDoctorTest, TheProcessClientIsUsedAndKeptRunning) {
  auto made = HttpClient::create(agent_http_settings(
      build::kVersion, std::string(compiled_trust_pem()),
      [](std::string_view) { return std::optional<std::string>(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(made) << made.error();
  const std::shared_ptr<HttpClient> process_client = *made;
  // Shared with the wrapped factory, which raises it each time the doctor asks for a client of its
  // own.
  auto own_clients = std::make_shared<int>(0);
  DoctorSettings s = settings();
  s.http_client = process_client;
  // Wraps the normal factory so every call is counted. A count of 0 afterwards shows that the
  // doctor used `http_client`.
  s.new_http_client = [own_clients, fresh = s.new_http_client] {
    ++*own_clients;
    return fresh();
  };
  SystemDoctor doctor(cloud_config(), std::move(s));
  const DoctorReport report = testing::run(doctor.run());
  EXPECT_EQ(check(report, "api").status, CheckStatus::Ok);
  EXPECT_EQ(*own_clients, 0);
  // The agent's next request still goes out.
  const auto api = http_api_new(cloud_config().config, process_client, "0.3.15");
  EXPECT_TRUE(testing::run(api->register_station(runtime::CancelToken{})).has_value());
  EXPECT_EQ(cloud_.requests_to("POST", "/agent/register").size(), 2u);
  // Shuts the shared client down explicitly, since this test made it and nothing else will.
  process_client->shutdown();
}

// Only "config" is reported, with a hint that lists the settings' candidate paths. Printers stay
// empty and no request is sent.
TEST_F(SystemDoctorTest, AConfigurationThatDidNotLoadEndsTheReport) {
  const DoctorReport report =
      run(std::unexpected(ConfigError{ConfigError::NotFound{"/a/config.toml, /b/config.toml"}}));
  const std::vector<DoctorCheck> expected = {
      {"config", CheckStatus::Fail,
       "config.toml não encontrado; procurado em: /a/config.toml, /b/config.toml",
       "Crie o config.toml em um destes lugares: /opt/ovra/config.toml, "
       "/var/lib/ovra/config.toml, ou rode `ovra-agent pair`."}};
  EXPECT_EQ(report.checks, expected);
  EXPECT_TRUE(report.printers.empty());
  EXPECT_FALSE(domain::report_passed(report));
  EXPECT_TRUE(cloud_.requests().empty());
}

// No source path means the configuration came only from environment variables. The token is
// trimmed first: "  abcdefgh  " leaves eight characters, shown entirely as asterisks.
TEST_F(SystemDoctorTest, EnvironmentOnlyConfigurationAndTokenSources) {
  LoadedConfig l = cloud_config();
  l.source_path.reset();
  l.token_source = TokenSource::Env;
  l.config.station_token = "  abcdefgh  ";
  cloud_.script("POST", "/agent/register", Reply{.status = 401, .body = "no"});
  const DoctorReport report = run(l);
  EXPECT_EQ(check(report, "config").message,
            "somente variáveis de ambiente (servidor " + cloud_.base_url() + ")");
  EXPECT_EQ(check(report, "token").message, "token da estação ******** (variável de ambiente)");
}

// A token of only spaces counts as missing. An ftp or uppercase "HTTPS" address is invalid. Either
// way the failure is reported under "token", and no request reaches the cloud.
TEST_F(SystemDoctorTest, UnusableTokenOrAddressSkipsTheNetworkChecks) {
  struct Case {
    std::string api_url;
    std::string token;
    std::string message;
  };
  const std::vector<Case> cases = {
      {cloud_.base_url(), "   ",
       "station_token ausente (rode `ovra-agent pair`, ou use config.toml "
       "ou OVRA_STATION_TOKEN)"},
      {"ftp://127.0.0.1:1", "ovstn_x", "api_url inválida: ftp://127.0.0.1:1"},
      {"HTTPS://127.0.0.1:1", "ovstn_x", "api_url inválida: HTTPS://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url + " / " + c.token);
    const DoctorReport report = run(loaded(c.api_url, c.token));
    EXPECT_EQ(ids(report), (std::vector<std::string>{"config", "token", "queue", "logs", "printers",
                                                     "pdf_reader"}));
    EXPECT_EQ(check(report, "token"),
              (DoctorCheck{"token", CheckStatus::Fail, c.message,
                           "Rode `ovra-agent pair` ou defina station_token."}));
    EXPECT_FALSE(domain::report_passed(report));
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

// 401 and 403 get the "token refused" hint, while any other failure gets the network hint. The 401
// case sends a token the cloud does not know, with no scripted reply. A dropped connection is
// checked only by its "rede: " prefix.
TEST_F(SystemDoctorTest, FailedRegistrationSkipsWebSocketAndClock) {
  const std::string refused = "Gere outro token no painel ou rode `ovra-agent pair`.";
  const std::string network =
      "Confira a internet, o api_url e se um proxy ou firewall bloqueia o endereço.";
  struct Case {
    std::string name;
    std::optional<Reply> reply;
    std::string token;
    std::string message;  // exact, or the beginning when `prefix`
    std::string hint;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"403", Reply{.status = 403, .body = "proibido"}, "ovstn_test_token",
       "token recusado (API respondeu 403 Forbidden: proibido)", refused},
      {"wrong token (401)", std::nullopt, "ovstn_other",
       "token recusado (API respondeu 401 Unauthorized: {\"error\":\"token inválido\"})", refused},
      {"500", Reply{.status = 500, .body = "falhou"}, "ovstn_test_token",
       "API respondeu 500 Internal Server Error: falhou", network},
      // Control characters of the service's text never reach a terminal.
      {"500 with control characters", Reply{.status = 500, .body = "a\x1b[2J\r\nb\x07\tc\xc2\x9b"},
       "ovstn_test_token", "API respondeu 500 Internal Server Error: a[2Jbc", network},
      {"dropped", Reply{.drop = true}, "ovstn_test_token", "rede: ", network, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_scripts();
    if (c.reply) cloud_.script("POST", "/agent/register", *c.reply);
    const DoctorReport report = run(loaded(cloud_.base_url(), c.token));
    EXPECT_EQ(ids(report), (std::vector<std::string>{"config", "token", "queue", "logs", "api",
                                                     "printers", "pdf_reader"}));
    const DoctorCheck& api = check(report, "api");
    EXPECT_EQ(api.status, CheckStatus::Fail);
    if (c.prefix) {
      EXPECT_TRUE(api.message.starts_with(c.message)) << api.message;
    } else {
      EXPECT_EQ(api.message, c.message);
    }
    EXPECT_EQ(api.hint, c.hint);
  }
  EXPECT_EQ(cloud_.ws_sessions(), 0u);
  EXPECT_TRUE(cloud_.requests_to("GET", "/health").empty());
}

// The station id and ws_url from a successful registration are cleaned the same way before they
// appear in messages.
TEST_F(SystemDoctorTest, ServerTextsOfASuccessfulRegistrationAreStripped) {
  const std::string ws = cloud_.ws_url();
  cloud_.script(
      "POST", "/agent/register",
      Reply{.status = 200,
            .body = nlohmann::json{{"station_id", "st\x1b[31m\nred\x7f"}, {"ws_url", ws + "?\x01x"}}
                        .dump()});
  const DoctorReport report = run(cloud_config());
  EXPECT_EQ(check(report, "api").message, "registrado como estação st[31mred");
  const DoctorCheck& websocket = check(report, "websocket");
  EXPECT_EQ(websocket.message.find('\x01'), std::string::npos) << websocket.message;
  EXPECT_TRUE(websocket.message.starts_with(ws + "?x")) << websocket.message;
}

// A refused or unanswered upgrade is only a warning, and the report still passes.
TEST_F(SystemDoctorTest, WebSocketProblemsAreWarnings) {
  const std::string hint =
      "Sem WebSocket o agente usa polling; peça liberação de WebSocket no proxy.";
  {
    SCOPED_TRACE("refused upgrade");
    cloud_.set_upgrade(UpgradeMode::Refuse, 403);
    const DoctorReport report = run(cloud_config());
    const DoctorCheck& ws = check(report, "websocket");
    EXPECT_EQ(ws.status, CheckStatus::Warn);
    EXPECT_THAT(ws.message, HasSubstr(cloud_.ws_url() + ": websocket: "));
    EXPECT_EQ(ws.hint, hint);
    EXPECT_TRUE(domain::report_passed(report));
  }
  {
    // This run scripts no health reply, and with no usable Date the clock check adds no entry.
    SCOPED_TRACE("upgrade never answered");
    cloud_.set_upgrade(UpgradeMode::Stall);
    ws_limit_ = std::chrono::milliseconds(200);
    const DoctorReport report = run(cloud_config());
    EXPECT_EQ(check(report, "websocket"),
              (DoctorCheck{"websocket", CheckStatus::Warn,
                           cloud_.ws_url() + ": sem resposta em 10 s", hint}));
    // The clock check still runs after a WebSocket warning.
    EXPECT_EQ(ids(report), (std::vector<std::string>{"config", "token", "queue", "logs", "api",
                                                     "websocket", "printers", "pdf_reader"}));
  }
}

// Up to 120 s of difference is Ok and 121 s warns, whichever clock is ahead. 09:00 at -0300 equals
// 12:00 GMT, so that case differs by 0 s. A reply with a 404 status still supplies its Date. A
// missing, unreadable or control-character Date leaves no clock entry at all.
TEST_F(SystemDoctorTest, ClockToleranceAndUnusableDates) {
  struct Case {
    std::optional<std::string> date;
    std::optional<DoctorCheck> clock;
  };
  const std::string hint = "Ative a sincronização de horário do sistema.";
  const std::vector<Case> cases = {
      {"Wed, 16 Dec 2026 12:02:00 GMT",
       DoctorCheck{"clock", CheckStatus::Ok, "diferença de 120 s", std::nullopt}},
      {"Wed, 16 Dec 2026 12:02:01 GMT",
       DoctorCheck{"clock", CheckStatus::Warn, "relógio difere 121 s do servidor", hint}},
      {"Wed, 16 Dec 2026 11:57:59 GMT",
       DoctorCheck{"clock", CheckStatus::Warn, "relógio difere 121 s do servidor", hint}},
      {"16 Dec 2026 09:00:00 -0300",
       DoctorCheck{"clock", CheckStatus::Ok, "diferença de 0 s", std::nullopt}},
      {std::nullopt, std::nullopt},
      {"ontem", std::nullopt},
      {"Wed, 16 Dec 2026 12:00:00 GMT\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date.value_or("(no Date)"));
    cloud_.clear_scripts();
    Reply reply{.status = 404};
    if (c.date) reply.headers = {{"Date", *c.date}};
    cloud_.script("GET", "/health", reply);
    const DoctorReport report = run(cloud_config());
    // Searched by hand rather than with `check`, because an absent clock entry is an expected
    // result here.
    std::optional<DoctorCheck> clock;
    for (const auto& check : report.checks) {
      if (check.id == "clock") clock = check;
    }
    EXPECT_EQ(clock, c.clock);
  }
}

// A file where the data folder should be makes the queue fail and the logs only warn. The ftp
// address keeps the network checks out. No printers and no PDF program each give a warning.
TEST_F(SystemDoctorTest, LocalChecksOkWarnAndFail) {
  // A file where the data folder should be: no queue, no logs.
  write_file(dir_ / "data", "not a folder");
  printers_.clear();
  pdf_program_.reset();
  LoadedConfig l = loaded("ftp://x", "ovstn_x");
  const DoctorReport report = run(l);
  const std::string data = (dir_ / "data").string();
  const DoctorCheck& queue = check(report, "queue");
  EXPECT_EQ(queue.status, CheckStatus::Fail);
  EXPECT_TRUE(queue.message.starts_with("fila em " + data + "/queue: ")) << queue.message;
  EXPECT_EQ(queue.hint, "Confira se o serviço tem permissão de escrita na pasta de dados.");
  const DoctorCheck& logs = check(report, "logs");
  EXPECT_EQ(logs.status, CheckStatus::Warn);
  EXPECT_TRUE(logs.message.starts_with("logs em " + data + "/logs: ")) << logs.message;
  EXPECT_EQ(logs.hint, "Sem logs em arquivo; o agente continua funcionando.");
  EXPECT_EQ(check(report, "printers"),
            (DoctorCheck{"printers", CheckStatus::Warn, "nenhuma impressora encontrada",
                         "Instale a impressora no sistema ou declare em [[printers.network]]."}));
  EXPECT_EQ(check(report, "pdf_reader"),
            (DoctorCheck{"pdf_reader", CheckStatus::Warn, "ovra-pdf-print não encontrado",
                         "Coloque o ovra-pdf-print ao lado do agente ou defina sumatra_path; ZPL "
                         "continua funcionando."}));
  EXPECT_TRUE(report.printers.empty());
}

// Returns seconds since the epoch. The weekday, the seconds and extra white space are optional,
// and "UT" and numeric offsets are accepted: 13:30 at +0130 is 12:00 UTC. 29 Feb passes only in a
// leap year. Hour 24, an unknown weekday or month, a missing zone, trailing text and non-ASCII
// bytes are all rejected.
TEST(HttpDate, ParsesTheRfc2822Forms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 16 Dec 2026 12:00:00 GMT", kNow},
      {"16 Dec 2026 12:00:00 +0000", kNow},
      {"Wed,  16\tDec 2026 12:00 UT", kNow},
      {"Wed, 16 Dec 2026 13:30:00 +0130", kNow},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1'709'164'800},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Wed, 16 Foo 2026 12:00:00 GMT", std::nullopt},
      {"Wed, 16 Dec 2026 24:00:00 GMT", std::nullopt},
      {"Wed, 16 Dec 2026 12:00:00", std::nullopt},
      {"Xyz, 16 Dec 2026 12:00:00 GMT", std::nullopt},
      {"Wed, 16 Dec 2026 12:00:00 GMT extra", std::nullopt},
      {"Wed, 16 Dec 2026 12:00:00 G\xc3\x89T", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_http_date(c.text), c.seconds);
  }
}

// The pretty form keeps field order with two-space indents, leaving out a missing hint or address.
// The value form sorts keys, as nlohmann's default object does. An empty report still prints empty
// arrays.
TEST(DoctorReportJson, PrettyInFieldOrderAndSortedForThePipe) {
  DoctorReport report;
  report.version = "0.3.15";
  report.os = "linux";
  report.checks = {{"config", CheckStatus::Ok, "/etc/c.toml (servidor http://x)", std::nullopt},
                   {"printers", CheckStatus::Warn, "nenhuma \"x\"", "Instale"}};
  domain::PrinterInfo p = zebra();
  p.address.reset();
  report.printers = {p};
  const std::string pretty = R"js({
  "version": "0.3.15",
  "os": "linux",
  "checks": [
    {
      "id": "config",
      "status": "ok",
      "message": "/etc/c.toml (servidor http://x)"
    },
    {
      "id": "printers",
      "status": "warn",
      "message": "nenhuma \"x\"",
      "hint": "Instale"
    }
  ],
  "printers": [
    {
      "system_name": "Zebra",
      "kind": "zpl",
      "connection": "network",
      "state": "idle",
      "default": false
    }
  ]
})js";
  EXPECT_EQ(doctor_report_json(report), pretty);
  const std::string compact =
      R"js({"checks":[{"id":"config","message":"/etc/c.toml (servidor http://x)","status":"ok"},)js"
      R"js({"hint":"Instale","id":"printers","message":"nenhuma \"x\"","status":"warn"}],)js"
      R"js("os":"linux","printers":[{"connection":"network","default":false,"kind":"zpl",)js"
      R"js("state":"idle","system_name":"Zebra"}],"version":"0.3.15"})js";
  EXPECT_EQ(doctor_report_value(report).dump(), compact);
  DoctorReport empty;
  EXPECT_EQ(doctor_report_json(empty),
            "{\n  \"version\": \"\",\n  \"os\": \"\",\n  \"checks\": [],\n  \"printers\": []\n}");
}

}  // namespace
}  // namespace ovra::infrastructure
