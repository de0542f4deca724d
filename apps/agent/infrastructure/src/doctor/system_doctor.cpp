/*
 * Runs the agent's health checks in a fixed order and gathers them into a DoctorReport, which the
 * last two functions turn into JSON. SystemDoctor::run checks the config first and returns early
 * if it failed to load. It then checks the token, the local folders and queue count, API
 * registration, and the WebSocket and clock checks, then lists printers and looks for the PDF
 * program. Disk and spooler work goes through run_blocking. The API, WebSocket and clock checks
 * run only when the token validates, and the last two run only after registration succeeds.
 * parse_http_date turns the /health Date header into Unix seconds for the clock check, and
 * strip_control removes control characters from texts that carry server-supplied parts.
 */
#include "ovra/infrastructure/doctor/system_doctor.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "ovra/domain/doctor_json.hpp"
#include "ovra/domain/io_error.hpp"
#include "ovra/domain/json_record_write.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/printer_json.hpp"
#include "ovra/domain/utf8.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/net/ws_connector.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/infrastructure/printer/discovery.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::infrastructure {

namespace asio = boost::asio;
using domain::CheckStatus;
using domain::DoctorCheck;
using domain::DoctorReport;

namespace {

// Seconds of skew between the server's Date and the local clock that still count as Ok: a
// difference of 120 s passes, 121 s warns.
constexpr std::int64_t kClockTolerance = 120;

// Linux names the PDF program it actually runs.
constexpr std::string_view kPdfProgram = "ovra-pdf-print";

// The lossy conversion keeps a path with bytes that are not UTF-8 printable in a message instead
// of failing.
std::string path_text(const std::filesystem::path& path) {
  return domain::utf8::to_lossy(path.string());
}

// Checks that pass carry no hint; problem() below always sets one, with Warn or Fail chosen by the
// caller.
DoctorCheck ok(std::string id, std::string message) {
  return DoctorCheck{std::move(id), CheckStatus::Ok, std::move(message), std::nullopt};
}

DoctorCheck problem(std::string id, CheckStatus status, std::string message, std::string hint) {
  return DoctorCheck{std::move(id), status, std::move(message), std::move(hint)};
}

// create_directories also makes missing parents, and a folder that already exists is not an error.
// A failure becomes the IoError's text for the check message.
std::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(domain::IoError::from_errno(ec.value()).to_string());
  return {};
}

// Comma-separated list for the config hint; an empty list gives an empty string.
std::string join_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += ", ";
    out += path_text(path);
  }
  return out;
}

// The token check's verdict, with the loading error text when it fails.
std::optional<std::string> token_problem(const domain::Config& config) {
  // A token that passes validation gives nullopt. Otherwise the validation error's message becomes
  // the Fail text, and run() also skips every network check.
  if (auto valid = validate_config(config); !valid) return config_error_message(valid.error());
  return std::nullopt;
}

// Results of the blocking folder work. queued stays 0 when the queue folder could not be created,
// since the count is only taken after success.
struct LocalFolders {
  std::expected<void, std::string> queue;
  std::size_t queued = 0;
  std::expected<void, std::string> logs;
};

// Each path returns a check, Ok on connect and Warn otherwise. The optional lets run() treat it
// like clock_check.
asio::awaitable<std::optional<DoctorCheck>> websocket_check(const HttpApi& api,
                                                            const std::string& ws_url,
                                                            const DoctorSettings& settings) {
  const auto connector =
      make_ws_connector(api.token(), settings.ws_trust_pem, api.base_url(), settings.version);
  runtime::CancelToken give_up;
  // The timer bounds the connect attempt to settings.ws_limit: when it fires without error it
  // cancels give_up, which the connector is handed.
  asio::steady_timer timer(co_await asio::this_coro::executor, settings.ws_limit);
  timer.async_wait([give_up](const boost::system::error_code& ec) {
    if (!ec) give_up.cancel();
  });
  auto connection = co_await connector->connect(ws_url, give_up);
  // Cancelling after connect ends the wait with an error, so the handler leaves give_up alone and
  // the result below is not mistaken for a time-out.
  timer.cancel();
  const std::string hint =
      "Sem WebSocket o agente usa polling; peça liberação de WebSocket no proxy.";
  if (connection) {
    // The connection only proves the endpoint is reachable, so it is closed at once.
    co_await (*connection)->close();
    co_return ok("websocket", strip_control(ws_url));
  }
  // A cancelled token tells a time-out apart from a connection error, whose own text is shown
  // instead.
  if (give_up.is_cancelled()) {
    co_return problem("websocket", CheckStatus::Warn,
                      strip_control(ws_url + ": sem resposta em 10 s"), hint);
  }
  co_return problem("websocket", CheckStatus::Warn,
                    strip_control(ws_url + ": " + connection.error()), hint);
}

// None when /health gives no usable Date.
asio::awaitable<std::optional<DoctorCheck>> clock_check(const HttpApi& api,
                                                        const DoctorSettings& settings) {
  HttpRequest request;
  request.method = "GET";
  request.url = api.api_url("/health");
  // Only the response headers are needed here, so neither a success nor an error body is read.
  request.read_success_body = false;
  request.skip_error_body = true;
  auto response = co_await api.client()->perform(std::move(request), runtime::CancelToken{});
  // A failed request or a missing or unparsable Date leaves the clock check out of the report
  // rather than reporting a warning.
  if (!response || !response->date) co_return std::nullopt;
  const auto server = parse_http_date(*response->date);
  if (!server) co_return std::nullopt;
  const std::int64_t local =
      std::chrono::duration_cast<std::chrono::seconds>(settings.now().time_since_epoch()).count();
  // The absolute difference avoids a negative value. For example, server 1000 and local 1130 give
  // 130, which exceeds the tolerance and warns.
  const std::int64_t difference = *server > local ? *server - local : local - *server;
  if (difference <= kClockTolerance) {
    co_return ok("clock", "diferença de " + std::to_string(difference) + " s");
  }
  co_return problem("clock", CheckStatus::Warn,
                    "relógio difere " + std::to_string(difference) + " s do servidor",
                    "Ative a sincronização de horário do sistema.");
}

}  // namespace

SystemDoctor::SystemDoctor(ConfigOutcome loaded, DoctorSettings settings)
    : loaded_(std::move(loaded)), settings_(std::move(settings)) {}

asio::awaitable<DoctorReport> SystemDoctor::run() {
  DoctorReport report;
  report.version = settings_.version;
  report.os = settings_.os;
  auto& checks = report.checks;

  // Every later check needs the config, so a load failure yields a report holding only the config
  // Fail check.
  if (!loaded_) {
    checks.push_back(problem(
        "config", CheckStatus::Fail, config_error_message(loaded_.error()),
        "Crie o config.toml em um destes lugares: " + join_paths(settings_.config_candidates) +
            ", ou rode `ovra-agent pair`."));
    co_return report;
  }
  const domain::Config& config = loaded_->config;
  const std::string server = "(servidor " + config.api_url + ")";
  // The message names the file the config came from, or says it came from environment variables
  // alone when there is no source path.
  checks.push_back(ok("config", loaded_->source_path
                                    ? path_text(*loaded_->source_path) + " " + server
                                    : "somente variáveis de ambiente " + server));

  // Kept for later: a bad token also gates the API, WebSocket and clock checks.
  const std::optional<std::string> bad_token = token_problem(config);
  if (bad_token) {
    checks.push_back(problem("token", CheckStatus::Fail, *bad_token,
                             "Rode `ovra-agent pair` ou defina station_token."));
  } else {
    checks.push_back(ok("token", "token da estação " + mask_token(config) + " (" +
                                     std::string(token_source_label(loaded_->token_source)) + ")"));
  }

  // Folders, the queue's count, the spooler and the program search wait on the disk or on CUPS:
  // on the blocking pool, never on the io thread the agent's other tasks share.
  const std::filesystem::path queue = queue_dir(config);
  const std::filesystem::path logs = logs_dir(config);
  // Paths are captured by value for the blocking pool. The queue is counted only when its folder
  // exists or was created.
  auto folders = runtime::run_blocking([queue, logs] {
    LocalFolders found{create_folder(queue), 0, create_folder(logs)};
    if (found.queue) found.queued = queue_pending_count(queue);
    return found;
  });
  const LocalFolders local = co_await std::move(folders);
  // A queue folder that cannot be made is a Fail; the logs folder below is only a Warn.
  if (!local.queue) {
    checks.push_back(problem("queue", CheckStatus::Fail,
                             "fila em " + path_text(queue) + ": " + local.queue.error(),
                             "Confira se o serviço tem permissão de escrita na pasta de dados."));
  } else {
    checks.push_back(ok(
        "queue", path_text(queue) + " (" + std::to_string(local.queued) + " trabalho(s) na fila)"));
  }

  if (!local.logs) {
    checks.push_back(problem("logs", CheckStatus::Warn,
                             "logs em " + path_text(logs) + ": " + local.logs.error(),
                             "Sem logs em arquivo; o agente continua funcionando."));
  } else {
    checks.push_back(ok("logs", path_text(logs)));
  }

  if (!bad_token) {
    // The process's client when there is one; else one for this run, shut down after it.
    const bool own_client = !settings_.http_client;
    std::expected<std::shared_ptr<HttpClient>, std::string> http = settings_.http_client;
    if (own_client) http = settings_.new_http_client();
    if (!http) {
      checks.push_back(problem("api", CheckStatus::Fail, "cliente HTTP: " + http.error(),
                               "Reinstale o agente."));
    } else {
      const auto api = http_api_new(config, *http, settings_.version);
      HttpApi& client = *api;
      // Registration is the API check itself. An unauthorized error gets the token-specific hint,
      // and any other error gets the network hint.
      auto registered = co_await client.register_station(runtime::CancelToken{});
      if (!registered) {
        const auto& error = registered.error();
        if (error.unauthorized) {
          checks.push_back(problem("api", CheckStatus::Fail,
                                   strip_control("token recusado (" + error.message + ")"),
                                   "Gere outro token no painel ou rode `ovra-agent pair`."));
        } else {
          checks.push_back(
              problem("api", CheckStatus::Fail, strip_control(error.message),
                      "Confira a internet, o api_url e se um proxy ou firewall bloqueia o "
                      "endereço."));
        }
      } else {
        checks.push_back(
            ok("api", strip_control("registrado como estação " + registered->station_id)));
        // The WebSocket check uses the ws_url returned by registration, so it and the clock check
        // run only on success.
        if (auto ws = co_await websocket_check(client, registered->ws_url, settings_)) {
          checks.push_back(std::move(*ws));
        }
        if (auto clock = co_await clock_check(client, settings_)) {
          checks.push_back(std::move(*clock));
        }
      }
      // Only a client made for this run is shut down; the process's shared client stays up.
      if (own_client) client.client()->shutdown();
    }
  }

  // The printer listing runs whatever the token or API results were. It is copied with the config
  // into the blocking task, and the list is stored in the report.
  auto listing =
      runtime::run_blocking([list = settings_.list_printers, config] { return list(config); });
  report.printers = co_await std::move(listing);
  if (report.printers.empty()) {
    checks.push_back(
        problem("printers", CheckStatus::Warn, "nenhuma impressora encontrada",
                "Instale a impressora no sistema ou declare em [[printers.network]]."));
  } else {
    checks.push_back(ok("printers", std::to_string(report.printers.size()) + " impressora(s)"));
  }

  // The search gets the configured sumatra_path; an empty result warns, since ZPL printing does
  // not need the program.
  auto search =
      runtime::run_blocking([find = settings_.find_pdf_program, configured = config.sumatra_path] {
        return find(configured);
      });
  if (auto program = co_await std::move(search)) {
    checks.push_back(ok("pdf_reader", std::string(kPdfProgram) + " em " + path_text(*program)));
  } else {
    checks.push_back(problem("pdf_reader", CheckStatus::Warn,
                             std::string(kPdfProgram) + " não encontrado",
                             "Coloque o " + std::string(kPdfProgram) +
                                 " ao lado do agente ou defina sumatra_path; ZPL continua "
                                 "funcionando."));
  }
  co_return report;
}

// Decodes lossily, then drops C0 controls (below 0x20, tab and newline included) and DEL through
// 0x9F before re-encoding. For example, "a\nb" becomes "ab".
std::string strip_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : domain::utf8::decode_lossy(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    domain::utf8::append(out, c);
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits on blanks and tabs (and folds ", " after the day name).
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Accepts unsigned decimal only, with a length between min and max. At most four digits are asked
// for here, so int cannot overflow.
std::optional<int> number(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Setting bit 0x20 folds ASCII upper case to lower, so "gmt" matches "GMT".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A numeric zone "+hhmm" or "-hhmm" gives signed minutes, so "-0300" gives -180. Otherwise the
// name is looked up in the table below without regard to case.
std::optional<int> zone_offset_minutes(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    const auto hh = number(zone.substr(1, 2), 2, 2);
    const auto mm = number(zone.substr(3, 2), 2, 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    const int minutes = *hh * 60 + *mm;
    return zone[0] == '-' ? -minutes : minutes;
  }
  static constexpr std::array<std::pair<std::string_view, int>, 12> kNames{{{"GMT", 0},
                                                                            {"UT", 0},
                                                                            {"UTC", 0},
                                                                            {"Z", 0},
                                                                            {"EST", -300},
                                                                            {"EDT", -240},
                                                                            {"CST", -360},
                                                                            {"CDT", -300},
                                                                            {"MST", -420},
                                                                            {"MDT", -360},
                                                                            {"PST", -480},
                                                                            {"PDT", -420}}};
  for (const auto& [name, offset] : kNames) {
    if (iequals(zone, name)) return offset;
  }
  return std::nullopt;
}

}  // namespace

// Returns Unix seconds in UTC, or nullopt for any text outside printable ASCII and tab or any
// field out of range.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  std::vector<std::string_view> w = words(text);
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu",
                                                         "Fri", "Sat", "Sun"};
  // The optional weekday may end with a comma ("Sun,") or be followed by a lone ","; without
  // either comma the date is refused. The name must be a known day but is not checked against the
  // date.
  if (!w.empty() && !is_digit(w[0].front())) {
    std::string_view day = w[0];
    if (day.ends_with(',')) {
      day.remove_suffix(1);
    } else if (w.size() > 1 && w[1] == ",") {
      w.erase(w.begin() + 1);
    } else {
      return std::nullopt;
    }
    if (std::none_of(kDays.begin(), kDays.end(),
                     [&](std::string_view d) { return iequals(d, day); })) {
      return std::nullopt;
    }
    w.erase(w.begin());
  }
  // Exactly five words must remain: day, month, year, time and zone. For example, "Sun, 06 Nov
  // 1994 08:49:37 GMT" leaves "06 Nov 1994 08:49:37 GMT".
  if (w.size() != 5) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = number(w[0], 1, 2);
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (iequals(kMonths[i], w[1])) month = i + 1;
  }
  auto year = number(w[2], 2, 4);
  // Three-digit years are refused. Two-digit years map below 50 to 20xx and the rest to 19xx, so
  // "07" gives 2007 and "94" gives 1994.
  if (!day || month == 0 || !year || w[2].size() == 3) return std::nullopt;
  if (w[2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  const std::string_view time = w[3];
  // The time is HH:MM or HH:MM:SS; missing seconds count as 0, and 60 is allowed for a leap
  // second.
  if (time.size() != 5 && time.size() != 8) return std::nullopt;
  if (time[2] != ':' || (time.size() == 8 && time[5] != ':')) return std::nullopt;
  const auto hh = number(time.substr(0, 2), 2, 2);
  const auto mm = number(time.substr(3, 2), 2, 2);
  const auto ss = time.size() == 8 ? number(time.substr(6, 2), 2, 2) : std::optional<int>(0);
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  // February is allowed 29 days here, and the leap-year test below then refuses 29 February in
  // other years.
  static constexpr std::array<int, 12> kDaysIn{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*day < 1 || *day > kDaysIn[month - 1]) return std::nullopt;
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (month == 2 && *day == 29 && !leap) return std::nullopt;
  const auto offset = zone_offset_minutes(w[4]);
  if (!offset) return std::nullopt;
  // Subtracting the offset gives UTC. For example, 10:00 at "-0300" has an offset of -180, which
  // adds 10800 s and gives 13:00.
  return days_from_civil(*year, month, static_cast<unsigned>(*day)) * 86400 + *hh * 3600 +
         *mm * 60 + *ss - static_cast<std::int64_t>(*offset) * 60;
}

std::string doctor_report_json(const DoctorReport& report) {
  // Names and messages from the spooler and the system may hold bytes that are not UTF-8.
  return domain::json::dump(domain::json::to_ordered(report), 2);
}

// The unindented value form of the same report, for callers that embed it in other JSON.
nlohmann::json doctor_report_value(const DoctorReport& report) {
  return domain::json::to_value(report);
}

}  // namespace ovra::infrastructure
