#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::infrastructure::printer {

// Nothing when the install request is acceptable, else the text of the first failed rule.
std::optional<std::string> validate_printer_name(std::string_view name, std::string_view address,
                                                 std::uint16_t port);

// One line of message from an install script's error output, or nothing.
std::optional<std::string> powershell_error_text(std::string_view stderr_text);

}  // namespace ovra::infrastructure::printer
