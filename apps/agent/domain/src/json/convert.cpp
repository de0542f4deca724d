// Conversion between Value and nlohmann's values.
#include <utility>

#include "ovra/domain/json_read.hpp"

namespace ovra::domain::json {

namespace {

// Builds the reader's Value tree from an nlohmann value. It recurses into arrays and objects and
// counts depth, so nesting beyond kMaxDepth fails with an error instead of recursing further.
template <class J>
[[nodiscard]] std::expected<Value, Error> convert(const J& j, int depth) {
  Value v;
  switch (j.type()) {
    // Null and discarded values stay as a default-constructed Value.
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
      // Non-negative integers are stored as Unsigned, the same kind nlohmann's unsigned numbers
      // get, and only negatives stay Signed. Example: 3 becomes Unsigned and -3 becomes Signed.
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
    // Binary data becomes an empty array; its bytes are not carried over.
    case nlohmann::json::value_t::binary:
      v.kind = Kind::Array;
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      // The outermost container is checked as level 1, so at most kMaxDepth levels of nested
      // containers convert. Scalars never count toward the limit.
      if (depth + 1 > kMaxDepth) return std::unexpected(Error{"recursion limit exceeded", {}});
      if (j.is_array()) {
        v.kind = Kind::Array;
        for (const auto& item : j) {
          auto c = convert(item, depth + 1);
          if (!c) return c;
          v.items.push_back(std::move(*c));
        }
      } else {
        v.kind = Kind::Object;
        // Members come in the nlohmann value's own iteration order: sorted keys for
        // nlohmann::json, insertion order for ordered_json.
        for (auto it = j.begin(); it != j.end(); ++it) {
          auto c = convert(it.value(), depth + 1);
          if (!c) return c;
          v.members.push_back(Member{it.key(), 0, std::move(*c)});
        }
      }
      break;
    }
  }
  return v;
}

}  // namespace

std::expected<Value, JsonError> from_nlohmann(const nlohmann::json& value) {
  auto v = convert(value, 0);
  // Only the message survives into JsonError; there is no position to report.
  if (!v) return std::unexpected(JsonError{v.error().message});
  return std::move(*v);
}

std::expected<Value, JsonError> from_nlohmann(const nlohmann::ordered_json& value) {
  auto v = convert(value, 0);
  if (!v) return std::unexpected(JsonError{v.error().message});
  return std::move(*v);
}

// The reverse direction: turns a Value into an nlohmann::json, and fails on numbers out of range
// and on syntax breaks. The reference v may point into holder, which is why holder lives for the
// whole call.
Status read_any(const Value& value, const Ctx& c, nlohmann::json& out) {
  Value holder;
  const Value& v = open_whole(value, c, holder);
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
      // Elements are converted before the broken flag is checked, so an error inside an element is
      // reported ahead of the container's own syntax error.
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

}  // namespace ovra::domain::json
