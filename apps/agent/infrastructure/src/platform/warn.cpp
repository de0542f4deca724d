#include "platform/warn.hpp"

#include <spdlog/spdlog.h>

namespace ovra::infrastructure::detail {

void log_warn(std::string_view target, std::string_view message,
              std::initializer_list<LogField> fields) {
  std::string line(message);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  spdlog::default_logger_raw()->warn("{}: {}", target, line);
}

}  // namespace ovra::infrastructure::detail
