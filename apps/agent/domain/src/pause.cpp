#include "ovra/domain/pause.hpp"

#include <limits>
#include <utility>

#include "ovra/domain/json_read.hpp"
#include "ovra/domain/json_write.hpp"

namespace ovra::domain {

namespace {

// `until_unix` may also be left off the end of the array form; it is written only when set.
const json::RecordDesc& pause_desc() {
  static const json::RecordDesc desc{
      "struct Pause",
      {
          json::required("paused", &Pause::paused),
          json::omit_null(json::FieldDesc{
              "until_unix", json::Presence::Defaulted,
              [](const json::Value& v, const json::Ctx& c, void* out) -> json::Status {
                auto& until = static_cast<Pause*>(out)->until_unix;
                if (v.kind == json::Kind::Null) {
                  until.reset();
                  return {};
                }
                std::int64_t n = 0;
                if (auto s = json::read_i64(v, c, n); !s) return s;
                until = n;
                return {};
              },
              [](void* out) { static_cast<Pause*>(out)->until_unix.reset(); },
              json::member_writer(&Pause::until_unix)}),
      }};
  return desc;
}

}  // namespace

std::string pause_line(const Pause& pause) {
  return json::write_compact(json::write_record(pause_desc(), &pause));
}

nlohmann::json pause_to_json(const Pause& pause) {
  return nlohmann::json(json::write_record(pause_desc(), &pause));
}

std::expected<Pause, std::string> read_pause(std::string_view text) {
  // As `json::read_text`: the record's own error before a break in the text comes first.
  const json::Document doc = json::parse_partial(text);
  const json::Ctx ctx{text, json::Mode::Text, doc.syntax ? &*doc.syntax : nullptr};
  Pause out;
  if (auto s = json::read_record(doc.value, ctx, pause_desc(), &out); !s) {
    return std::unexpected(json::to_json_error(s.error(), ctx).message);
  }
  if (doc.syntax) return std::unexpected(json::to_json_error(*doc.syntax, ctx).message);
  if (doc.trailing) return std::unexpected(json::to_json_error(*doc.trailing, ctx).message);
  return out;
}

std::optional<std::chrono::seconds> pause_remaining_secs(const Pause& pause,
                                                         std::int64_t now_unix) {
  if (!pause.until_unix || !pause.paused) return std::nullopt;
  std::int64_t left = 0;
  if (__builtin_sub_overflow(*pause.until_unix, now_unix, &left)) {
    // Subtracting a negative time can only overflow upwards, a positive one only downwards.
    left = now_unix < 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  return std::chrono::seconds(left > 0 ? left : 0);
}

}  // namespace ovra::domain
