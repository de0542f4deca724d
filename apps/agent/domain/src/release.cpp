/*
 * Reads release and update-offer records, parses and compares three-part versions, and builds the
 * text an update signature covers. An offer reads its "available" flag, then tries to read its
 * other members as a flat release; a release that fails to read leaves the offer without one
 * instead of failing it. Versions are trimmed of Unicode white space and parsed into three
 * unsigned parts. The rest of the file maps update errors to Portuguese text and decides whether a
 * doctor report passed.
 */
#include "ovra/domain/release.hpp"

#include <limits>
#include <string>
#include <utility>

namespace ovra::domain {

namespace json {

const RecordDesc& RecordOf<Release>::desc() {
  // A missing "platform" takes `default_platform()`; "size" and "notes" may be absent, and the
  // other four keys are required.
  static const RecordDesc desc{
      "struct Release",
      {
          required("version", &Release::version),
          defaulted("platform", &Release::platform, std::string(default_platform())),
          required("url", &Release::url),
          required("sha256", &Release::sha256),
          required("signature", &Release::signature),
          optional("size", &Release::size),
          optional("notes", &Release::notes),
      }};
  return desc;
}

const RecordDesc& RecordOf<UpdateOffer>::desc() {
  // Only "available" is declared; the function below is handed the remaining members and reads
  // them as a flat release.
  static const RecordDesc desc{
      "struct UpdateOffer",
      {required("available", &UpdateOffer::available)},
      [](const Value& rest, const Ctx&, void* out) -> Status {
        auto release = deserialize_release_flat(rest);
        auto& offer = *static_cast<UpdateOffer*>(out);
        if (release) {
          offer.release = std::move(*release);
        } else {
          offer.release.reset();  // a release that does not read never fails the offer
        }
        return {};
      }};
  return desc;
}

}  // namespace json

std::string_view default_platform() { return "windows-x64"; }

std::expected<Release, JsonError> deserialize_release_content(const nlohmann::json& object) {
  return json::read_value<Release>(object);
}

std::expected<Release, JsonError> deserialize_release_flat(const json::Value& members) {
  return json::read_parsed<Release>(members, json::Ctx{});
}

std::expected<UpdateOffer, JsonError> read_update_offer(std::string_view text) {
  return json::read_text<UpdateOffer>(text);
}

std::expected<UpdateOffer, JsonError> read_update_offer_value(const nlohmann::json& value) {
  return json::read_value<UpdateOffer>(value);
}

namespace {

// Length of the Unicode white-space character (the White_Space property) that `s` starts with,
// or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // ASCII tab, LF, VT, FF, CR and space are each one byte.
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  auto starts = [&](std::string_view prefix) { return s.starts_with(prefix); };
  // These are two-byte UTF-8 forms; the next line's are three-byte.
  if (starts("\u0085") || starts("\u00A0")) return 2;
  if (starts("\u1680") || starts("\u3000")) return 3;
  if (s.size() >= 3 && b0 == 0xE2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

// Length of the Unicode white-space character that `s` ends with, or 0.
std::size_t space_at_back(std::string_view s) {
  // Tries tails of 1 to 3 bytes and accepts one only if it is exactly one white-space character.
  // E.g. for a string ending in C2 A0, the 1-byte tail A0 alone gives 0, and the 2-byte tail gives
  // 2.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

std::optional<std::uint64_t> parse_part(std::string_view part) {
  // One leading '+' is allowed, but '+' alone, an empty part or a '-' is rejected.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests `value * 10 + digit <= max` without overflowing, so "18446744073709551616" is
    // rejected while "18446744073709551615" parses.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  Version out{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t dot = text.find('.');
    const bool last = k == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    out[k] = *part;
    if (!last) text.remove_prefix(dot + 1);
  }
  return out;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  // If either text fails to parse, the result is false, so an unreadable candidate is never
  // offered as newer.
  return a && b && *a > *b;
}

bool is_canonical_version(std::string_view text) {
  const auto version = parse_version(text);
  if (!version) return false;
  // Canonical means the text round-trips exactly, so "01.2.3", "+1.2.3" and " 1.2.3" all parse but
  // are not canonical.
  const std::string written = std::to_string((*version)[0]) + "." + std::to_string((*version)[1]) +
                              "." + std::to_string((*version)[2]);
  return written == text;
}

std::string signed_update_message(std::string_view version, std::string_view platform,
                                  std::string_view sha256) {
  // The signed text is `kUpdateSigningTag|version|platform|sha256`, with ASCII upper case in the
  // hash lowered.
  std::string out(kUpdateSigningTag);
  out += '|';
  out += version;
  out += '|';
  out += platform;
  out += '|';
  for (char c : sha256) {
    // Lowering the hash makes upper- and lower-case hex give the same message; version and
    // platform are used byte for byte.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string update_error_message(const UpdateError& error) {
  struct Visitor {
    std::string operator()(const update_error::BadSignature&) const {
      return "assinatura inválida";
    }
    std::string operator()(const update_error::ShaMismatch&) const {
      return "sha256 do binário não confere";
    }
    std::string operator()(const update_error::WrongPlatform& e) const {
      return "versão " + e.version + " é para outra plataforma (" + e.platform + ")";
    }
    std::string operator()(const update_error::TooLarge&) const {
      return "binário maior que o permitido";
    }
    std::string operator()(const update_error::Download& e) const { return "download: " + e.text; }
    std::string operator()(const update_error::Disk& e) const { return "disco: " + e.text; }
  };
  return std::visit(Visitor{}, error);
}

std::string_view check_status_wire(CheckStatus status) {
  // As with the printer enums, this index relies on `EnumNames` listing the names in enumerator
  // order.
  return json::EnumNames<CheckStatus>::names[static_cast<std::size_t>(status)];
}

bool report_passed(const DoctorReport& report) {
  for (const auto& check : report.checks) {
    // Only a Fail status fails the report, so a report with no checks passes.
    if (check.status == CheckStatus::Fail) return false;
  }
  return true;
}

}  // namespace ovra::domain
