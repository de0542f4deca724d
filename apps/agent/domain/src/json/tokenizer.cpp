// The JSON tokenizer: text to Value, keeping offsets for messages, and what follows the value.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "json/scan.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/domain/utf8.hpp"

namespace ovra::domain::json {

namespace {

using detail::is_ws;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  // Arrays and objects at `lazy_from` levels deep and below are checked, not kept.
  explicit Parser(std::string_view s, int lazy_from = kMaxDepth + 2,
                  const Pruning* pruning = nullptr)
      : s_(s), lazy_from_(lazy_from), pruning_(pruning) {}

  // The lazy container `v` again, with its items or members; `whole`: with everything below too.
  Value open(const Value& v, bool whole) {
    i_ = v.begin;
    depth_ = v.depth;
    pruned_depth_ = v.depth + 1;
    lazy_from_ = whole ? kMaxDepth + 2 : v.depth + 2;
    Value out;
    (void)value(out);  // a break was met, and is reported, when `v` was read
    return out;
  }

  // Reads one value and what follows it. On a syntax error the value read so far is kept, ending
  // in broken values, so that a record reader can report what comes before the break first.
  Document document() {
    Document doc;
    if (auto s = value(doc.value); !s) {
      doc.syntax = std::move(s.error());
      return doc;
    }
    skip_ws();
    if (i_ < s_.size()) doc.trailing = peek_error("trailing characters");
    return doc;
  }

 private:
  // Position just past what was consumed, or of the byte looked at.
  Error error(std::string msg) const { return Error{std::move(msg), i_}; }
  Error peek_error(std::string msg) const {
    return Error{std::move(msg), std::min(i_ + 1, s_.size())};
  }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }

  // Fills `v`; on failure a scalar stays `Broken` and a container is marked `broken` after the
  // members read so far.
  [[nodiscard]] Status value(Value& v) {
    skip_ws();
    v.begin = i_;
    v.kind = Kind::Broken;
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
        s = string(build_ ? &v.text : nullptr);
        if (s) v.kind = Kind::String;
        break;
      case '[':
      case '{': {
        const bool skip = build_ && depth_ + 1 >= lazy_from_;
        if (skip) {
          build_ = false;
          out_of_range_ = 0;
        }
        v.depth = static_cast<std::uint8_t>(depth_);
        s = s_[i_] == '[' ? array(v) : object(v);
        if (skip) {
          build_ = true;
          v.lazy = v.kind == Kind::Array || v.kind == Kind::Object;
          v.out_of_range = out_of_range_;
        }
        break;
      }
      case '-':
        ++i_;
        s = number(false, v);
        break;
      default:
        if (is_digit(s_[i_])) {
          s = number(true, v);
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    v.end = std::min(i_, s_.size());
    if (!build_ && v.kind == Kind::NumberOutOfRange && out_of_range_ == 0) out_of_range_ = v.end;
    if (!s) {
      if (v.kind == Kind::Array || v.kind == Kind::Object) {
        v.broken = true;
      } else {
        v.kind = Kind::Broken;
      }
    }
    return s;
  }

  [[nodiscard]] Status ident(std::string_view word) {
    ++i_;
    for (char expected : word.substr(1)) {
      if (at_end()) return std::unexpected(error("EOF while parsing a value"));
      if (s_[i_++] != expected) return std::unexpected(error("expected ident"));
    }
    return {};
  }

  [[nodiscard]] Status number(bool positive, Value& v) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      if (!at_end() && is_digit(s_[i_])) return std::unexpected(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (!at_end() && is_digit(s_[i_])) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return std::unexpected(error("invalid number"));
    }
    bool is_float = overflow;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
      if (!is_digit(s_[i_])) return std::unexpected(peek_error("invalid number"));
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return std::unexpected(error("EOF while parsing a value"));
      if (!is_digit(s_[i_++])) return std::unexpected(error("invalid number"));
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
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
    return to_float(s_.substr(start, i_ - start), v);
  }

  [[nodiscard]] static Status to_float(std::string_view text, Value& v) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const bool negative = *first == '-';
    double d = 0;
    auto [ptr, ec] = std::from_chars(negative ? first + 1 : first, last, d);
    (void)ptr;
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
        if (exponent < 100000000) exponent = exponent * 10 + (text[p] - '0');
      }
      if (neg) exponent = -exponent;
    }
    return (int_digits > 0 ? int_digits - 1 : -(leading_zeros + 1)) + exponent;
  }

  // Four hex digits are taken as a block: fewer than four bytes left is the end of the text, and
  // a bad digit is reported past all four.
  [[nodiscard]] Status hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return std::unexpected(error("EOF while parsing a string"));
    }
    out = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_digit(s_[i_++]);
      if (h < 0) valid = false;
      out = out * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    if (!valid) return std::unexpected(error("invalid escape"));
    return {};
  }

  // Reads a string into `out`, or only checks it when `out` is null: a text no reader takes is
  // not held. An escape always yields whole characters, so the raw runs between escapes can be
  // checked as UTF-8 one by one.
  [[nodiscard]] Status string(std::string* out) {
    ++i_;
    if (out != nullptr) out->clear();
    bool valid = true;
    std::size_t segment = i_;
    auto take_segment = [&] {
      const std::string_view raw = s_.substr(segment, i_ - segment);
      if (out != nullptr) {
        out->append(raw);
      } else if (valid) {
        valid = utf8::is_valid(raw);
      }
    };
    std::string scratch;  // what an escape yields when nothing is held
    std::string& decoded = out != nullptr ? *out : scratch;
    while (true) {
      if (at_end()) return std::unexpected(error("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        take_segment();
        ++i_;
        if (out != nullptr) valid = utf8::is_valid(*out);
        if (!valid) return std::unexpected(error("invalid unicode code point"));
        return {};
      }
      if (c == '\\') {
        take_segment();
        if (out == nullptr) scratch.clear();
        ++i_;
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        switch (s_[i_++]) {
          case '"':
            decoded += '"';
            break;
          case '\\':
            decoded += '\\';
            break;
          case '/':
            decoded += '/';
            break;
          case 'b':
            decoded += '\b';
            break;
          case 'f':
            decoded += '\f';
            break;
          case 'n':
            decoded += '\n';
            break;
          case 'r':
            decoded += '\r';
            break;
          case 't':
            decoded += '\t';
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (auto s = hex4(cp); !s) return s;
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
            utf8::append(decoded, static_cast<char32_t>(cp));
            break;
          }
          default:
            return std::unexpected(error("invalid escape"));
        }
        segment = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return std::unexpected(
            error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      ++i_;
    }
  }

  [[nodiscard]] Status enter() {
    // kMaxDepth levels are read; the one beyond is refused at its opening bracket.
    if (++depth_ > kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++i_;
    return {};
  }

  [[nodiscard]] Status array(Value& v) {
    if (auto s = enter(); !s) return s;
    v.kind = Kind::Array;
    bool first = true;
    while (true) {
      skip_ws();
      if (at_end()) return std::unexpected(peek_error("EOF while parsing a list"));
      if (s_[i_] == ']') break;
      if (!first) {
        if (s_[i_] != ',') return std::unexpected(peek_error("expected `,` or `]`"));
        ++i_;
        skip_ws();
        if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
        if (s_[i_] == ']') return std::unexpected(peek_error("trailing comma"));
      }
      first = false;
      if (!build_) {
        Value skipped;
        if (auto s = value(skipped); !s) return s;
        continue;
      }
      if (pruned() && v.items.size() > pruning_->items) {
        ++v.more;
        if (auto s = fold(v.items.back()); !s) return s;
        continue;
      }
      Value& item = v.items.emplace_back();
      if (pruned() && v.items.size() > pruning_->items) {
        item.kind = Kind::Null;
        item.begin = item.end = i_;
        if (auto s = fold(item); !s) return s;
        continue;
      }
      if (auto s = value(item); !s) return s;
    }
    ++i_;
    --depth_;
    return {};
  }

  // Inside the container a pruned reading prunes (see `parse_pruned`).
  bool pruned() const { return pruning_ != nullptr && depth_ == pruned_depth_; }

  // Whether a member of that name is held, counting it when it is.
  bool hold(std::string_view key) {
    const auto& keys = pruning_->keys;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] != key) continue;
      if (seen_.size() < keys.size()) seen_.resize(keys.size(), 0);
      if (seen_[k] == 2) return false;
      ++seen_[k];
      return true;
    }
    return false;
  }

  // Checks the next value without holding it, and folds what a reader would meet in it into
  // `stand_in`, which stands for it and the values before it in the run: the first number out of
  // range comes before a break.
  [[nodiscard]] Status fold(Value& stand_in) {
    build_ = false;
    out_of_range_ = 0;
    Value skipped;
    Status s = value(skipped);
    build_ = true;
    if (stand_in.kind == Kind::Null) {
      if (out_of_range_ != 0) {
        stand_in.kind = Kind::NumberOutOfRange;
        stand_in.end = out_of_range_;
      } else if (!s) {
        stand_in.kind = Kind::Broken;
      }
    }
    return s;
  }

  [[nodiscard]] Status object(Value& v) {
    if (auto s = enter(); !s) return s;
    v.kind = Kind::Object;
    bool first = true;
    bool in_run = false;  // the last member held stands for a run of members not held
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
      if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
      if (s_[i_] == '}') return std::unexpected(peek_error("trailing comma"));
      if (s_[i_] != '"') return std::unexpected(peek_error("key must be a string"));
      Member m;
      if (auto s = string(build_ ? &m.key : nullptr); !s) return s;
      m.key_end = i_;
      if (pruned()) {
        if (v.members.size() < pruning_->members || hold(m.key)) {
          in_run = false;
        } else {
          if (!in_run) {
            Member& run = v.members.emplace_back(std::move(m));
            run.value.begin = run.value.end = run.key_end;
            in_run = true;
          }
          Value& stand_in = v.members.back().value;
          skip_ws();
          Status s = at_end() ? Status(std::unexpected(peek_error("EOF while parsing an object")))
                     : s_[i_] != ':' ? Status(std::unexpected(peek_error("expected `:`")))
                                     : Status{};
          if (!s) {
            if (stand_in.kind == Kind::Null) stand_in.kind = Kind::Broken;
            return s;
          }
          ++i_;
          if (s = fold(stand_in); !s) return s;
          continue;
        }
      }
      if (!build_) {
        skip_ws();
        if (at_end()) return std::unexpected(peek_error("EOF while parsing an object"));
        if (s_[i_] != ':') return std::unexpected(peek_error("expected `:`"));
        ++i_;
        Value skipped;
        if (auto s = value(skipped); !s) return s;
        continue;
      }
      // From here on the member is kept, so that its key is judged before a break in its value.
      Member& kept = v.members.emplace_back(std::move(m));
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

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  int lazy_from_;
  bool build_ = true;
  std::size_t out_of_range_ = 0;
  const Pruning* pruning_;
  int pruned_depth_ = 1;            // the depth inside the container pruned
  std::vector<std::uint8_t> seen_;  // how often each of the pruning's keys was held
};

}  // namespace

Document parse_partial(std::string_view text) { return Parser(text, 2).document(); }

Document parse_pruned(std::string_view text, const Pruning& pruning) {
  return Parser(text, 2, &pruning).document();
}

const Value& open(const Value& value, const Ctx& ctx, Value& holder) {
  if (!value.lazy) return value;
  holder = Parser(ctx.source).open(value, false);
  return holder;
}

const Value& open_whole(const Value& value, const Ctx& ctx, Value& holder) {
  if (!value.lazy) return value;
  holder = Parser(ctx.source).open(value, true);
  return holder;
}

const Value& open_pruned(const Value& value, const Ctx& ctx, Value& holder,
                         const Pruning& pruning) {
  if (!value.lazy) return value;
  holder = Parser(ctx.source, kMaxDepth + 2, &pruning).open(value, false);
  return holder;
}

std::expected<Document, Error> parse_document(std::string_view text) {
  Document doc = Parser(text).document();
  if (doc.syntax) return std::unexpected(std::move(*doc.syntax));
  return doc;
}

std::expected<Value, Error> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (doc->trailing) return std::unexpected(std::move(*doc->trailing));
  return std::move(doc->value);
}

std::expected<Value, JsonError> parse_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(to_json_error(v.error(), Ctx{text, Mode::Text}));
  return std::move(*v);
}

}  // namespace ovra::domain::json
