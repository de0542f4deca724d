/*
 * Writes records as ordered JSON objects by walking their field descriptions, and builds tagged
 * objects with the tag member first and the variant's fields after it. A field's writer may return
 * no value, which leaves that member out; omit_null wraps a writer so that null results are left
 * out this way.
 */
#include <stdexcept>
#include <utility>

#include "ovra/domain/json_read.hpp"
#include "ovra/domain/json_record_write.hpp"

namespace ovra::domain::json {

Ordered write_record(const RecordDesc& desc, const void* in) {
  Ordered out = Ordered::object();
  for (const FieldDesc& field : desc.fields) {
    // Every field must have a writer; a description without one throws logic_error when written.
    if (!field.write) {
      throw std::logic_error(desc.expecting + ": field `" + std::string(field.name) +
                             "` has no writer");
    }
    if (auto value = field.write(in)) out[std::string(field.name)] = std::move(*value);
  }
  return out;
}

Ordered write_tagged(const TagDesc& tag, std::size_t variant, const RecordDesc* desc,
                     const void* in) {
  Ordered out = Ordered::object();
  // The variant must be a valid index into tag.variants.
  out[std::string(tag.tag)] = std::string(tag.variants[variant]);
  if (desc != nullptr) {
    Ordered fields = write_record(*desc, in);
    // The tag goes in first, so the ordered object keeps it ahead of the copied fields.
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = std::move(it.value());
  }
  return out;
}

FieldDesc omit_null(FieldDesc field) {
  if (field.write) {
    // The original writer moves into the wrapper, so the field keeps a single writer that filters
    // nulls.
    field.write = [write = std::move(field.write)](const void* in) -> std::optional<Ordered> {
      auto value = write(in);
      if (value && value->is_null()) return std::nullopt;
      return value;
    };
  }
  return field;
}

}  // namespace ovra::domain::json
