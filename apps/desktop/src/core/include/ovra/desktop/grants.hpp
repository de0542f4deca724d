#pragma once

// Which calls a page of the web front end may make. A call whose name holds a dot is a shell
// operation ("window.hide"), open only to the granted list and to the windows `main`, `popover`
// and `setup`; any other name is one of the program's own commands, open to every window. Either
// way the calling page must be one of the program's own.

#include <span>
#include <string_view>

namespace ovra::desktop {

// The origin the front end is served from.
inline constexpr std::string_view kAppOrigin = "ovra://app";

// The shell operations granted to the front end.
[[nodiscard]] std::span<const std::string_view> granted_shell_operations() noexcept;

// True for an address under the program's own origin ("ovra://app/…").
[[nodiscard]] bool is_own_page(std::string_view uri) noexcept;

enum class CallCheck {
  ShellOperation,  // a granted shell operation from a granted window
  Command,         // one of the program's commands
  Refused,
};

[[nodiscard]] CallCheck check_call(std::string_view window_label, std::string_view page_uri,
                                   std::string_view name) noexcept;

}  // namespace ovra::desktop
