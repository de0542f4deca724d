#pragma once

// Pairing a station by a short code: ask for the code, then poll until the service approves
// it, the code expires or the caller gives up; an approved token is stored at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "ovra/application/ports/pairing.hpp"
#include "ovra/domain/pairing.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::application {

// The paired station; the token itself stays only in the vault.
struct PairedStation {
  std::string station_id;
  std::string station_name;
  std::filesystem::path token_path;
  std::filesystem::path config_path;

  friend bool operator==(const PairedStation&, const PairedStation&) = default;
};

class PairStation {
 public:
  // `second` is the length of the service's `expires_in` unit; the waits and the deadline are
  // kept on `time`.
  PairStation(std::shared_ptr<PairingClient> client, std::shared_ptr<PairingStore> store,
              std::string api_url, std::shared_ptr<runtime::TimeSource> time,
              std::chrono::steady_clock::duration second = std::chrono::seconds(1));

  boost::asio::awaitable<std::expected<domain::PairStart, domain::PairingError>> begin_pairing(
      std::string station_name);
  // Polls at once, then every `interval` after each reply, until approved (and stored),
  // expired (by the service, or `expires_in` + 5 units after the wait began) or cancelled.
  // Failed requests are tried again; a status outside 2xx ends the pairing.
  boost::asio::awaitable<std::expected<PairedStation, domain::PairingError>> wait_for_approval(
      domain::PairStart attempt, std::chrono::steady_clock::duration interval,
      runtime::CancelToken cancel);
  std::expected<PairedStation, domain::PairingError> finish_pairing(
      const domain::pair_poll::Approved& approved);

 private:
  std::shared_ptr<PairingClient> client_;
  std::shared_ptr<PairingStore> store_;
  std::string api_url_;
  std::shared_ptr<runtime::TimeSource> time_;
  std::chrono::steady_clock::duration second_;
};

// Lengths of a pairing wait.
inline constexpr std::uint64_t kPairingMarginUnits = 5;
inline constexpr std::uint64_t kPairingMinExpiryUnits = 1;

}  // namespace ovra::application
