/*
 * Pairs this station with the API over HTTP and saves the result to disk. HttpPairingClient posts
 * a JSON body to the base address through exchange, which turns a transport failure, a non-2xx
 * status or an unreadable reply into a PairingError. The start body carries the version, OS and
 * station name, and the poll body carries the device secret and pair id taken from the start
 * reply. FilePairingStore writes the station token to the vault first, then patches api_url and
 * station_name into the config file. Its prepare hook strips any station_token lines from that
 * file before the patch.
 */
#include "ovra/infrastructure/pairing/pairing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "ovra/build_info.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "platform/file_io.hpp"
#include "text/unicode.hpp"

namespace ovra::domain::json {

// These descriptors are what domain::json::to_text walks when pair_start_body and pair_poll_body
// serialize a request; each field is marked required under the JSON key shown.
const RecordDesc& RecordOf<infrastructure::PairStartRequest>::desc() {
  using R = infrastructure::PairStartRequest;
  static const RecordDesc desc{"struct PairStartRequest",
                               {
                                   required("agent_version", &R::agent_version),
                                   required("os", &R::os),
                                   required("station_name", &R::station_name),
                               }};
  return desc;
}

const RecordDesc& RecordOf<infrastructure::PairPollRequest>::desc() {
  using R = infrastructure::PairPollRequest;
  static const RecordDesc desc{"struct PairPollRequest",
                               {
                                   required("device_secret", &R::device_secret),
                                   required("pair_id", &R::pair_id),
                               }};
  return desc;
}

}  // namespace ovra::domain::json

namespace ovra::infrastructure {

namespace asio = boost::asio;
using domain::PairingError;
namespace pe = domain::pairing_error;

namespace {

// Sends one pairing request and reads its record.
template <class T>
asio::awaitable<std::expected<T, PairingError>> exchange(
    std::shared_ptr<HttpClient> client, std::string url, std::string body,
    std::expected<T, domain::JsonError> (*reader)(std::string_view)) {
  HttpRequest request;
  request.method = "POST";
  // Under an https address the device secret never moves onto plain http.
  request.redirect_protocols = url.starts_with("https://") ? "https" : "http,https";
  request.url = std::move(url);
  request.body = std::move(body);
  auto sent = client->perform(std::move(request), runtime::CancelToken());
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(pe::Transport{http_error_text(response.error())});
  // Integer division keeps every 2xx: 204/100 is 2 and passes, while 301/100 is 3 and becomes a
  // Status error.
  if (response->status / 100 != 2) {
    co_return std::unexpected(pe::Status{
        response->status, response->body_failed ? std::string() : body_text(response->body)});
  }
  // The response bytes are viewed in place as characters; the reader gets no copy.
  auto record = reader(std::string_view(reinterpret_cast<const char*>(response->body.data()),
                                        response->body.size()));
  if (!record) {
    // The reader's own JsonError is dropped here: every unreadable record reports as a Decode
    // transport error with empty details.
    co_return std::unexpected(
        pe::Transport{http_error_text(HttpError{HttpErrorKind::Decode, {}, false, false, false})});
  }
  co_return std::move(*record);
}

bool names_a_file(const std::filesystem::path& path) {
  // stat follows symlinks, so a link to a regular file counts; a missing path or a directory gives
  // false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::size_t line_count(std::string_view text) {
  // Counts a last line without a newline too: "a\nb" gives 1 newline plus 1, which is 2; "a\nb\n"
  // gives 2; "" gives 0.
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

}  // namespace

std::string pair_start_body(std::string_view station_name, std::string_view version) {
  return domain::json::to_text(
      PairStartRequest{std::string(version), std::string(build::kOs), std::string(station_name)});
}

std::string pair_poll_body(const domain::PairStart& attempt) {
  return domain::json::to_text(PairPollRequest{attempt.device_secret, attempt.pair_id});
}

HttpPairingClient::HttpPairingClient(std::string base, std::shared_ptr<HttpClient> client,
                                     std::string version)
    : base_(std::move(base)), client_(std::move(client)), version_(std::move(version)) {}

asio::awaitable<std::expected<domain::PairStart, PairingError>> HttpPairingClient::start(
    std::string station_name) {
  auto sent = exchange<domain::PairStart>(client_, base_ + "/agent/pair/start",
                                          pair_start_body(station_name, version_),
                                          &domain::read_pair_start);
  co_return co_await std::move(sent);
}

asio::awaitable<std::expected<domain::PairPoll, PairingError>> HttpPairingClient::poll(
    domain::PairStart attempt) {
  auto sent = exchange<domain::PairPoll>(client_, base_ + "/agent/pair/poll",
                                         pair_poll_body(attempt), &domain::read_pair_poll);
  co_return co_await std::move(sent);
}

std::expected<std::shared_ptr<HttpPairingClient>, std::string> pairing_http_new(
    const std::string& api_url, HttpSettings settings, std::string version) {
  auto client = HttpClient::create(std::move(settings));
  if (!client) return std::unexpected(std::move(client.error()));
  std::string base = api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_shared<HttpPairingClient>(std::move(base), std::move(*client),
                                             std::move(version));
}

FilePairingStore::FilePairingStore(std::filesystem::path config_path,
                                   std::filesystem::path data_dir, TokenVault vault,
                                   ConfigSaveOptions save_options)
    : config_path_(std::move(config_path)),
      data_dir_(std::move(data_dir)),
      vault_(std::move(vault)),
      save_options_(std::move(save_options)) {}

std::expected<application::SavedPairing, PairingError> FilePairingStore::save(
    const std::string& api_url, const std::string& station_name, const std::string& station_token) {
  // The token is written before the config; if the config save fails afterwards, the token file
  // already written stays in place.
  auto token_path = vault_.store_station_token(data_dir_, station_token);
  if (!token_path) return std::unexpected(pe::Save{token_path.error().to_string()});

  ConfigPatch patch;
  patch.api_url = api_url;
  patch.station_name = station_name;
  // The token now lives in the vault: a station_token line left in the file would win over it,
  // so it goes even when the patch is refused. Under the save's lock, so a save from the
  // service in between is not undone.
  ConfigSaveOptions options = save_options_;
  // The hook captures this, so the store must still exist while config_save runs it.
  options.prepare = [this]() -> std::expected<void, std::string> {
    // With no regular file at the path there is nothing to strip, and the save goes on.
    if (!names_a_file(config_path_)) return {};
    auto text = detail::read_whole_file(config_path_);
    if (!text) return std::unexpected(text.error().to_string());
    if (!text::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
    const std::vector<std::string> kept = drop_token_lines(*text);
    // When drop_token_lines keeps as many lines as the text has, nothing was dropped, so the file
    // is left untouched rather than rewritten.
    if (kept.size() == line_count(*text)) return {};
    std::string rewritten;
    // Each kept line gets a newline back, so a rewritten file always ends in one, even if the
    // original did not.
    for (const auto& line : kept) rewritten += line + "\n";
    // Atomic, so a crash here cannot leave config.toml cut short.
    auto written = write_private_atomic(config_path_, rewritten);
    if (!written) return std::unexpected(written.error().to_string());
    return {};
  };
  auto saved = config_save(config_path_, patch, options);
  if (!saved) return std::unexpected(pe::Save{saved.error()});
  // Returns the vault's token path together with the config path that was patched.
  return application::SavedPairing{*token_path, config_path_};
}

std::shared_ptr<FilePairingStore> pairing_store_new(std::filesystem::path config_path,
                                                    std::filesystem::path data_dir,
                                                    TokenVault vault) {
  return std::make_shared<FilePairingStore>(std::move(config_path), std::move(data_dir),
                                            std::move(vault));
}

}  // namespace ovra::infrastructure
