/*
 * Client for the agent's HTTP API. RecordOf descriptions tell the JSON reader and writer how the
 * request and response structs map to fields. Free functions build request bodies and
 * percent-encode URL pieces. HttpApi methods build requests with request(), which adds the bearer
 * token and restricts redirect protocols, then send them through call. call turns transport
 * failures and non-2xx statuses into ApiError, which the port methods convert to ApiClientError,
 * flagging 401 and 403. download bypasses call and maps its failures to PrintError codes instead.
 */
#include "ovra/infrastructure/net/http_api.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "ovra/build_info.hpp"
#include "ovra/domain/job_json.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/printer_json.hpp"
#include "ovra/infrastructure/net/api_base.hpp"
#include "text/unicode.hpp"

namespace ovra::domain::json {

// station_id and ws_url must be present; poll_interval may be absent.
template <>
struct RecordOf<application::RegisterResponse> {
  static const RecordDesc& desc() {
    using R = application::RegisterResponse;
    static const RecordDesc desc{"struct RegisterResponse",
                                 {
                                     required("station_id", &R::station_id),
                                     required("ws_url", &R::ws_url),
                                     optional("poll_interval", &R::poll_interval),
                                 }};
    return desc;
  }
};

// Missing lists default to empty, so a body of {} decodes as a poll with no jobs and no
// cancellations.
template <>
struct RecordOf<application::PollResponse> {
  static const RecordDesc& desc() {
    using R = application::PollResponse;
    static const RecordDesc desc{
        "struct PollResponse",
        {
            defaulted("jobs", &R::jobs, std::vector<Job>{}),
            defaulted("canceled", &R::canceled, std::vector<std::string>{}),
        }};
    return desc;
  }
};

template <>
struct RecordOf<infrastructure::Created> {
  static const RecordDesc& desc() {
    static const RecordDesc desc{"struct Created", {required("id", &infrastructure::Created::id)}};
    return desc;
  }
};

const RecordDesc& RecordOf<infrastructure::RegisterRequest>::desc() {
  using R = infrastructure::RegisterRequest;
  static const RecordDesc desc{"struct RegisterRequest",
                               {
                                   required("station_token", &R::station_token),
                                   required("station_name", &R::station_name),
                                   required("agent_version", &R::agent_version),
                                   required("os", &R::os),
                               }};
  return desc;
}

const RecordDesc& RecordOf<infrastructure::StatusRequest>::desc() {
  using R = infrastructure::StatusRequest;
  // The three optional fields are wrapped in omit_null; status_request leaves them empty for every
  // report except Failed.
  static const RecordDesc desc{"struct StatusRequest",
                               {
                                   required("status", &R::status),
                                   omit_null(optional("error", &R::error)),
                                   omit_null(optional("message", &R::message)),
                                   omit_null(optional("retryable", &R::retryable)),
                               }};
  return desc;
}

const RecordDesc& RecordOf<infrastructure::PrintersRequest>::desc() {
  using R = infrastructure::PrintersRequest;
  static const RecordDesc desc{"struct PrintersRequest",
                               {
                                   required("os", &R::os),
                                   required("printers", &R::printers),
                                   required("version", &R::version),
                               }};
  return desc;
}

}  // namespace ovra::domain::json

namespace ovra::infrastructure {

namespace asio = boost::asio;
using application::ApiClientError;

namespace {

constexpr std::string_view kOs = build::kOs;

// A body that cannot be parsed becomes a transport error of kind Decode, not a status error, even
// though the server replied 2xx.
HttpError decode_error() { return HttpError{HttpErrorKind::Decode, {}, false, false, false}; }

// Borrows the body's bytes without copying, so the view is valid only while the response lives.
std::string_view as_text(const std::vector<std::uint8_t>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Any JSON error collapses to decode_error; the parser's detail is not kept.
template <class T>
std::expected<T, ApiError> decode(const HttpResponse& response,
                                  std::expected<T, domain::JsonError> (*reader)(std::string_view)) {
  auto value = reader(as_text(response.body));
  if (!value) return std::unexpected(api_error::Transport{decode_error()});
  return std::move(*value);
}

template <class T>
std::expected<T, ApiClientError> to_port(std::expected<T, ApiError> result) {
  if (!result) return std::unexpected(api_client_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

const char kHex[] = "0123456789ABCDEF";

// Upper-case hex escape, high nibble first: byte 0x2F gives "%2F" and 0xC3 gives "%C3".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Checks ASCII ranges only, so the result does not depend on the C locale as std::isalnum would.
bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each occurrence of the request URL in the text is replaced by "[url]". The next search starts 5
// bytes on, the length of "[url]", so the inserted marker is never matched again. Transient errors
// become Timeout and all others BadContent, with the step name prefixed: "baixar conteúdo: ...".
domain::PrintError with_context(const HttpError& error, std::string_view step) {
  std::string text = http_error_text(error);
  if (!error.url.empty()) {
    for (auto at = text.find(error.url); at != std::string::npos;
         at = text.find(error.url, at + 5)) {
      text.replace(at, error.url.size(), "[url]");
    }
  }
  return domain::PrintError{
      error.transient ? domain::ErrorCode::Timeout : domain::ErrorCode::BadContent,
      std::string(step) + ": " + text};
}

}  // namespace

// User-facing text in Portuguese: transport failures get the network prefix, status failures the
// status line followed by the raw response body.
std::string api_error_message(const ApiError& error) {
  if (const auto* t = std::get_if<api_error::Transport>(&error)) {
    return "rede: " + http_error_text(t->error);
  }
  const auto& s = std::get<api_error::Status>(error);
  return "API respondeu " + status_line(s.status) + ": " + s.body;
}

// Debug form with the variant name and quoted fields, e.g. Status { status: 404, body: "..." }.
std::string api_error_debug(const ApiError& error) {
  if (const auto* t = std::get_if<api_error::Transport>(&error)) {
    return "Transport(" + domain::json::debug_quoted(http_error_text(t->error)) + ")";
  }
  const auto& s = std::get<api_error::Status>(error);
  return "Status { status: " + std::to_string(s.status) +
         ", body: " + domain::json::debug_quoted(s.body) + " }";
}

// Only a Status of 401 or 403 sets the flag; transport failures never do.
ApiClientError api_client_error(const ApiError& error) {
  const auto* s = std::get_if<api_error::Status>(&error);
  return ApiClientError{api_error_message(error),
                        s != nullptr && (s->status == 401 || s->status == 403)};
}

std::string register_body(std::string_view token, std::string_view station_name,
                          std::string_view version) {
  return domain::json::to_text(RegisterRequest{std::string(token), std::string(station_name),
                                               std::string(version), std::string(kOs)});
}

// Only Failed carries code, message and retryable; the other reports send just their status word.
StatusRequest status_request(const domain::JobReport& report) {
  struct Visitor {
    StatusRequest operator()(const domain::report::Ack&) const { return {"ack", {}, {}, {}}; }
    StatusRequest operator()(const domain::report::Done&) const { return {"done", {}, {}, {}}; }
    StatusRequest operator()(const domain::report::Canceled&) const {
      return {"canceled", {}, {}, {}};
    }
    StatusRequest operator()(const domain::report::Failed& f) const {
      return {"failed", f.error.code, f.error.message, f.retryable};
    }
  };
  return std::visit(Visitor{}, report);
}

std::string status_body(const domain::JobReport& report) {
  return domain::json::to_text(status_request(report));
}

std::string printers_body(const std::vector<domain::PrinterInfo>& printers,
                          std::string_view version) {
  // As a generic value, whose keys are sorted at every level.
  return domain::json::dump(
      domain::json::to_value(PrintersRequest{std::string(kOs), printers, std::string(version)}));
}

std::expected<application::RegisterResponse, domain::JsonError> read_register_response(
    std::string_view body) {
  return domain::json::read_text<application::RegisterResponse>(body);
}

std::expected<application::PollResponse, domain::JsonError> read_poll_response(
    std::string_view body) {
  return domain::json::read_text<application::PollResponse>(body);
}

std::expected<Created, domain::JsonError> read_created(std::string_view body) {
  return domain::json::read_text<Created>(body);
}

// A release is passed on only when the offer is marked available.
std::optional<domain::Release> offer_release(const domain::UpdateOffer& offer) {
  if (!offer.available) return std::nullopt;
  return offer.release;
}

// Keeps the unreserved characters and escapes the rest, '/' included, so an id stays one path
// segment: "a/b c" becomes "a%2Fb%20c".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

// Form-style encoding: a space becomes '+', '*' is kept and '~' is escaped, so "a b~" becomes
// "a+b%7E".
std::string form_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

HttpApi::HttpApi(std::string base_url, std::string token, std::string station_name,
                 std::shared_ptr<HttpClient> client, std::string version,
                 std::chrono::milliseconds download_timeout)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      station_name_(std::move(station_name)),
      client_(std::move(client)),
      version_(std::move(version)),
      download_timeout_(download_timeout) {}

// Plain concatenation: http_api_new strips trailing slashes from the base, and every path passed
// here starts with '/'.
std::string HttpApi::api_url(std::string_view path) const { return base_url_ + std::string(path); }

HttpRequest HttpApi::request(std::string method, std::string path, bool bearer) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = api_url(path);
  if (bearer) r.headers.emplace_back("Authorization", "Bearer " + token_);
  // Under an https address nothing may move the request (and the token) onto plain http.
  r.redirect_protocols = https_only(base_url_) ? "https" : "http,https";
  return r;
}

// Any status from 200 to 299 counts as success. For other statuses the body is kept as text, or
// left empty when reading it failed.
asio::awaitable<std::expected<HttpResponse, ApiError>> HttpApi::call(HttpRequest request,
                                                                     runtime::CancelToken cancel) {
  auto sent = client_->perform(std::move(request), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(api_error::Transport{response.error()});
  if (response->status / 100 != 2) {
    co_return std::unexpected(api_error::Status{
        response->status, response->body_failed ? std::string() : body_text(response->body)});
  }
  co_return std::move(*response);
}

asio::awaitable<std::expected<application::RegisterResponse, ApiClientError>>
HttpApi::register_station(runtime::CancelToken cancel) {
  // Sent without the bearer header; the token travels in the body instead.
  HttpRequest r = request("POST", "/agent/register", false);
  r.body = register_body(token_, station_name_, version_);
  auto sent = call(std::move(r), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(api_client_error(response.error()));
  co_return to_port(decode(*response, &read_register_response));
}

asio::awaitable<std::expected<application::PollResponse, ApiClientError>> HttpApi::fetch_jobs(
    std::optional<std::string> after, runtime::CancelToken cancel) {
  HttpRequest r = request("GET", "/agent/jobs", true);
  if (after) r.url += "?after=" + form_encode(*after);
  auto sent = call(std::move(r), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(api_client_error(response.error()));
  co_return to_port(decode(*response, &read_poll_response));
}

asio::awaitable<std::expected<void, ApiClientError>> HttpApi::report_status(
    domain::JobReport report, runtime::CancelToken cancel) {
  // The job id is encoded so that no id can add segments or a query to the path.
  HttpRequest r = request(
      "POST", "/agent/jobs/" + encode_path_segment(domain::job_report_id(report)) + "/status",
      true);
  r.body = status_body(report);
  // These calls ignore the reply content, so the client is told not to read a success body.
  r.read_success_body = false;
  auto sent = call(std::move(r), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(api_client_error(response.error()));
  co_return std::expected<void, ApiClientError>{};
}

asio::awaitable<std::expected<void, ApiClientError>> HttpApi::report_printers(
    std::vector<domain::PrinterInfo> printers, runtime::CancelToken cancel) {
  HttpRequest r = request("PUT", "/agent/printers", true);
  r.body = printers_body(printers, version_);
  r.read_success_body = false;
  auto sent = call(std::move(r), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(api_client_error(response.error()));
  co_return std::expected<void, ApiClientError>{};
}

asio::awaitable<std::expected<std::optional<domain::Release>, ApiClientError>>
HttpApi::check_update(runtime::CancelToken cancel) {
  // Resolves to nullopt when the server reports no update available.
  auto asked = update_offer(version_, std::string(build::kPlatform), std::move(cancel));
  auto offer = co_await std::move(asked);
  if (!offer) co_return std::unexpected(api_client_error(offer.error()));
  co_return offer_release(*offer);
}

// Keeps the raw ApiError rather than the port error, for callers that need the status or transport
// detail.
asio::awaitable<std::expected<domain::UpdateOffer, ApiError>> HttpApi::update_offer(
    std::string version, std::string platform, runtime::CancelToken cancel) {
  HttpRequest r = request("GET", "/agent/update", true);
  r.url += "?version=" + form_encode(version) + "&platform=" + form_encode(platform) +
           "&os=" + form_encode(kOs);
  auto sent = call(std::move(r), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto offer = domain::read_update_offer(as_text(response->body));
  // A malformed offer is reported like any other undecodable body.
  if (!offer) co_return std::unexpected(api_error::Transport{decode_error()});
  co_return std::move(*offer);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, domain::PrintError>> HttpApi::download(
    std::string url, runtime::CancelToken cancel) {
  using domain::ErrorCode;
  using domain::PrintError;
  // When the API base is https, a plain http content URL is refused before any request is sent,
  // and redirects are limited to https.
  const bool secure = https_only(base_url_);
  if (secure && !url.starts_with("https://")) {
    co_return std::unexpected(PrintError{ErrorCode::BadContent, "content_url precisa ser https"});
  }
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = download_timeout_;
  // Bodies over kMaxContentBytes fail with too_large, which gets its own message below.
  r.max_body = kMaxContentBytes;
  r.skip_error_body = true;
  r.redirect_protocols = secure ? "https" : "http,https";
  auto sent = client_->perform(std::move(r), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) {
    const HttpError& error = response.error();
    if (error.too_large) {
      co_return std::unexpected(PrintError{ErrorCode::BadContent, "conteúdo acima de 32 MB"});
    }
    co_return std::unexpected(with_context(
        error, error.kind == HttpErrorKind::Body ? "ler conteúdo" : "baixar conteúdo"));
  }
  const std::uint16_t status = response->status;
  if (status / 100 != 2) {
    // 429 and 5xx map to Timeout and every other status to BadContent: 503 gives Timeout, 404
    // gives BadContent.
    const bool again = status == 429 || (status >= 500 && status <= 599);
    co_return std::unexpected(PrintError{again ? ErrorCode::Timeout : ErrorCode::BadContent,
                                         "download respondeu " + status_line(status)});
  }
  // A 2xx reply with no bytes, such as 204, is still a failure, since there is nothing to print.
  if (response->body.empty()) {
    co_return std::unexpected(PrintError{ErrorCode::BadContent, "conteúdo vazio"});
  }
  co_return std::move(response->body);
}

asio::awaitable<std::expected<Created, ApiError>> HttpApi::request_reprint(
    std::string job_id, runtime::CancelToken cancel) {
  // The reply body carries the id of the newly created job, decoded as Created.
  HttpRequest r = request("POST", "/agent/jobs/" + encode_path_segment(job_id) + "/retry", true);
  auto sent = call(std::move(r), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return decode(*response, &read_created);
}

asio::awaitable<std::expected<void, ApiError>> HttpApi::disconnect_station(
    runtime::CancelToken cancel) {
  HttpRequest r = request("DELETE", "/agent/station", true);
  r.read_success_body = false;
  auto sent = call(std::move(r), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::expected<void, ApiError>{};
}

// The client is created from the settings first; its error string is passed through unchanged.
std::expected<std::shared_ptr<HttpApi>, std::string> http_api_new(
    const domain::Config& config, HttpSettings settings, std::string version,
    std::chrono::milliseconds download_timeout) {
  auto client = HttpClient::create(std::move(settings));
  if (!client) return std::unexpected(std::move(client.error()));
  return http_api_new(config, std::move(*client), std::move(version), download_timeout);
}

std::shared_ptr<HttpApi> http_api_new(const domain::Config& config,
                                      std::shared_ptr<HttpClient> client, std::string version,
                                      std::chrono::milliseconds download_timeout) {
  std::string base = config.api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string& token = config.station_token;
  // The token is trimmed only when it is valid UTF-8; otherwise it is used byte for byte.
  return std::make_shared<HttpApi>(
      std::move(base),
      std::string(text::is_valid_utf8(token) ? text::trim_unicode(token) : std::string_view(token)),
      config.station_name, std::move(client), std::move(version), download_timeout);
}

}  // namespace ovra::infrastructure
