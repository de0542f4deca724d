/*
 * Parses JSON text into a tree of `Value`s that record byte offsets, converts nlohmann JSON into
 * the same tree, and reads typed fields, enums, records and tagged variants out of that tree with
 * positioned error messages. `Parser` walks the text with one cursor and a depth counter. `value`
 * dispatches on the first byte to the ident, string, number, array or object readers, and on
 * failure it leaves the part already read in place, marked broken. `parse_partial`,
 * `parse_document`, `parse` and `parse_text` apply progressively stricter handling of syntax
 * errors and trailing text. The `read_*` helpers take a `Value` and a `Ctx`; when `c.text()`
 * holds, errors carry offsets that `to_json_error` turns into a line and column, and a broken
 * value defers to the syntax error stored in the `Ctx`, so errors surface in text order.
 */
#include "ovra/domain/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "ovra/domain/json_write.hpp"
#include "ovra/domain/utf8.hpp"

namespace ovra::domain::json {

namespace {

// Only these four bytes count as white space; any other byte, such as a form feed, is not skipped.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for a byte that is not a hex digit; for example, 'B' gives 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds a view of the text, a cursor `i_` and a nesting depth. These are never reset, so a second
// call to `document` would continue from where the first one stopped.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Reads one value and what follows it. On a syntax error the value read so far is kept, ending
  // in broken values, so that a record reader can report what comes before the break first.
  Document document() {
    Document doc;
    // On failure the error moves into `doc.syntax`, while `doc.value` keeps whatever was read
    // before the break.
    if (auto s = value(doc.value); !s) {
      doc.syntax = std::move(s.error());
      return doc;
    }
    skip_ws();
    // Trailing text is kept apart from the syntax error, so a partial reader can still use the
    // value. For "1 x" the cursor stops at 2 and the offset is 3.
    if (i_ < s_.size()) doc.trailing = peek_error("trailing characters");
    return doc;
  }

 private:
  // Position just past what was consumed, or of the byte looked at.
  Error error(std::string msg) const { return Error{std::move(msg), i_}; }
  // Points one byte past the cursor, clamped to the text size, so that at the end the offset
  // equals the size.
  Error peek_error(std::string msg) const {
    return Error{std::move(msg), std::min(i_ + 1, s_.size())};
  }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }

  // Fills `v`; on failure a scalar stays `Broken` and a container is marked `broken` after the
  // members read so far.
  Status value(Value& v) {
    skip_ws();
    // `begin` is taken after the white space, so it is the first byte of the value; `invalid_type`
    // uses it as the position of a container.
    v.begin = i_;
    // The value stays `Broken` until a branch succeeds, so every early return leaves it broken.
    v.kind = Kind::Broken;
    // Empty or all-white-space input fails here, with the offset equal to the size.
    if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
    Status s;
    switch (s_[i_]) {
      case 'n':
        s = ident("null");
        if (s) v.kind = Kind::Null;
        break;
      case 't':
        s = ident("true");
        if (s) {
          v.kind = Kind::Bool;
          v.boolean = true;
        }
        break;
      case 'f':
        s = ident("false");
        if (s) v.kind = Kind::Bool;
        break;
      case '"':
        s = string(v.text);
        if (s) v.kind = Kind::String;
        break;
      case '[':
        s = array(v);
        break;
      case '{':
        s = object(v);
        break;
      case '-':
        // The sign is consumed here; `number` is told the value is negative and steps back one
        // byte to find where its text starts.
        ++i_;
        s = number(false, v);
        break;
      default:
        if (is_digit(s_[i_])) {
          s = number(true, v);
          break;
        }
        // Any other byte, such as 'x' or '}', is reported with an offset just past it.
        return std::unexpected(peek_error("expected value"));
    }
    // `end` is one past the last byte consumed, including on failure.
    v.end = std::min(i_, s_.size());
    if (!s) {
      // A container keeps its kind and the children read so far, flagged broken; a scalar drops
      // back to `Broken`.
      if (v.kind == Kind::Array || v.kind == Kind::Object) {
        v.broken = true;
      } else {
        v.kind = Kind::Broken;
      }
    }
    return s;
  }

  // The first letter has already been matched by the switch, so only the rest is compared. For
  // "nulx" the error is "expected ident" at offset 4; for "nul" at the end of the text it is EOF.
  Status ident(std::string_view word) {
    ++i_;
    for (char expected : word.substr(1)) {
      if (at_end()) return std::unexpected(error("EOF while parsing a value"));
      if (s_[i_++] != expected) return std::unexpected(error("expected ident"));
    }
    return {};
  }

  Status number(bool positive, Value& v) {
    // `start` includes the '-' so that the text passed to `to_float` carries the sign.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    // A leading zero may not be followed by a digit: "01" fails with offset 2, while "0" and "0.5"
    // are fine.
    if (first == '0') {
      if (!at_end() && is_digit(s_[i_])) return std::unexpected(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (!at_end() && is_digit(s_[i_])) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        // The check keeps `significand * 10 + digit` within `uint64_t`. After an overflow the
        // remaining digits are still consumed but ignored, and the number becomes a float;
        // "18446744073709551616" therefore reads as a float.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      // A '-' followed by a non-digit, as in "-a", fails with the offset just past that byte.
      return std::unexpected(error("invalid number"));
    }
    bool is_float = overflow;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      // A point needs a digit after it: "1." at the end of the text is EOF, and "1.x" is an
      // invalid number.
      if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
      if (!is_digit(s_[i_])) return std::unexpected(peek_error("invalid number"));
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      // After 'e' an optional sign is allowed and then at least one digit: "1e" is EOF, and "1e+x"
      // is an invalid number just past 'x'.
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return std::unexpected(error("EOF while parsing a value"));
      if (!is_digit(s_[i_++])) return std::unexpected(error("invalid number"));
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    // Only integers with no point, no exponent and no overflow stay exact.
    if (!is_float) {
      if (positive) {
        v.kind = Kind::Unsigned;
        v.unsigned_value = significand;
        return {};
      }
      // -0 and values below the signed range are read as floats.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        v.kind = Kind::Signed;
        v.signed_value = significand == (std::uint64_t{1} << 63)
                             ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(significand);
        return {};
      }
    }
    // The slice runs from the sign or first digit to the end of the exponent.
    return to_float(s_.substr(start, i_ - start), v);
  }

  // The magnitude is parsed without its sign, and the sign is put back afterwards, so "-0.0"
  // yields negative zero.
  static Status to_float(std::string_view text, Value& v) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const bool negative = *first == '-';
    double d = 0;
    auto [ptr, ec] = std::from_chars(negative ? first + 1 : first, last, d);
    (void)ptr;
    // An out-of-range result is either overflow or underflow, and `magnitude` tells them apart.
    // "1e400" has magnitude 400 and is kept as `NumberOutOfRange` without failing the parse;
    // "1e-400" has magnitude -400 and reads as 0.
    if (ec == std::errc::result_out_of_range) {
      if (magnitude(text) > 0) {
        v.kind = Kind::NumberOutOfRange;
        return {};
      }
      d = 0;  // underflow reads as zero
    }
    v.kind = Kind::Float;
    v.float_value = negative ? -d : d;
    return {};
  }

  // Rough decimal exponent of a number text, enough to tell overflow from underflow.
  static long magnitude(std::string_view text) {
    std::size_t p = text[0] == '-' ? 1 : 0;
    long int_digits = 0;
    long leading_zeros = 0;
    bool nonzero = false;
    for (; p < text.size() && is_digit(text[p]); ++p) {
      if (text[p] != '0') nonzero = true;
      if (nonzero) ++int_digits;
    }
    if (p < text.size() && text[p] == '.') {
      for (++p; p < text.size() && is_digit(text[p]); ++p) {
        if (!nonzero && int_digits == 0) {
          if (text[p] == '0') {
            ++leading_zeros;
          } else {
            nonzero = true;
          }
        }
      }
    }
    long exponent = 0;
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
      ++p;
      bool neg = false;
      if (p < text.size() && (text[p] == '+' || text[p] == '-')) neg = text[p++] == '-';
      for (; p < text.size(); ++p) {
        // Growth stops once the exponent reaches 100000000, so a very long exponent cannot
        // overflow `long`. The value still far exceeds any double's range.
        if (exponent < 100000000) exponent = exponent * 10 + (text[p] - '0');
      }
      if (neg) exponent = -exponent;
    }
    // A text with no nonzero digit before the exponent gives -1 plus the exponent.
    return (int_digits > 0 ? int_digits - 1 : -(leading_zeros + 1)) + exponent;
  }

  // Four hex digits are taken as a block: fewer than four bytes left is the end of the text, and
  // a bad digit is reported past all four.
  Status hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return std::unexpected(error("EOF while parsing a string"));
    }
    out = 0;
    bool valid = true;
    // All four bytes are consumed even after a bad one, so the error offset lies past the fourth.
    for (int k = 0; k < 4; ++k) {
      const int h = hex_digit(s_[i_++]);
      if (h < 0) valid = false;
      out = out * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    if (!valid) return std::unexpected(error("invalid escape"));
    return {};
  }

  // Unescaped runs are appended as whole segments from `segment` to the cursor. Escapes append
  // their decoded bytes. The finished string is checked as UTF-8 once the closing quote is
  // reached, with the error offset just past that quote.
  Status string(std::string& out) {
    ++i_;
    out.clear();
    std::size_t segment = i_;
    while (true) {
      if (at_end()) return std::unexpected(error("EOF while parsing a string"));
      // The byte is cast to unsigned so that bytes at or above 0x80 are not negative and do not
      // trip the control-character check.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(segment, i_ - segment));
        ++i_;
        if (!utf8::is_valid(out)) return std::unexpected(error("invalid unicode code point"));
        return {};
      }
      if (c == '\\') {
        out.append(s_.substr(segment, i_ - segment));
        ++i_;
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        switch (s_[i_++]) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (auto s = hex4(cp); !s) return s;
            // A low surrogate with no high surrogate before it is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return std::unexpected(error("lone leading surrogate in hex escape"));
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end()) return std::unexpected(error("EOF while parsing a string"));
              if (s_[i_++] != '\\') {
                return std::unexpected(error("unexpected end of hex escape"));
              }
              if (at_end()) return std::unexpected(error("EOF while parsing a string"));
              if (s_[i_++] != 'u') {
                return std::unexpected(error("unexpected end of hex escape"));
              }
              std::uint32_t low = 0;
              if (auto s = hex4(low); !s) return s;
              if (low < 0xDC00 || low > 0xDFFF) {
                return std::unexpected(error("lone leading surrogate in hex escape"));
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            // At this point `cp` lies outside D800 to DFFF and is at most 0x10FFFF.
            utf8::append(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            return std::unexpected(error("invalid escape"));
        }
        // The next raw segment starts just after the escape.
        segment = i_;
        continue;
      }
      // Raw bytes below 0x20 must be escaped; the error offset is just past the byte.
      if (c < 0x20) {
        ++i_;
        return std::unexpected(
            error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      ++i_;
    }
  }

  Status enter() {
    // The depth is raised before the bracket is consumed, so the error points just past the
    // bracket that reaches `kMaxDepth`. At most `kMaxDepth - 1` containers can nest.
    if (++depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++i_;
    return {};
  }

  Status array(Value& v) {
    if (auto s = enter(); !s) return s;
    // The kind is set only after `enter` succeeds; if the depth check fails, the value stays
    // `Broken`.
    v.kind = Kind::Array;
    bool first = true;
    while (true) {
      skip_ws();
      if (at_end()) return std::unexpected(peek_error("EOF while parsing a list"));
      if (s_[i_] == ']') break;
      // After the first element a comma is required. "[1 2" fails at the '2', and "[1,]" reports a
      // trailing comma just past ']'.
      if (!first) {
        if (s_[i_] != ',') return std::unexpected(peek_error("expected `,` or `]`"));
        ++i_;
        skip_ws();
        if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
        if (s_[i_] == ']') return std::unexpected(peek_error("trailing comma"));
      }
      first = false;
      // The slot is appended before reading, so a broken element stays in `items` and the array is
      // flagged by `value`.
      v.items.emplace_back();
      if (auto s = value(v.items.back()); !s) return s;
    }
    // Consumes ']' and leaves this nesting level.
    ++i_;
    --depth_;
    return {};
  }

  Status object(Value& v) {
    if (auto s = enter(); !s) return s;
    v.kind = Kind::Object;
    bool first = true;
    while (true) {
      skip_ws();
      if (at_end()) return std::unexpected(peek_error("EOF while parsing an object"));
      if (s_[i_] == '}') break;
      if (!first) {
        if (s_[i_] != ',') return std::unexpected(peek_error("expected `,` or `}`"));
        ++i_;
        skip_ws();
      }
      first = false;
      // These checks also apply to the first member, so "{1:2}" fails with "key must be a string".
      if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
      if (s_[i_] == '}') return std::unexpected(peek_error("trailing comma"));
      if (s_[i_] != '"') return std::unexpected(peek_error("key must be a string"));
      Member m;
      if (auto s = string(m.key); !s) return s;
      // `key_end` is just past the key's closing quote; the duplicate and unknown-variant errors
      // point from there.
      m.key_end = i_;
      // From here on the member is kept, so that its key is judged before a break in its value.
      Member& kept = v.members.emplace_back(std::move(m));
      // The placeholder makes a member whose colon or value is missing read as a broken value that
      // starts and ends at its key.
      kept.value.begin = kept.value.end = kept.key_end;
      kept.value.kind = Kind::Broken;
      skip_ws();
      if (at_end()) return std::unexpected(peek_error("EOF while parsing an object"));
      if (s_[i_] != ':') return std::unexpected(peek_error("expected `:`"));
      ++i_;
      if (auto s = value(kept.value); !s) return s;
    }
    ++i_;
    --depth_;
    return {};
  }

  // The cursor never passes `s_.size()`; `depth_` counts the containers currently open.
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// Mirrors an nlohmann value into a `Value` that has no offsets. A non-negative `number_integer`
// becomes `Unsigned`, so 5 reads the same whichever way it was stored. Binary data becomes an
// empty `Array`, and null or discarded values leave `v` default-constructed. Depth is counted as
// the text parser counts it, and exceeding it fails with no offset.
template <class J>
std::expected<Value, Error> convert(const J& j, int depth) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Kind::Bool;
      v.boolean = j.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Kind::Unsigned;
      v.unsigned_value = j.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto n = j.template get<std::int64_t>();
      if (n >= 0) {
        v.kind = Kind::Unsigned;
        v.unsigned_value = static_cast<std::uint64_t>(n);
      } else {
        v.kind = Kind::Signed;
        v.signed_value = n;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.kind = Kind::Float;
      v.float_value = j.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Kind::String;
      v.text = j.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary:
      v.kind = Kind::Array;
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      if (depth + 1 >= kMaxDepth) return std::unexpected(Error{"recursion limit exceeded", {}});
      if (j.is_array()) {
        v.kind = Kind::Array;
        for (const auto& item : j) {
          auto c = convert(item, depth + 1);
          if (!c) return c;
          v.items.push_back(std::move(*c));
        }
      } else {
        v.kind = Kind::Object;
        for (auto it = j.begin(); it != j.end(); ++it) {
          auto c = convert(it.value(), depth + 1);
          if (!c) return c;
          // `key_end` is 0 because there is no text to point into.
          v.members.push_back(Member{it.key(), 0, std::move(*c)});
        }
      }
      break;
    }
  }
  return v;
}

// Gives "1 element" or, for example, "3 elements".
std::string one_or_many(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Meant for `Signed` and `Unsigned` values only.
std::string number_text(const Value& v) {
  return v.kind == Kind::Signed ? std::to_string(v.signed_value) : std::to_string(v.unsigned_value);
}

// Accepts an `Unsigned` value no greater than `max`. Any other integer, including a negative one,
// gives "invalid value" at the value's end; for u16, 70000 gives "invalid value: integer `70000`,
// expected u16". Non-integers go to `invalid_type`.
Status read_unsigned(const Value& v, const Ctx& c, std::uint64_t max, std::string_view name,
                     std::uint64_t& out) {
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

// Linear search that returns the index of the first equal name.
std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) return k;
  }
  return std::nullopt;
}

std::size_t skip_ws_from(std::string_view s, std::size_t o) {
  while (o < s.size() && is_ws(s[o])) ++o;
  return o;
}

// Members that a record hands on, or that a tagged record holds until its tag is known, are kept
// as values: a number too large for a double cannot be kept, so it fails there and then.
// The text is checked in order up to a break in it, which fails there.
Status check_buffered(const Value& v, const Ctx& c) {
  // Values built without text are not checked.
  if (!c.text()) return {};
  // Children are checked in order before the container's own broken flag, so the earliest fault in
  // the text is the one reported.
  if (v.kind == Kind::Broken) return std::unexpected(syntax_error(c));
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
  // For the text `{"x": 1.` the parser reports EOF at the text size; because the text ends in '.',
  // the error becomes "invalid number" at the same offset.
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
Status end_of_record_array(const Ctx& c, std::size_t last_end) {
  // `p` is the first non-white byte after the last field read. With two fields: "[1,2]" succeeds;
  // "[1,2,3]" gives "trailing characters" just past '3'; "[1,2,]" gives "trailing comma" just past
  // ']'.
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
  // For `{"a":1,"a" :2}` the offset lands on the second ':' after skipping the space.
  return skip_ws_from(c.source, m.key_end);
}

}  // namespace

// Keeps both the syntax error and any trailing text alongside the value.
Document parse_partial(std::string_view text) { return Parser(text).document(); }

// Fails on a syntax error but keeps trailing text for the caller to judge.
std::expected<Document, Error> parse_document(std::string_view text) {
  Document doc = parse_partial(text);
  if (doc.syntax) return std::unexpected(std::move(*doc.syntax));
  return doc;
}

// Fails on a syntax error and on trailing text, with the syntax error taking precedence.
std::expected<Value, Error> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (doc->trailing) return std::unexpected(std::move(*doc->trailing));
  return std::move(doc->value);
}

std::expected<Value, JsonError> parse_text(std::string_view text) {
  auto v = parse(text);
  // A text `Ctx` makes the message carry a line and column.
  if (!v) return std::unexpected(to_json_error(v.error(), Ctx{text, Mode::Text}));
  return std::move(*v);
}

std::expected<Value, JsonError> from_nlohmann(const nlohmann::json& value) {
  auto v = convert(value, 0);
  // No offset exists here, so only the message is kept.
  if (!v) return std::unexpected(JsonError{v.error().message});
  return std::move(*v);
}

std::expected<Value, JsonError> from_nlohmann(const nlohmann::ordered_json& value) {
  auto v = convert(value, 0);
  if (!v) return std::unexpected(JsonError{v.error().message});
  return std::move(*v);
}

JsonError to_json_error(const Error& error, const Ctx& ctx) {
  // Without an offset or without text, only the message is returned.
  if (!error.offset || !ctx.text()) return JsonError{error.message};
  const std::size_t offset = std::min(*error.offset, ctx.source.size());
  const std::string_view before = ctx.source.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  return JsonError{error.message + " at line " + std::to_string(line) + " column " +
                   std::to_string(offset - line_start)};
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xC2 && k + 1 < text.size() &&
               static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}",
                    static_cast<unsigned>(static_cast<unsigned char>(text[k + 1])));
      out += buf;
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific output such as "1.2345e+02" is split into its digits without the point, "12345",
  // and its exponent, 2.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // On a `to_chars` error the text is "0.0".
  if (ec != std::errc{}) return "0.0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // The value equals the digits times 10^k, and `kk` is where the point falls counting from the
  // first digit. 123.45 gives k = -2 and kk = 3, hence "123.45"; 100 gives "100.0"; 0.001 gives kk
  // = -2, hence "0.001"; 1e20 gives kk = 21, hence "1e20"; 1.5e-7 gives "1.5e-7".
  const int k = exponent - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Produces the wording used inside "invalid type" messages; a broken value is described only as
// "value".
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
    case Kind::Signed:
      return "integer `" + number_text(v) + "`";
    case Kind::Float:
      return "floating point `" + format_float(v.float_value) + "`";
    case Kind::NumberOutOfRange:
      return "number out of range";
    case Kind::String:
      return "string " + debug_quoted(v.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
    case Kind::Broken:
      return "value";
  }
  // Reached only for a kind outside the enumerators listed.
  return "null";
}

// {a} gives `a`, {a,b} gives `a` or `b`, and {a,b,c} gives one of `a`, `b`, `c`. An empty list
// gives "nothing".
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k != 0) out += ", ";
    out += quoted(names[k]);
  }
  return out;
}

// Without text the offset is dropped, so errors from nlohmann data carry no position.
Error make_error(const Ctx& ctx, std::string message, std::size_t offset) {
  return Error{std::move(message), ctx.text() ? std::optional<std::size_t>(offset) : std::nullopt};
}

Error syntax_error(const Ctx& ctx) {
  // Returns the break recorded for this text.
  if (ctx.syntax) return *ctx.syntax;
  return Error{"EOF while parsing a value", std::nullopt};  // never without a break
}

Error invalid_type(const Value& v, const Ctx& ctx, std::string_view expected) {
  // A scalar is read in full before its type is judged, so a break inside it comes first.
  if (v.kind == Kind::Broken) return syntax_error(ctx);
  if (v.kind == Kind::NumberOutOfRange) return make_error(ctx, "number out of range", v.end);
  // A container is not consumed before the error, so its place is where it begins.
  const bool container = v.kind == Kind::Array || v.kind == Kind::Object;
  return make_error(ctx, "invalid type: " + describe(v) + ", expected " + std::string(expected),
                    container ? v.begin : v.end);
}

Error unknown_variant(const Ctx& ctx, std::string_view name,
                      std::span<const std::string_view> names, std::size_t offset) {
  return make_error(ctx, "unknown variant `" + std::string(name) + "`, expected " + one_of(names),
                    offset);
}

// Only fills in errors that have no offset yet. If the enclosing bracket follows the value, the
// offset lands just past it; for ']' with a comma in between, it moves to the next element. A
// value ending at 10 followed by " }" gives offset 12.
Error fix_position(Error error, const Ctx& ctx, std::size_t value_end, char close) {
  if (!ctx.text() || error.offset) return error;
  std::size_t o = skip_ws_from(ctx.source, value_end);
  if (o < ctx.source.size()) {
    if (ctx.source[o] == close) {
      ++o;
    } else if (close == ']' && ctx.source[o] == ',') {
      o = skip_ws_from(ctx.source, o + 1);
    }
  }
  error.offset = o;
  return error;
}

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
  // `n` is at most 65535 here, so the cast keeps its value.
  out = static_cast<std::uint16_t>(n);
  return {};
}

Status read_u32(const Value& v, const Ctx& c, std::uint32_t& out) {
  std::uint64_t n = 0;
  if (auto s = read_unsigned(v, c, std::numeric_limits<std::uint32_t>::max(), "u32", n); !s) {
    return s;
  }
  // `n` is at most the `uint32_t` maximum here.
  out = static_cast<std::uint32_t>(n);
  return {};
}

Status read_u64(const Value& v, const Ctx& c, std::uint64_t& out) {
  return read_unsigned(v, c, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

// Converts the tree back to nlohmann JSON. A container's children are converted first, so a fault
// in an earlier child is reported before the container's own break.
Status read_any(const Value& v, const Ctx& c, nlohmann::json& out) {
  switch (v.kind) {
    case Kind::Null:
      out = nullptr;
      return {};
    case Kind::Bool:
      out = v.boolean;
      return {};
    case Kind::Unsigned:
      out = v.unsigned_value;
      return {};
    case Kind::Signed:
      out = v.signed_value;
      return {};
    case Kind::Float:
      out = v.float_value;
      return {};
    case Kind::NumberOutOfRange:
      return std::unexpected(make_error(c, "number out of range", v.end));
    case Kind::String:
      out = v.text;
      return {};
    case Kind::Array: {
      out = nlohmann::json::array();
      for (const Value& item : v.items) {
        nlohmann::json element;
        if (auto s = read_any(item, c, element); !s) return s;
        out.push_back(std::move(element));
      }
      if (v.broken) return std::unexpected(syntax_error(c));
      return {};
    }
    case Kind::Object: {
      out = nlohmann::json::object();
      for (const Member& m : v.members) {
        nlohmann::json element;
        if (auto s = read_any(m.value, c, element); !s) return s;
        out[m.key] = std::move(element);  // a repeated key keeps its last value
      }
      if (v.broken) return std::unexpected(syntax_error(c));
      return {};
    }
    case Kind::Broken:
      return std::unexpected(syntax_error(c));
  }
  return {};
}

// A string names a variant directly. With text, an object whose first and only member has a null
// value, such as {"A":null}, is also accepted. Without text, a map with a single key whose value
// is null or an empty map is accepted.
Status read_enum(const Value& v, const Ctx& c, std::span<const std::string_view> names,
                 std::size_t& index) {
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
    // A number, array or similar is refused one byte past its start; for example, 5 gives
    // "expected value".
    if (v.kind != Kind::Object)
      return std::unexpected(make_error(c, "expected value", v.begin + 1));
    // "{}" gives "expected value" at its end.
    if (v.members.empty()) {
      if (v.broken) return std::unexpected(syntax_error(c));
      return std::unexpected(make_error(c, "expected value", v.end));
    }
    const Member& m = v.members.front();
    auto found = find_name(names, m.key);
    if (!found) return std::unexpected(unknown_variant(c, m.key, names, m.key_end));
    // The member's value must be null; anything else is "expected unit".
    if (m.value.kind != Kind::Null) return std::unexpected(invalid_type(m.value, c, "unit"));
    // For {"A":null,"B":null} the error points at the ',' after null.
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
  // Offset 0 is dropped by `make_error`, because this path runs without text.
  if (!found) return std::unexpected(unknown_variant(c, m.key, names, 0));
  const bool unit =
      m.value.kind == Kind::Null || (m.value.kind == Kind::Object && m.value.members.empty());
  if (!unit) return std::unexpected(invalid_type(m.value, c, "unit"));
  index = *found;
  return {};
}

// The object form matches keys to fields by name; the array form matches by position and is used
// only without a `rest` handler. Each field's `read` writes into `out`. Omitted fields that are
// not required get `set_default`. Unknown keys go to `rest` when there is one and are skipped
// otherwise.
Status read_record(const Value& v, const Ctx& c, const RecordDesc& desc, void* out) {
  const auto& fields = desc.fields;
  auto field_index = [&](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name == key) return k;
    }
    return std::nullopt;
  };
  if (v.kind == Kind::Object) {
    // `seen` is indexed like `fields` and catches both duplicates and missing fields.
    std::vector<bool> seen(fields.size(), false);
    Value rest;
    rest.kind = Kind::Object;
    for (const Member& m : v.members) {
      auto k = field_index(m.key);
      if (!k) {
        if (desc.rest) {
          if (auto s = check_buffered(m.value, c); !s) return s;
          rest.members.push_back(m);
        } else if (is_broken(m.value)) {
          return std::unexpected(skipped_syntax_error(c));  // still read up to the break
        }
        continue;
      }
      // A repeated key fails before its value is read.
      if (seen[*k]) {
        return std::unexpected(make_error(
            c, "duplicate field `" + std::string(fields[*k].name) + "`", duplicate_offset(c, m)));
      }
      if (auto s = fields[*k].read(m.value, c, out); !s) {
        // Errors without a position from the field reader are placed relative to the member's
        // value and the closing '}'.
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
    // With text, extra items, or a break after all fields have been read, are judged from the text
    // that follows the last field.
    if (c.text() && (v.broken || v.items.size() > fields.size()) && !fields.empty()) {
      return end_of_record_array(c, v.items[fields.size() - 1].end);
    }
    if (v.broken) return std::unexpected(syntax_error(c));
    // Without text, three items for two fields give "invalid length 3, expected 2 elements in
    // sequence", with no offset.
    if (v.items.size() > fields.size()) {
      return std::unexpected(Error{"invalid length " + std::to_string(v.items.size()) +
                                       ", expected " + one_or_many(fields.size()) + " in sequence",
                                   {}});
    }
    return {};
  }
  return std::unexpected(invalid_type(v, c, desc.expecting));
}

// Finds the variant name either under the tag key of an object or as the first element of an
// array. Every other member or item is copied into `out.rest` for later decoding after passing
// `check_buffered`.
std::expected<Tagged, Error> read_tag(const Value& v, const Ctx& c, const TagDesc& desc) {
  auto read_name = [&](const Value& name, std::size_t& index) -> Status {
    if (name.kind != Kind::String) {
      return std::unexpected(invalid_type(name, c, "variant identifier"));
    }
    auto found = find_name(desc.variants, name.text);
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
    for (const Member& m : v.members) {
      if (m.key != desc.tag) {
        if (auto s = check_buffered(m.value, c); !s) return std::unexpected(s.error());
        out.rest.members.push_back(m);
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
    // An empty array lacks the tag unless the break came first.
    if (v.items.empty()) return std::unexpected(v.broken ? syntax_error(c) : missing());
    if (auto s = read_name(v.items.front(), out.variant); !s) return std::unexpected(s.error());
    out.rest.kind = Kind::Array;
    out.rest.items.assign(v.items.begin() + 1, v.items.end());
    // The broken flag is carried over so that `check_buffered` reports the break after the
    // buffered items.
    out.rest.broken = v.broken;
    if (auto s = check_buffered(out.rest, c); !s) return std::unexpected(s.error());
    return out;
  }
  return std::unexpected(invalid_type(v, c, desc.expecting));
}

// Any rest is accepted except a non-empty array, so ["A", 1] gives "invalid length 1, expected 0
// elements in sequence"; an object rest with extra members passes.
Status read_unit_variant(const Value& rest, const Ctx& c) {
  if (rest.kind == Kind::Array && !rest.items.empty()) {
    return std::unexpected(make_error(
        c,
        "invalid length " + std::to_string(rest.items.size()) + ", expected 0 elements in sequence",
        rest.end));
  }
  return {};
}

}  // namespace ovra::domain::json
