/*
 * Declares the values of pairing a station with the service: the start reply, the poll reply as
 * one of pending, approved or expired, and the errors a pairing can end with. read_pair_start and
 * read_pair_poll turn a reply body into these values or a JsonError. PairStart is read from its
 * field list (RecordOf), and PairPoll by a Reader of its own. The error variant becomes text
 * through pairing_error_message and pairing_error_debug.
 */
#pragma once

// The service's pairing replies and the errors of a pairing.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "ovra/domain/json_read.hpp"

namespace ovra::domain {

struct PairStart {
  std::string pair_id;
  std::string code;
  std::string device_secret;
  std::string expires_at;
  std::uint64_t expires_in = 0;
  std::string verify_url;

  friend bool operator==(const PairStart&, const PairStart&) = default;
};

namespace pair_poll {
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
// The only poll outcome that carries data: the station's id, token and name.
struct Approved {
  std::string station_id;
  std::string station_token;
  std::string station_name;
  friend bool operator==(const Approved&, const Approved&) = default;
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};
}  // namespace pair_poll

using PairPoll = std::variant<pair_poll::Pending, pair_poll::Approved, pair_poll::Expired>;

[[nodiscard]] std::expected<PairStart, JsonError> read_pair_start(std::string_view body);
[[nodiscard]] std::expected<PairPoll, JsonError> read_pair_poll(std::string_view body);

namespace pairing_error {
struct Transport {
  std::string text;
  friend bool operator==(const Transport&, const Transport&) = default;
};
// Holds the reply's status number and its body as received; the number is zero until set.
struct Status {
  std::uint16_t status = 0;
  std::string body;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};
struct Canceled {
  friend bool operator==(const Canceled&, const Canceled&) = default;
};
struct Save {
  std::string text;
  friend bool operator==(const Save&, const Save&) = default;
};
}  // namespace pairing_error

using PairingError =
    std::variant<pairing_error::Transport, pairing_error::Status, pairing_error::Expired,
                 pairing_error::Canceled, pairing_error::Save>;

std::string pairing_error_message(const PairingError& error);
// Names the variant and its fields; the body is quoted.
std::string pairing_error_debug(const PairingError& error);

namespace json {
template <>
struct RecordOf<PairStart> {
  static const RecordDesc& desc();
};
// A variant has no single field list, so the poll reply gets its own Reader, which fills `out` in
// place.
template <>
struct Reader<PairPoll> {
  [[nodiscard]] static Status read(const Value& value, const Ctx& ctx, PairPoll& out);
};
}  // namespace json

}  // namespace ovra::domain
