// Record readers: scalars, enums, records in object or array form, tagged variants.
#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "json/scan.hpp"
#include "ovra/domain/json_read.hpp"

namespace ovra::domain::json {

namespace {

using detail::number_text;
using detail::skip_ws_from;

std::string one_or_many(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

[[nodiscard]] Status read_unsigned(const Value& v, const Ctx& c, std::uint64_t max,
                                   std::string_view name, std::uint64_t& out) {
  if (v.kind == Kind::Unsigned && v.unsigned_value <= max) {
    out = v.unsigned_value;
    return {};
  }
  if (v.kind == Kind::Unsigned || v.kind == Kind::Signed) {
    return std::unexpected(make_error(
        c, "invalid value: integer `" + number_text(v) + "`, expected " + std::string(name),
        v.end));
  }
  return std::unexpected(invalid_type(v, c, name));
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) return k;
  }
  return std::nullopt;
}

// Members that a record hands on, or that a tagged record holds until its tag is known, are kept
// as values: a number too large for a double cannot be kept, so it fails there and then.
// The text is checked in order up to a break in it, which fails there.
[[nodiscard]] Status check_buffered(const Value& v, const Ctx& c) {
  if (!c.text()) return {};
  if (v.kind == Kind::Broken) return std::unexpected(syntax_error(c));
  if (v.lazy) {
    // What a walk through it would meet first: such a number comes before a break, which ends
    // the text.
    if (v.out_of_range != 0) {
      return std::unexpected(make_error(c, "number out of range", v.out_of_range));
    }
    if (v.broken) return std::unexpected(syntax_error(c));
    return {};
  }
  if (v.kind == Kind::NumberOutOfRange) {
    return std::unexpected(make_error(c, "number out of range", v.end));
  }
  for (const Value& item : v.items) {
    if (auto s = check_buffered(item, c); !s) return s;
  }
  for (const Member& m : v.members) {
    if (auto s = check_buffered(m.value, c); !s) return s;
  }
  if (v.broken) return std::unexpected(syntax_error(c));
  return {};
}

// A member that no field takes is only skipped, and a skipped number is checked more briefly: cut
// off after its sign, point or exponent mark it is an invalid number rather than the end of text.
Error skipped_syntax_error(const Ctx& c) {
  Error e = syntax_error(c);
  const std::string_view s = c.source;
  if (e.message == "EOF while parsing a value" && e.offset == s.size() && !s.empty()) {
    const char last = s.back();
    if (last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-') {
      e.message = "invalid number";
    }
  }
  return e;
}

// What ends the array form of a record once its fields are read: its `]`, or the error of what
// stands there instead ("trailing characters" for one more element, even a broken one).
[[nodiscard]] Status end_of_record_array(const Ctx& c, std::size_t last_end) {
  const std::string_view s = c.source;
  const std::size_t p = skip_ws_from(s, last_end);
  if (p >= s.size()) return std::unexpected(make_error(c, "EOF while parsing a list", s.size()));
  if (s[p] == ']') return {};
  if (s[p] == ',') {
    const std::size_t q = skip_ws_from(s, p + 1);
    if (q < s.size() && s[q] == ']') {
      return std::unexpected(make_error(c, "trailing comma", q + 1));
    }
    return std::unexpected(make_error(c, "trailing characters", std::min(q + 1, s.size())));
  }
  return std::unexpected(make_error(c, "trailing characters", p + 1));
}

// A repeated key is noticed before its colon; the object's end is then looked for past the
// white space that follows the key, which is where the error points.
std::size_t duplicate_offset(const Ctx& c, const Member& m) {
  return skip_ws_from(c.source, m.key_end);
}

}  // namespace

Status read_string(const Value& v, const Ctx& c, std::string& out) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, c, "a string"));
  out = v.text;
  return {};
}

Status read_bool(const Value& v, const Ctx& c, bool& out) {
  if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, c, "a boolean"));
  out = v.boolean;
  return {};
}

Status read_u16(const Value& v, const Ctx& c, std::uint16_t& out) {
  std::uint64_t n = 0;
  if (auto s = read_unsigned(v, c, std::numeric_limits<std::uint16_t>::max(), "u16", n); !s) {
    return s;
  }
  out = static_cast<std::uint16_t>(n);
  return {};
}

Status read_u32(const Value& v, const Ctx& c, std::uint32_t& out) {
  std::uint64_t n = 0;
  if (auto s = read_unsigned(v, c, std::numeric_limits<std::uint32_t>::max(), "u32", n); !s) {
    return s;
  }
  out = static_cast<std::uint32_t>(n);
  return {};
}

Status read_u64(const Value& v, const Ctx& c, std::uint64_t& out) {
  return read_unsigned(v, c, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Status read_i64(const Value& v, const Ctx& c, std::int64_t& out) {
  if (v.kind == Kind::Signed) {
    out = v.signed_value;
    return {};
  }
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(
          make_error(c, "invalid value: integer `" + number_text(v) + "`, expected i64", v.end));
    }
    out = static_cast<std::int64_t>(v.unsigned_value);
    return {};
  }
  return std::unexpected(invalid_type(v, c, "i64"));
}

Status read_enum(const Value& value, const Ctx& c, std::span<const std::string_view> names,
                 std::size_t& index) {
  // Of an object only its first member is read whole; the others only tell that there are more.
  static constexpr Pruning kFirstMember{{}, 0, 1};
  Value holder;
  const Value& v = open_pruned(value, c, holder, kFirstMember);
  if (v.kind == Kind::String) {
    auto found = find_name(names, v.text);
    if (!found) return std::unexpected(unknown_variant(c, v.text, names, v.end));
    index = *found;
    return {};
  }
  if (c.text()) {
    if (v.kind == Kind::Broken) {
      // Only a string or an object is read on; anything else is refused at its first byte.
      const bool read_on =
          v.begin >= c.source.size() || c.source[v.begin] == '"' || c.source[v.begin] == '{';
      if (read_on) return std::unexpected(syntax_error(c));
    }
    if (v.kind != Kind::Object)
      return std::unexpected(make_error(c, "expected value", v.begin + 1));
    if (v.members.empty()) {
      if (v.broken) return std::unexpected(syntax_error(c));
      return std::unexpected(make_error(c, "expected value", v.end));
    }
    const Member& m = v.members.front();
    auto found = find_name(names, m.key);
    if (!found) return std::unexpected(unknown_variant(c, m.key, names, m.key_end));
    if (m.value.kind != Kind::Null) return std::unexpected(invalid_type(m.value, c, "unit"));
    if (v.members.size() > 1 || v.broken) {
      // The object must close right after its one member.
      const std::size_t o = skip_ws_from(c.source, m.value.end);
      if (o >= c.source.size()) return std::unexpected(syntax_error(c));
      return std::unexpected(make_error(c, "expected value", o));
    }
    index = *found;
    return {};
  }
  if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, c, "string or map"));
  if (v.members.size() != 1) {
    return std::unexpected(Error{"invalid value: map, expected map with a single key", {}});
  }
  const Member& m = v.members.front();
  auto found = find_name(names, m.key);
  if (!found) return std::unexpected(unknown_variant(c, m.key, names, 0));
  // Whether it holds anything at all is all that counts.
  static constexpr Pruning kNothing{};
  Value inner_holder;
  const Value& inner = open_pruned(m.value, c, inner_holder, kNothing);
  const bool unit =
      inner.kind == Kind::Null || (inner.kind == Kind::Object && inner.members.empty());
  if (!unit) return std::unexpected(invalid_type(m.value, c, "unit"));
  index = *found;
  return {};
}

Status read_record(const Value& value, const Ctx& c, const RecordDesc& desc, void* out) {
  Value holder;
  const Value& v = open(value, c, holder);
  const auto& fields = desc.fields;
  auto field_index = [&](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name == key) return k;
    }
    return std::nullopt;
  };
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    Value rest;
    rest.kind = Kind::Object;
    for (const Member& m : v.members) {
      auto k = field_index(m.key);
      if (!k && desc.deny_unknown) {
        std::vector<std::string_view> names;
        for (const FieldDesc& f : fields) names.push_back(f.name);
        return std::unexpected(make_error(
            c, "unknown field `" + clipped(m.key) + "`, expected " + one_of(names), m.key_end));
      }
      if (!k) {
        if (desc.rest) {
          if (auto s = check_buffered(m.value, c); !s) return s;
          rest.members.push_back(m);
        } else if (is_broken(m.value)) {
          return std::unexpected(skipped_syntax_error(c));  // still read up to the break
        }
        continue;
      }
      if (seen[*k]) {
        return std::unexpected(make_error(
            c, "duplicate field `" + std::string(fields[*k].name) + "`", duplicate_offset(c, m)));
      }
      if (auto s = fields[*k].read(m.value, c, out); !s) {
        return std::unexpected(fix_position(std::move(s.error()), c, m.value.end, '}'));
      }
      seen[*k] = true;
    }
    // Missing fields are only known at the closing brace.
    if (v.broken) return std::unexpected(syntax_error(c));
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (seen[k]) continue;
      if (fields[k].presence == Presence::Required) {
        return std::unexpected(
            make_error(c, "missing field `" + std::string(fields[k].name) + "`", v.end));
      }
      fields[k].set_default(out);
    }
    if (desc.rest) return desc.rest(rest, c.content(), out);
    return {};
  }
  if (v.kind == Kind::Array && !desc.rest) {
    const std::size_t count = v.items.size() + v.more;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k < v.items.size()) {
        const Value& item = v.items[k];
        if (auto s = fields[k].read(item, c, out); !s) {
          return std::unexpected(fix_position(std::move(s.error()), c, item.end, ']'));
        }
      } else if (v.broken) {
        return std::unexpected(syntax_error(c));
      } else if (fields[k].presence == Presence::Defaulted) {
        fields[k].set_default(out);
      } else {
        return std::unexpected(make_error(c,
                                          "invalid length " + std::to_string(k) + ", expected " +
                                              desc.expecting + " with " +
                                              one_or_many(fields.size()),
                                          v.end));
      }
    }
    if (c.text() && (v.broken || count > fields.size()) && !fields.empty()) {
      return end_of_record_array(c, v.items[fields.size() - 1].end);
    }
    if (v.broken) return std::unexpected(syntax_error(c));
    if (count > fields.size()) {
      return std::unexpected(Error{"invalid length " + std::to_string(count) + ", expected " +
                                       one_or_many(fields.size()) + " in sequence",
                                   {}});
    }
    return {};
  }
  return std::unexpected(invalid_type(v, c, desc.expecting));
}

namespace {

// `V` is `const Value` or `Value`: an owned value hands its other members over instead of copying
// them, which for a large message is most of its memory.
template <class V>
std::expected<Tagged, Error> read_tag_of(V& v, const Ctx& c, const TagDesc& desc) {
  constexpr bool kOwned = !std::is_const_v<V>;
  if (v.lazy) {
    Value holder;
    (void)open(v, c, holder);
    return read_tag_of(holder, c, desc);
  }
  auto read_name = [&](const Value& name, std::size_t& index) -> Status {
    if (name.kind != Kind::String) {
      return std::unexpected(invalid_type(name, c, "variant identifier"));
    }
    auto found = find_name(desc.variants, name.text);
    if (!found && desc.other) found = desc.variants.size();
    if (!found) return std::unexpected(unknown_variant(c, name.text, desc.variants, name.end));
    index = *found;
    return {};
  };
  auto missing = [&] {
    return make_error(c, "missing field `" + std::string(desc.tag) + "`", v.end);
  };
  Tagged out;
  if (v.kind == Kind::Object) {
    out.rest.kind = Kind::Object;
    bool seen = false;
    for (auto& m : v.members) {
      if (m.key != desc.tag) {
        if (auto s = check_buffered(m.value, c); !s) return std::unexpected(s.error());
        if constexpr (kOwned) {
          out.rest.members.push_back(std::move(m));
        } else {
          out.rest.members.push_back(m);
        }
        continue;
      }
      if (seen) {
        return std::unexpected(make_error(c, "duplicate field `" + std::string(desc.tag) + "`",
                                          duplicate_offset(c, m)));
      }
      if (auto s = read_name(m.value, out.variant); !s) return std::unexpected(s.error());
      seen = true;
    }
    if (v.broken) return std::unexpected(syntax_error(c));
    if (!seen) return std::unexpected(missing());
    return out;
  }
  if (v.kind == Kind::Array) {
    if (v.items.empty()) return std::unexpected(v.broken ? syntax_error(c) : missing());
    if (auto s = read_name(v.items.front(), out.variant); !s) return std::unexpected(s.error());
    out.rest.kind = Kind::Array;
    if constexpr (kOwned) {
      out.rest.items.assign(std::make_move_iterator(v.items.begin() + 1),
                            std::make_move_iterator(v.items.end()));
    } else {
      out.rest.items.assign(v.items.begin() + 1, v.items.end());
    }
    out.rest.broken = v.broken;
    out.rest.more = v.more;
    if (auto s = check_buffered(out.rest, c); !s) return std::unexpected(s.error());
    return out;
  }
  return std::unexpected(invalid_type(v, c, desc.expecting));
}

}  // namespace

std::expected<Tagged, Error> read_tag(const Value& v, const Ctx& c, const TagDesc& desc) {
  return read_tag_of(v, c, desc);
}

std::expected<Tagged, Error> read_tag(Value&& v, const Ctx& c, const TagDesc& desc) {
  return read_tag_of(v, c, desc);
}

Status read_unit_variant(const Value& rest, const Ctx& c) {
  if (rest.kind == Kind::Array && !rest.items.empty()) {
    return std::unexpected(make_error(c,
                                      "invalid length " +
                                          std::to_string(rest.items.size() + rest.more) +
                                          ", expected 0 elements in sequence",
                                      rest.end));
  }
  return {};
}

}  // namespace ovra::domain::json
