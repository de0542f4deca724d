#pragma once

// The pairing adapters: the service's two pairing endpoints over HTTP, and the store that
// seals the approved token in the vault and points config.toml at the service.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "ovra/application/ports/pairing.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/net/http_client.hpp"
#include "ovra/infrastructure/secret/token_vault.hpp"

namespace ovra::infrastructure {

class HttpPairingClient final : public application::PairingClient {
 public:
  // `version`: the agent's, sent when a pairing starts.
  HttpPairingClient(std::string base, std::shared_ptr<HttpClient> client, std::string version);

  boost::asio::awaitable<std::expected<domain::PairStart, domain::PairingError>> start(
      std::string station_name) override;
  boost::asio::awaitable<std::expected<domain::PairPoll, domain::PairingError>> poll(
      domain::PairStart attempt) override;

  const std::string& base() const { return base_; }
  // Stops its HTTP client (HttpClient::shutdown); call before the runtime goes.
  void shutdown() { client_->shutdown(); }

 private:
  std::string base_;
  std::shared_ptr<HttpClient> client_;
  std::string version_;
};

// Request bodies, written from their field lists, keys in byte order.
struct PairStartRequest {
  std::string agent_version;
  std::string os;
  std::string station_name;
  friend bool operator==(const PairStartRequest&, const PairStartRequest&) = default;
};
struct PairPollRequest {
  std::string device_secret;
  std::string pair_id;
  friend bool operator==(const PairPollRequest&, const PairPollRequest&) = default;
};
std::string pair_start_body(std::string_view station_name, std::string_view version);
std::string pair_poll_body(const domain::PairStart& attempt);

// The client with a 10 s connect limit and a 30 s whole-request limit; trailing "/" of the
// address go.
std::expected<std::shared_ptr<HttpPairingClient>, std::string> pairing_http_new(
    const std::string& api_url, HttpSettings settings, std::string version);

class FilePairingStore final : public application::PairingStore {
 public:
  // `save_options.lock_wait` bounds the wait for other saves of config.toml.
  FilePairingStore(std::filesystem::path config_path, std::filesystem::path data_dir,
                   TokenVault vault, ConfigSaveOptions save_options = {});

  // The token into the vault first; then, under the configuration's save lock, config.toml
  // loses its station_token lines and gets the address and the name. A failure after the
  // vault leaves the new token stored.
  std::expected<application::SavedPairing, domain::PairingError> save(
      const std::string& api_url, const std::string& station_name,
      const std::string& station_token) override;

 private:
  std::filesystem::path config_path_;
  std::filesystem::path data_dir_;
  TokenVault vault_;
  ConfigSaveOptions save_options_;
};

std::shared_ptr<FilePairingStore> pairing_store_new(std::filesystem::path config_path,
                                                    std::filesystem::path data_dir,
                                                    TokenVault vault);

}  // namespace ovra::infrastructure

namespace ovra::domain::json {
template <>
struct RecordOf<infrastructure::PairStartRequest> {
  static const RecordDesc& desc();
};
template <>
struct RecordOf<infrastructure::PairPollRequest> {
  static const RecordDesc& desc();
};
}  // namespace ovra::domain::json
