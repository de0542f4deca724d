/*
 * Turns each key/value pair into a log field and writes a single warning-level record, with its
 * target, through the shared log facade.
 */
#include "platform/warn.hpp"

#include <vector>

#include "ovra/runtime/log.hpp"

namespace ovra::infrastructure::detail {

void log_warn(std::string_view target, std::string_view message,
              std::initializer_list<LogField> fields) {
  std::vector<ovra::log::Field> out;
  out.reserve(fields.size());
  for (const auto& [key, value] : fields) out.push_back(ovra::log::Field{key, value});
  ovra::log::write(ovra::log::Level::warn, target, message, out);
}

}  // namespace ovra::infrastructure::detail
