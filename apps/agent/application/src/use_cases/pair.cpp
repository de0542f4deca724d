/*
 * Pairs the station. `begin_pairing` opens an attempt, and `wait_for_approval` polls it until
 * approval, expiry, a non-transport error, cancellation or a deadline set from `expires_in` plus a
 * margin. Transport errors are logged and retried. On approval, the URL, station name and token
 * are saved through the store.
 */
#include "ovra/application/use_cases/pair.hpp"

#include <algorithm>
#include <utility>

#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace {

constexpr std::string_view kTarget = "ovra_application::use_cases::pair";

// now + (max(expires_in, 1) + 5) units, held at the clock's far end when it would not fit.
std::chrono::steady_clock::time_point pairing_deadline(std::chrono::steady_clock::time_point now,
                                                       std::uint64_t expires_in,
                                                       std::chrono::steady_clock::duration unit) {
  // Room left before the clock's maximum, used so the addition below cannot overflow.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const std::uint64_t units = std::max(expires_in, kPairingMinExpiryUnits);
  // A unit of zero ticks is treated as one, so the division never divides by zero.
  const auto unit_ticks = static_cast<std::uint64_t>(std::max<std::int64_t>(unit.count(), 1));
  const auto room_ticks = static_cast<std::uint64_t>(room.count());
  // With a one-second unit of 1,000,000,000 ticks and `expires_in` 300, the deadline is now + 305
  // s. A count that would not fit before the maximum yields the maximum instead.
  if (units > room_ticks / unit_ticks - kPairingMarginUnits) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + std::chrono::steady_clock::duration(
                   static_cast<std::int64_t>((units + kPairingMarginUnits) * unit_ticks));
}

}  // namespace

// `second_` is the length of one `expires_in` unit.
PairStation::PairStation(std::shared_ptr<PairingClient> client, std::shared_ptr<PairingStore> store,
                         std::string api_url, std::shared_ptr<runtime::TimeSource> time,
                         std::chrono::steady_clock::duration second)
    : client_(std::move(client)),
      store_(std::move(store)),
      api_url_(std::move(api_url)),
      time_(std::move(time)),
      second_(second) {}

boost::asio::awaitable<std::expected<domain::PairStart, domain::PairingError>>
PairStation::begin_pairing(std::string station_name) {
  auto started = client_->start(std::move(station_name));
  co_return co_await std::move(started);
}

boost::asio::awaitable<std::expected<PairedStation, domain::PairingError>>
PairStation::wait_for_approval(domain::PairStart attempt,
                               std::chrono::steady_clock::duration interval,
                               runtime::CancelToken cancel) {
  // The deadline is fixed once, before the first poll, and does not move with retries.
  const auto deadline = pairing_deadline(time_->steady_now(), attempt.expires_in, second_);
  for (;;) {
    auto polled = client_->poll(attempt);
    auto reply = co_await std::move(polled);
    if (reply) {
      if (const auto* approved = std::get_if<domain::pair_poll::Approved>(&*reply)) {
        co_return finish_pairing(*approved);
      }
      if (std::holds_alternative<domain::pair_poll::Expired>(*reply)) {
        co_return std::unexpected(domain::pairing_error::Expired{});
      }
    } else if (std::holds_alternative<domain::pairing_error::Transport>(reply.error())) {
      log::debug(kTarget, "consulta de pareamento falhou; tentando de novo",
                 {{"error", domain::pairing_error_message(reply.error())}});
    } else {
      co_return std::unexpected(std::move(reply.error()));
    }
    // A new wait per poll: the next one goes `interval` after this reply.
    const auto now = time_->steady_now();
    // Cancellation and expiry are checked after each reply, before sleeping.
    if (cancel.is_cancelled()) co_return std::unexpected(domain::pairing_error::Canceled{});
    if (now >= deadline) co_return std::unexpected(domain::pairing_error::Expired{});
    // Never sleeps past the deadline. With a 5 s interval and 3 s left, it wakes at the deadline.
    const auto wake = deadline - now < interval ? deadline : now + interval;
    auto slept = runtime::sleep_until(wake, cancel, time_);
    // A sleep ended by `cancel` reports cancellation, not expiry.
    if (!co_await std::move(slept)) {
      co_return std::unexpected(domain::pairing_error::Canceled{});
    }
    if (time_->steady_now() >= deadline) {
      co_return std::unexpected(domain::pairing_error::Expired{});
    }
  }
}

// A failed save returns the store's pairing error, so the approval is not reported as a paired
// station.
std::expected<PairedStation, domain::PairingError> PairStation::finish_pairing(
    const domain::pair_poll::Approved& approved) {
  auto saved = store_->save(api_url_, approved.station_name, approved.station_token);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return PairedStation{approved.station_id, approved.station_name, saved->token_path,
                       saved->config_path};
}

}  // namespace ovra::application
