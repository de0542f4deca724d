#pragma once

// The one strict JSON reader of the agent's records.
//
// Text is parsed into a `json::Value` that keeps every member in order (duplicates included) and
// where each value stood, then a record is read from it through a per-record field list. Errors
// carry the reader's wording and, for text, " at line L column C". Nothing here throws on bad
// input; nesting is bounded.
//
// Errors are reported in document order, as a reader that consumes the text as it goes would:
// text that breaks off or goes wrong still yields the values before the break, and a record
// error met before the break (a duplicate, a wrong type...) wins over the syntax error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ovra/domain/json_record_write.hpp"

namespace ovra::domain {

// A reading error: its text is the message shown to people and logged.
struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

namespace json {

// The deepest nesting read: arrays and objects inside each other, the outermost counted.
inline constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // a whole number without sign that fits 64 bits
  Signed,    // a negative whole number that fits 64 bits
  Float,
  NumberOutOfRange,  // too large for a double; an error only when the value is read
  String,
  Array,
  Object,
  Broken,  // the text broke off or went wrong inside this value
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  // An array or object whose text broke off after the items or members it holds.
  bool broken = false;
  // An array or object read from text and checked, whose items or members are not held: a
  // reader that needs them opens it (`open`), so that what no record reads costs no memory.
  bool lazy = false;
  std::uint8_t depth = 0;  // of the container around it (lazy only)
  // The end of the first number in it too large for a double, 0 when none (lazy only).
  std::size_t out_of_range = 0;
  // Of an array: how many items beyond itself its last item stands for (see `parse_pruned`).
  std::size_t more = 0;
  // Byte offsets in the source text: first byte, and one past the last (0 when not from text).
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  Value value;
};

// An error while reading; `offset` is where the position suffix points (text only).
struct Error {
  std::string message;
  std::optional<std::size_t> offset;
};
using Status = std::expected<void, Error>;

// Text mode follows the rules of reading straight from text (positions, strict enums); content
// mode those of reading an already-parsed value (no positions, `{"pdf": {}}` accepted).
enum class Mode : std::uint8_t { Text, Content };

struct Ctx {
  std::string_view source;
  Mode mode = Mode::Content;
  // The syntax error at the break of a partly read text, reported when reading reaches it.
  const Error* syntax = nullptr;
  bool text() const { return mode == Mode::Text; }
  Ctx content() const { return Ctx{source, Mode::Content}; }
};

// One JSON value read from text; `trailing` is the error of anything but white space after it,
// which a record reader reports only once the record itself has read. `syntax` is set when the
// text broke off or went wrong: `value` then holds what came before, ending in broken values.
struct Document {
  Value value;
  std::optional<Error> trailing;
  std::optional<Error> syntax;
};
// Arrays and objects inside the outermost value are left lazy.
Document parse_partial(std::string_view text);

// What a reader of an outermost value reads of it directly.
struct Pruning {
  std::span<const std::string_view> keys;  // the members it may read
  std::size_t items = 0;                   // how many leading items of an array it may read
  std::size_t members = 0;                 // how many leading members, whatever their names
};
// As `parse_partial`, holding of the outermost value only what `pruning` names; the rest is
// checked as it is read but not held, so that a text of millions of members costs little. Of an
// object, the members named in `keys` are held the first two times each (a reader reports the
// second); of each run of other members only the first is held, its value standing for the run:
// null, a number out of range at the end of the first such number in the run, or broken where
// the text breaks in the run. Of an array, the first `items` are held, and one more item stands
// for the others in the same way, counted in the array's `more`. Good for a reader that reads no
// other member's value nor any later item, and hands no member on (`RecordDesc::rest`).
Document parse_pruned(std::string_view text, const Pruning& pruning);
// As `open`, holding of the container only what `pruning` names, as `parse_pruned` does.
const Value& open_pruned(const Value& value, const Ctx& ctx, Value& holder, const Pruning& pruning);
// A lazy value with its items or members read (their own arrays and objects still lazy); any
// other value as it is. `holder` keeps what was read.
const Value& open(const Value& value, const Ctx& ctx, Value& holder);
// The same with nothing left lazy below it: one reading for a reader that walks every level,
// where opening level by level would read the deepest text once per level above it.
const Value& open_whole(const Value& value, const Ctx& ctx, Value& holder);
// The same, failing with the syntax error of a text that does not hold a whole value.
[[nodiscard]] std::expected<Document, Error> parse_document(std::string_view text);

// Parses one JSON document (only white space may follow it). Invalid UTF-8, nesting deeper than
// kMaxDepth and malformed text are errors.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);
[[nodiscard]] std::expected<Value, JsonError> parse_text(std::string_view text);

// Converts an already-parsed value (content mode).
[[nodiscard]] std::expected<Value, JsonError> from_nlohmann(const nlohmann::json& value);
[[nodiscard]] std::expected<Value, JsonError> from_nlohmann(const nlohmann::ordered_json& value);

// The display text of an error: its message, plus the position when it has one.
JsonError to_json_error(const Error& error, const Ctx& ctx);

// "string \"a\"", "integer `5`", "map", ... as type errors name what was found.
std::string describe(const Value& value);
// A text quoted with the escapes of a debugging form: "a\"b\n".
std::string debug_quoted(std::string_view text);
// Texts from the input that a message quotes keep at most this many bytes: a message, and the
// log line that carries it, stays short whatever the input held.
inline constexpr std::size_t kQuotedLimit = 100;
// `text` cut at a character boundary to at most kQuotedLimit bytes, with "…" when it was cut.
std::string clipped(std::string_view text);
// Shortest round-trip form of a double, always with a fraction or an exponent ("1.0", "1e20").
std::string format_float(double value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error make_error(const Ctx& ctx, std::string message, std::size_t offset);
// The error of reading up to a break in the text (see `Value::broken`, `Kind::Broken`).
Error syntax_error(const Ctx& ctx);
// Whether the text broke off inside this value.
inline bool is_broken(const Value& v) { return v.kind == Kind::Broken || v.broken; }
Error invalid_type(const Value& value, const Ctx& ctx, std::string_view expected);
Error unknown_variant(const Ctx& ctx, std::string_view name,
                      std::span<const std::string_view> names, std::size_t offset);
// An error of a nested read without a position gets the place where the enclosing container's
// reading stood when it noticed: past the value, its white space and a closing `close`.
Error fix_position(Error error, const Ctx& ctx, std::size_t value_end, char close);

[[nodiscard]] Status read_string(const Value& value, const Ctx& ctx, std::string& out);
[[nodiscard]] Status read_bool(const Value& value, const Ctx& ctx, bool& out);
[[nodiscard]] Status read_u16(const Value& value, const Ctx& ctx, std::uint16_t& out);
[[nodiscard]] Status read_u32(const Value& value, const Ctx& ctx, std::uint32_t& out);
[[nodiscard]] Status read_u64(const Value& value, const Ctx& ctx, std::uint64_t& out);
[[nodiscard]] Status read_i64(const Value& value, const Ctx& ctx, std::int64_t& out);
[[nodiscard]] Status read_any(const Value& value, const Ctx& ctx, nlohmann::json& out);
// A unit enum: its wire string, or the one-member object form {"name": null}.
[[nodiscard]] Status read_enum(const Value& value, const Ctx& ctx,
                               std::span<const std::string_view> names, std::size_t& index);

// ---- records -----------------------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,   // missing: "missing field"; also required in the array form
  Optional,   // missing: none; required in the array form
  Defaulted,  // missing: its default, also at the end of the array form
};

struct FieldDesc {
  std::string_view name;
  Presence presence = Presence::Required;
  std::function<Status(const Value&, const Ctx&, void*)> read;
  std::function<void(void*)> set_default;
  // How the field is written (json_record_write.hpp); unset for a field only ever read.
  FieldWrite write;
};

struct RecordDesc {
  using RestReader = std::function<Status(const Value&, const Ctx&, void*)>;
  RecordDesc(std::string expecting_text, std::vector<FieldDesc> field_list,
             RestReader rest_reader = {})
      : expecting(std::move(expecting_text)),
        fields(std::move(field_list)),
        rest(std::move(rest_reader)) {}

  // A record that refuses members no field claims ("unknown field `k`, expected ...").
  static RecordDesc strict(std::string expecting_text, std::vector<FieldDesc> field_list) {
    RecordDesc desc(std::move(expecting_text), std::move(field_list));
    desc.deny_unknown = true;
    return desc;
  }

  std::string expecting;  // "struct Job"
  std::vector<FieldDesc> fields;
  // When set, the record takes only the object form, and the members that no field claims are
  // handed over, as one object, after the fields were read.
  RestReader rest;
  bool deny_unknown = false;
};

[[nodiscard]] Status read_record(const Value& value, const Ctx& ctx, const RecordDesc& desc,
                                 void* out);

// ---- internally tagged enums -------------------------------------------------------------------

struct TagDesc {
  std::string_view tag;   // "status"
  std::string expecting;  // "internally tagged enum Outcome"
  std::span<const std::string_view> variants;
  // When set, a name that is none of `variants` reads as the catch-all variant, index
  // variants.size(), instead of failing.
  bool other = false;
};

struct Tagged {
  std::size_t variant = 0;
  Value rest;  // the other members (an object), or the elements after the tag (an array)
};

// Reads the tag; the caller reads `rest` as the variant's fields in content mode.
[[nodiscard]] std::expected<Tagged, Error> read_tag(const Value& value, const Ctx& ctx,
                                                    const TagDesc& desc);
// The same, taking the other members over from a value that is no longer needed.
[[nodiscard]] std::expected<Tagged, Error> read_tag(Value&& value, const Ctx& ctx,
                                                    const TagDesc& desc);
// A variant without fields: members are ignored, the array form must hold nothing more.
[[nodiscard]] Status read_unit_variant(const Value& rest, const Ctx& ctx);

// ---- typed glue --------------------------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names` in variant order.
template <class E>
struct EnumNames;

// Specialise with `static const RecordDesc& desc()` for a record read by its field list.
template <class T>
struct RecordOf;

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, std::string& out) {
    return read_string(v, c, out);
  }
};
template <>
struct Reader<bool> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, bool& out) {
    return read_bool(v, c, out);
  }
};
template <>
struct Reader<std::uint16_t> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, std::uint16_t& out) {
    return read_u16(v, c, out);
  }
};
template <>
struct Reader<std::uint32_t> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, std::uint32_t& out) {
    return read_u32(v, c, out);
  }
};
template <>
struct Reader<std::uint64_t> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, std::uint64_t& out) {
    return read_u64(v, c, out);
  }
};
template <>
struct Reader<std::int64_t> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, std::int64_t& out) {
    return read_i64(v, c, out);
  }
};
template <>
struct Reader<nlohmann::json> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, nlohmann::json& out) {
    return read_any(v, c, out);
  }
};

template <class T>
struct Reader<std::optional<T>> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, std::optional<T>& out) {
    // A broken `null` fails as null, whatever the inner type would say of it.
    if (v.kind == Kind::Broken && v.begin < c.source.size() && c.source[v.begin] == 'n') {
      return std::unexpected(syntax_error(c));
    }
    if (v.kind == Kind::Null) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto s = Reader<T>::read(v, c, inner); !s) return s;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  [[nodiscard]] static Status read(const Value& value, const Ctx& c, std::vector<T>& out) {
    if (value.kind != Kind::Array) return std::unexpected(invalid_type(value, c, "a sequence"));
    Value holder;
    const Value& v = open(value, c, holder);
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      T element{};
      if (auto s = Reader<T>::read(item, c, element); !s) {
        return std::unexpected(fix_position(std::move(s.error()), c, item.end, ']'));
      }
      out.push_back(std::move(element));
    }
    if (v.broken) return std::unexpected(syntax_error(c));
    return {};
  }
};

template <class E>
requires std::is_enum_v<E>
struct Reader<E> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, E& out) {
    std::size_t index = 0;
    if (auto s = read_enum(v, c, EnumNames<E>::names, index); !s) return s;
    out = static_cast<E>(index);
    return {};
  }
};

template <class T>
requires requires { RecordOf<T>::desc(); }
struct Reader<T> {
  [[nodiscard]] static Status read(const Value& v, const Ctx& c, T& out) {
    return read_record(v, c, RecordOf<T>::desc(), &out);
  }
};

template <class T, class M>
FieldDesc required(std::string_view name, M T::*member) {
  return FieldDesc{name,
                   Presence::Required,
                   [member](const Value& v, const Ctx& c, void* out) {
                     return Reader<M>::read(v, c, static_cast<T*>(out)->*member);
                   },
                   {},
                   member_writer(member)};
}

template <class T, class M>
FieldDesc optional(std::string_view name, std::optional<M> T::*member) {
  return FieldDesc{name, Presence::Optional,
                   [member](const Value& v, const Ctx& c, void* out) {
                     return Reader<std::optional<M>>::read(v, c, static_cast<T*>(out)->*member);
                   },
                   [member](void* out) { (static_cast<T*>(out)->*member).reset(); },
                   member_writer(member)};
}

template <class T, class M>
FieldDesc defaulted(std::string_view name, M T::*member, M fallback) {
  return FieldDesc{name, Presence::Defaulted,
                   [member](const Value& v, const Ctx& c, void* out) {
                     return Reader<M>::read(v, c, static_cast<T*>(out)->*member);
                   },
                   [member, fallback](void* out) { static_cast<T*>(out)->*member = fallback; },
                   member_writer(member)};
}

// The field is left out of the written record when it holds null, rather than written as null.
FieldDesc omit_null(FieldDesc field);

// Whole-document entry points.
template <class T>
[[nodiscard]] std::expected<T, JsonError> read_parsed(const Value& value, const Ctx& ctx) {
  T out{};
  if (auto s = Reader<T>::read(value, ctx, out); !s) {
    return std::unexpected(to_json_error(s.error(), ctx));
  }
  return out;
}

// Reads a whole document; an error of the record before a break in the text comes first.
template <class T>
[[nodiscard]] std::expected<T, JsonError> read_text(std::string_view text) {
  const Document doc = parse_partial(text);
  const Ctx ctx{text, Mode::Text, doc.syntax ? &*doc.syntax : nullptr};
  auto out = read_parsed<T>(doc.value, ctx);
  if (!out) return out;
  if (doc.syntax) return std::unexpected(to_json_error(*doc.syntax, ctx));
  if (doc.trailing) return std::unexpected(to_json_error(*doc.trailing, ctx));
  return out;
}

template <class T>
[[nodiscard]] std::expected<T, JsonError> read_value(const nlohmann::json& value) {
  auto converted = from_nlohmann(value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return read_parsed<T>(*converted, Ctx{});
}

template <class T>
[[nodiscard]] std::expected<T, JsonError> read_value(const nlohmann::ordered_json& value) {
  auto converted = from_nlohmann(value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return read_parsed<T>(*converted, Ctx{});
}

}  // namespace json
}  // namespace ovra::domain
