#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "ovra/domain/pairing.hpp"

namespace ovra::application {

// The service's pairing endpoints. Shared and immutable; calls may run at once.
class PairingClient {
 public:
  virtual ~PairingClient() = default;
  virtual boost::asio::awaitable<std::expected<domain::PairStart, domain::PairingError>> start(
      std::string station_name) = 0;
  virtual boost::asio::awaitable<std::expected<domain::PairPoll, domain::PairingError>> poll(
      domain::PairStart attempt) = 0;
};

struct SavedPairing {
  std::filesystem::path token_path;
  std::filesystem::path config_path;

  friend bool operator==(const SavedPairing&, const SavedPairing&) = default;
};

// Where an approved pairing is kept: the token in the vault, the address and name in the
// configuration. Blocking.
class PairingStore {
 public:
  virtual ~PairingStore() = default;
  virtual std::expected<SavedPairing, domain::PairingError> save(
      const std::string& api_url, const std::string& station_name,
      const std::string& station_token) = 0;
};

}  // namespace ovra::application
