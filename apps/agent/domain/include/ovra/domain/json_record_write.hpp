#pragma once

// The write side of the records' field lists (json_read.hpp): a record is written from the same
// list it is read by, its members in the list's order, so a field cannot be read and not written.
// Texts are kept as they are in the value; invalid UTF-8 is replaced when the value is written
// out (json_write.hpp).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ovra/domain/json_write.hpp"

namespace ovra::domain::json {

struct RecordDesc;
struct TagDesc;
template <class E>
struct EnumNames;
template <class T>
struct RecordOf;

using Ordered = nlohmann::ordered_json;

// A field's member as it is written, or none to leave the member out.
using FieldWrite = std::function<std::optional<Ordered>(const void*)>;

// A record's members in the order of its field list. A field list with a field that has no
// writer is not meant to be written: writing it is a broken invariant (std::logic_error).
Ordered write_record(const RecordDesc& desc, const void* in);

// An internally tagged record: the tag named by the variant's index in `tag.variants`, then the
// variant's fields (none when `desc` is null).
Ordered write_tagged(const TagDesc& tag, std::size_t variant, const RecordDesc* desc,
                     const void* in);

// Specialised like `Reader`: `static Ordered write(const T&)`.
template <class T>
struct Writer;

template <class T>
concept Writable = requires(const T& value) {
  { Writer<T>::write(value) } -> std::same_as<Ordered>;
};

template <class T>
requires std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, std::uint16_t> ||
    std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t> ||
    std::same_as<T, std::int64_t>
struct Writer<T> {
  static Ordered write(const T& value) { return Ordered(value); }
};

template <>
struct Writer<nlohmann::json> {
  static Ordered write(const nlohmann::json& value) { return Ordered(value); }
};

template <class T>
requires Writable<T>
struct Writer<std::optional<T>> {
  static Ordered write(const std::optional<T>& value) {
    return value ? Writer<T>::write(*value) : Ordered(nullptr);
  }
};

template <class T>
requires Writable<T>
struct Writer<std::vector<T>> {
  static Ordered write(const std::vector<T>& values) {
    Ordered out = Ordered::array();
    for (const T& value : values) out.push_back(Writer<T>::write(value));
    return out;
  }
};

template <class E>
requires std::is_enum_v<E> && requires { EnumNames<E>::names; }
struct Writer<E> {
  static Ordered write(const E& value) {
    return std::string(EnumNames<E>::names[static_cast<std::size_t>(value)]);
  }
};

template <class T>
requires requires { RecordOf<T>::desc(); }
struct Writer<T> {
  static Ordered write(const T& value) { return write_record(RecordOf<T>::desc(), &value); }
};

// The writer of a record's member; none when its type has no writer.
template <class T, class M>
FieldWrite member_writer(M T::*member) {
  if constexpr (Writable<M>) {
    return [member](const void* in) -> std::optional<Ordered> {
      return Writer<M>::write(static_cast<const T*>(in)->*member);
    };
  } else {
    return {};
  }
}

// Whole values: the compact text the agent writes (json_write.hpp) and a generic value.
template <class T>
requires Writable<T> Ordered to_ordered(const T& value) { return Writer<T>::write(value); }
template <class T>
requires Writable<T> nlohmann::json to_value(const T& value) {
  return nlohmann::json(Writer<T>::write(value));
}
template <class T>
requires Writable<T> std::string to_text(const T& value) {
  return write_compact(Writer<T>::write(value));
}

}  // namespace ovra::domain::json
