/*
 * Pins the exact compact JSON of the IPC result records. Records are built for printers,
 * discovered printers, queue entries, history entries, pause, status, update status and the doctor
 * report, and `write_compact` must reproduce each expected text byte for byte. The texts show keys
 * in alphabetical order and two ways of handling an absent value: some keys are left out (address,
 * driver, error_code, message, a queue entry's last_error, hint, until_unix), while others are
 * written as null (title, description, and the status and update fields). A second test checks the
 * settings and config views, including how the token is masked.
 */
#include <gtest/gtest.h>

#include "ovra/application/control/status.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/pause.hpp"
#include "ovra/domain/printer_json.hpp"
#include "ovra/presentation/ipc/results.hpp"

namespace ovra::presentation::ipc {
namespace {

using domain::json::write_compact;

TEST(IpcResults, RecordFormsWithKeyOrderAndAbsentValues) {
  // With no address and no driver, this printer's JSON has neither key.
  domain::PrinterInfo bare{"Zebra",
                           domain::PrinterKind::Zpl,
                           domain::PrinterConnection::Usb,
                           std::nullopt,
                           std::nullopt,
                           domain::PrinterState::Idle,
                           false};
  // A copy that sets every optional field, so the same printer shows both forms.
  domain::PrinterInfo full = bare;
  full.address = "10.0.0.9";
  full.driver = "ZDesigner";
  full.is_default = true;
  full.connection = domain::PrinterConnection::Network;

  // No title, error code or message: the title comes out as null, and the other two keys are left
  // out.
  domain::HistoryEntry printed{"j1",
                               std::nullopt,
                               "Zebra",
                               domain::JobFormat::Zpl,
                               2,
                               domain::HistoryOutcome::Done,
                               std::nullopt,
                               std::nullopt,
                               1,
                               "2026-01-01T00:00:00Z",
                               "2026-01-01T00:00:05Z"};
  domain::HistoryEntry failed = printed;
  failed.title = "Etiqueta";
  failed.outcome = domain::HistoryOutcome::Failed;
  failed.error_code = "printer_offline";
  failed.message = "sem resposta";

  // With no title and no last error, the title is written as null and `last_error` is left out.
  application::QueueEntryView waiting{"j2",
                                      std::nullopt,
                                      "Zebra",
                                      domain::JobFormat::Raw,
                                      1,
                                      0,
                                      "2026-01-01T00:00:00Z",
                                      application::QueueEntryState::Waiting,
                                      std::nullopt};
  application::QueueEntryView undelivered = waiting;
  undelivered.title = "T";
  undelivered.attempts = 3;
  undelivered.state = application::QueueEntryState::Undelivered;
  undelivered.last_error = "printer_offline: sem resposta";

  // The description is absent here and is written as null, not left out.
  infrastructure::printer::DiscoveredPrinter quiet{"192.168.0.7", 9100, "Impressora 192.168.0.7",
                                                   std::nullopt, domain::PrinterKind::Pdf};
  infrastructure::printer::DiscoveredPrinter talking{"192.168.0.8", 9100, "ZT410", "Zebra ZT410",
                                                     domain::PrinterKind::Zpl};

  domain::DoctorReport report{"0.3.15",
                              "linux",
                              {{"spooler", domain::CheckStatus::Ok, "ok", std::nullopt},
                               {"token", domain::CheckStatus::Fail, "ausente", "pareie"}},
                              {bare}};

  // Only `since` is set, so the defaults show: state "starting" and null for station, job and
  // error.
  application::AgentStatus status;
  status.since = "2026-01-01T00:00:00Z";
  application::AgentStatus online = status;
  online.state = application::ConnectionState::Online;
  online.station_id = "st_1";
  online.current_job = "j9";
  online.last_error = "x";

  application::UpdateStatus nothing;
  // The expected text shows available "0.4.0", staged true, applying false and defer_until -1,
  // which is written as it stands.
  application::UpdateStatus offer{"0.4.0", true, false, "e", "n", "ab", 42, -1};

  struct Case {
    const char* name;
    nlohmann::json value;
    const char* expected;
  };
  const Case cases[] = {
      {"printer without address or driver", domain::printers_to_json({bare}),
       R"([{"connection":"usb","default":false,"kind":"zpl","state":"idle","system_name":"Zebra"}])"},
      {"printer with everything", domain::printer_to_json(full),
       R"({"address":"10.0.0.9","connection":"network","default":true,"driver":"ZDesigner","kind":"zpl","state":"idle","system_name":"Zebra"})"},
      {"discovered printers", discovered_printers_to_json({quiet, talking}),
       R"([{"description":null,"host":"192.168.0.7","kind":"pdf","name":"Impressora 192.168.0.7","port":9100},)"
       R"({"description":"Zebra ZT410","host":"192.168.0.8","kind":"zpl","name":"ZT410","port":9100}])"},
      {"queue entries", queue_entries_to_json({waiting, undelivered}),
       R"([{"attempts":0,"copies":1,"format":"raw","job_id":"j2","printer":"Zebra","received_at":"2026-01-01T00:00:00Z","state":"waiting","title":null},)"
       R"({"attempts":3,"copies":1,"format":"raw","job_id":"j2","last_error":"printer_offline: sem resposta","printer":"Zebra","received_at":"2026-01-01T00:00:00Z","state":"undelivered","title":"T"}])"},
      {"history entries", history_entries_to_json({printed, failed}),
       R"([{"attempts":1,"copies":2,"finished_at":"2026-01-01T00:00:05Z","format":"zpl","job_id":"j1","outcome":"done","printer":"Zebra","received_at":"2026-01-01T00:00:00Z","title":null},)"
       R"({"attempts":1,"copies":2,"error_code":"printer_offline","finished_at":"2026-01-01T00:00:05Z","format":"zpl","job_id":"j1","message":"sem resposta","outcome":"failed","printer":"Zebra","received_at":"2026-01-01T00:00:00Z","title":"Etiqueta"}])"},
      {"pause without end", domain::pause_to_json({true, std::nullopt}), R"({"paused":true})"},
      {"no pause", domain::pause_to_json({false, std::nullopt}), R"({"paused":false})"},
      {"pause with end", domain::pause_to_json({true, -3}), R"({"paused":true,"until_unix":-3})"},
      {"status as built", application::status_to_json(status),
       R"({"current_job":null,"last_error":null,"since":"2026-01-01T00:00:00Z","state":"starting","station_id":null})"},
      {"status online", application::status_to_json(online),
       R"({"current_job":"j9","last_error":"x","since":"2026-01-01T00:00:00Z","state":"online","station_id":"st_1"})"},
      {"update with nothing on offer", application::update_status_to_json(nothing),
       R"({"applying":false,"available":null,"defer_until":null,"last_error":null,"notes":null,"sha256":null,"size":null,"staged":false})"},
      {"update on offer", application::update_status_to_json(offer),
       R"({"applying":false,"available":"0.4.0","defer_until":-1,"last_error":"e","notes":"n","sha256":"ab","size":42,"staged":true})"},
      {"doctor report", doctor_report_to_json(report),
       R"({"checks":[{"id":"spooler","message":"ok","status":"ok"},{"hint":"pareie","id":"token","message":"ausente","status":"fail"}],)"
       R"("os":"linux","printers":[{"connection":"usb","default":false,"kind":"zpl","state":"idle","system_name":"Zebra"}],"version":"0.3.15"})"},
  };
  // The name goes into the failure message, so a mismatch shows which record broke.
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.value), c.expected) << c.name;
}

// Every field is fixed except the token and its source, so across the cases only the masked token
// and token_source change.
infrastructure::LoadedConfig loaded_with_token(std::string token,
                                               infrastructure::TokenSource source) {
  infrastructure::LoadedConfig loaded;
  loaded.config.api_url = "https://api.example.test";
  loaded.config.station_token = std::move(token);
  loaded.config.station_name = "Balcão";
  loaded.config.poll_interval_secs = 0;
  loaded.config.log_level = "debug";
  loaded.config.data_dir = "/srv/ovra";
  loaded.source_path = "/etc/ovra/config.toml";
  loaded.token_source = source;
  return loaded;
}

// Only `api_url`, `station_name`, `sumatra_path` and the network list are set, yet the view shows
// log_level "info" and poll_interval_secs 15. The byte 0xFF in the path is not valid UTF-8 and
// comes out as U+FFFD (EF BF BD). This view has no token, no data_dir and no path.
TEST(IpcResults, SettingsAndConfigViews) {
  domain::Config config;
  config.api_url = "http://x";
  config.station_name = "s";
  config.sumatra_path = std::filesystem::path("/opt/pdf\xff");
  config.printers.network = {{"Rede", "10.0.0.2", 9100, "PDF"}};
  EXPECT_EQ(
      write_compact(settings_view(config)),
      R"({"api_url":"http://x","log_level":"info","network_printers":[{"host":"10.0.0.2","kind":"PDF","name":"Rede","port":9100}],)"
      "\"poll_interval_secs\":15,\"station_name\":\"s\",\"sumatra_path\":\"/opt/"
      "pdf\xEF\xBF\xBD\"}");

  struct TokenCase {
    std::string token;
    infrastructure::TokenSource source;
    std::string masked;
    std::string source_text;
  };
  // Masking: an empty token stays empty. Eight characters or fewer become one star each. A longer
  // token keeps its first four and last four characters around "…" once its surrounding spaces are
  // gone, so "  ovstn_abcdefgh  " becomes "ovst…efgh".
  const TokenCase tokens[] = {
      {"", infrastructure::TokenSource::Missing, "", "missing"},
      {"12345678", infrastructure::TokenSource::File, "********", "file"},
      {"  ovstn_abcdefgh  ", infrastructure::TokenSource::Env, "ovst…efgh", "env"},
      {"ovstn_secret_token", infrastructure::TokenSource::Store, "ovst…oken", "store"},
  };
  for (const auto& t : tokens) {
    const std::string text = write_compact(config_view(loaded_with_token(t.token, t.source)));
    EXPECT_EQ(text,
              "{\"api_url\":\"https://api.example.test\",\"data_dir\":\"/srv/ovra\",\"log_level\":"
              "\"debug\",\"network_printers\":[],\"path\":\"/etc/ovra/config.toml\","
              "\"poll_interval_secs\":0,\"station_name\":\"Balcão\",\"sumatra_path\":null,"
              "\"token\":\"" +
                  t.masked + "\",\"token_source\":\"" + t.source_text + "\"}")
        << t.token;
    // For a token longer than eight characters, its middle must not appear anywhere in the output;
    // only the env case contains "abcdefgh".
    if (t.token.size() > 8) {
      EXPECT_EQ(text.find("abcdefgh"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ovra::presentation::ipc
