#pragma once

// Releases, versions, update errors and the diagnosis verdict.

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra/domain/json_read.hpp"
#include "ovra/domain/printer.hpp"

namespace ovra::domain {

// One published version of the agent or of the desktop program; only ever read.
struct Release {
  std::string version;
  std::string platform;
  std::string url;
  std::string sha256;
  std::string signature;
  std::optional<std::uint64_t> size;
  std::optional<std::string> notes;

  friend bool operator==(const Release&, const Release&) = default;
};

// The platform of a release that names none. It is not this build's platform, so such a release
// is never taken here.
std::string_view default_platform();

// The agent.update message: the other members (its `type` tag among them) are ignored.
[[nodiscard]] std::expected<Release, JsonError> deserialize_release_content(
    const nlohmann::json& object);
// The members of an update offer that the offer did not claim for itself.
[[nodiscard]] std::expected<Release, JsonError> deserialize_release_flat(
    const json::Value& members);

// The update endpoint's reply. A release that does not read leaves the offer without one.
struct UpdateOffer {
  bool available = false;
  std::optional<Release> release;

  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

[[nodiscard]] std::expected<UpdateOffer, JsonError> read_update_offer(std::string_view text);
[[nodiscard]] std::expected<UpdateOffer, JsonError> read_update_offer_value(
    const nlohmann::json& value);

// (major, minor, patch)
using Version = std::array<std::uint64_t, 3>;
std::optional<Version> parse_version(std::string_view text);
bool is_newer_version(std::string_view candidate, std::string_view current);
// Exactly "MAJOR.MINOR.PATCH" in plain decimal: no white space, sign or leading zero. A release's
// version names files and is compared with what the new program reports of itself, so a text
// that only parses after trimming is no version to install.
bool is_canonical_version(std::string_view text);

// The fixed text that names the update-signing scheme; the publisher signs with the same.
inline constexpr std::string_view kUpdateSigningTag = "ovra-agent-update:v1";
std::string signed_update_message(std::string_view version, std::string_view platform,
                                  std::string_view sha256);

namespace update_error {
struct BadSignature {
  friend bool operator==(const BadSignature&, const BadSignature&) = default;
};
struct ShaMismatch {
  friend bool operator==(const ShaMismatch&, const ShaMismatch&) = default;
};
struct WrongPlatform {
  std::string version;
  std::string platform;
  friend bool operator==(const WrongPlatform&, const WrongPlatform&) = default;
};
struct TooLarge {
  friend bool operator==(const TooLarge&, const TooLarge&) = default;
};
struct Download {
  std::string text;
  friend bool operator==(const Download&, const Download&) = default;
};
struct Disk {
  std::string text;
  friend bool operator==(const Disk&, const Disk&) = default;
};
}  // namespace update_error

using UpdateError =
    std::variant<update_error::BadSignature, update_error::ShaMismatch, update_error::WrongPlatform,
                 update_error::TooLarge, update_error::Download, update_error::Disk>;

std::string update_error_message(const UpdateError& error);

// The diagnosis report, as far as the verdict needs it.
enum class CheckStatus : std::uint8_t { Ok, Warn, Fail };
std::string_view check_status_wire(CheckStatus status);  // "ok", "warn", "fail"

struct DoctorCheck {
  std::string id;
  CheckStatus status = CheckStatus::Ok;
  std::string message;
  std::optional<std::string> hint;

  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

struct DoctorReport {
  std::string version;
  std::string os;
  std::vector<DoctorCheck> checks;
  std::vector<PrinterInfo> printers;

  friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};

// False as soon as one check failed; warnings do not fail a report.
bool report_passed(const DoctorReport& report);

namespace json {
template <>
struct RecordOf<Release> {
  static const RecordDesc& desc();
};
template <>
struct RecordOf<UpdateOffer> {
  static const RecordDesc& desc();
};
template <>
struct EnumNames<CheckStatus> {
  static constexpr std::array<std::string_view, 3> names{"ok", "warn", "fail"};
};
}  // namespace json

}  // namespace ovra::domain
