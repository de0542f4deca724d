/*
 * Describes the wire records for pairing responses and reads them from response bodies. A start
 * response is a plain six-field record. A poll response is an enum tagged by its "status" member,
 * and only the approved variant carries fields. Pairing errors get two renderings: a Portuguese
 * message for users and a debug form that names the variant.
 */
#include "ovra/domain/pairing.hpp"

#include <array>
#include <utility>

namespace ovra::domain {

namespace json {

// The descriptor is built once on first use; all six fields must be present, under the key names
// given here.
const RecordDesc& RecordOf<PairStart>::desc() {
  static const RecordDesc desc{"struct PairStart",
                               {
                                   required("pair_id", &PairStart::pair_id),
                                   required("code", &PairStart::code),
                                   required("device_secret", &PairStart::device_secret),
                                   required("expires_at", &PairStart::expires_at),
                                   required("expires_in", &PairStart::expires_in),
                                   required("verify_url", &PairStart::verify_url),
                               }};
  return desc;
}

Status Reader<PairPoll>::read(const Value& value, const Ctx& ctx, PairPoll& out) {
  // Positions in this list are the variant numbers switched on below: 0 pending, 1 approved, 2
  // expired.
  static constexpr std::array<std::string_view, 3> kVariants{"pending", "approved", "expired"};
  static const TagDesc tag{"status", "internally tagged enum PairPoll", kVariants};
  static const RecordDesc approved_desc{
      "struct variant PairPoll::Approved",
      {
          required("station_id", &pair_poll::Approved::station_id),
          required("station_token", &pair_poll::Approved::station_token),
          required("station_name", &pair_poll::Approved::station_name),
      }};
  // A missing or unknown tag fails here, and its error is returned unchanged.
  auto tagged = read_tag(value, ctx, tag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const Ctx content = ctx.content();
  switch (tagged->variant) {
    case 0:
      // Any failure from `read_unit_variant` on the remaining members is returned before `out` is
      // assigned.
      if (auto s = read_unit_variant(tagged->rest, content); !s) return s;
      out = pair_poll::Pending{};
      return {};
    case 1: {
      pair_poll::Approved approved;
      // The record is read into a local and moved in only on success, so `out` keeps its old value
      // when a field fails.
      if (auto s = read_record(tagged->rest, content, approved_desc, &approved); !s) return s;
      out = std::move(approved);
      return {};
    }
    // Any variant number other than 0 and 1 lands here and is read as expired.
    default:
      if (auto s = read_unit_variant(tagged->rest, content); !s) return s;
      out = pair_poll::Expired{};
      return {};
  }
}

}  // namespace json

std::expected<PairStart, JsonError> read_pair_start(std::string_view body) {
  return json::read_text<PairStart>(body);
}

std::expected<PairPoll, JsonError> read_pair_poll(std::string_view body) {
  return json::read_text<PairPoll>(body);
}

std::string pairing_error_message(const PairingError& error) {
  struct Visitor {
    std::string operator()(const pairing_error::Transport& e) const { return "rede: " + e.text; }
    std::string operator()(const pairing_error::Status& e) const {
      // E.g. status 500 with body "x" gives "servidor respondeu 500: x".
      return "servidor respondeu " + std::to_string(e.status) + ": " + e.body;
    }
    std::string operator()(const pairing_error::Expired&) const {
      return "o código expirou antes de ser aprovado";
    }
    std::string operator()(const pairing_error::Canceled&) const { return "pareamento cancelado"; }
    std::string operator()(const pairing_error::Save& e) const {
      return "falha ao gravar: " + e.text;
    }
  };
  return std::visit(Visitor{}, error);
}

std::string pairing_error_debug(const PairingError& error) {
  struct Visitor {
    std::string operator()(const pairing_error::Transport& e) const {
      // The debug form names the alternative and quotes its texts through `json::debug_quoted`, so
      // embedded quotes or newlines stay visible.
      return "Transport(" + json::debug_quoted(e.text) + ")";
    }
    std::string operator()(const pairing_error::Status& e) const {
      return "Status { status: " + std::to_string(e.status) +
             ", body: " + json::debug_quoted(e.body) + " }";
    }
    std::string operator()(const pairing_error::Expired&) const { return "Expired"; }
    std::string operator()(const pairing_error::Canceled&) const { return "Canceled"; }
    std::string operator()(const pairing_error::Save& e) const {
      return "Save(" + json::debug_quoted(e.text) + ")";
    }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace ovra::domain
