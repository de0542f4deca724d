#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ovra::infrastructure::detail {

using LogField = std::pair<std::string_view, std::string>;

// One warning with its target and key=value fields. The single place these adapters log
// through, so moving to the shared logging facade touches only this function.
void log_warn(std::string_view target, std::string_view message,
              std::initializer_list<LogField> fields);

}  // namespace ovra::infrastructure::detail
