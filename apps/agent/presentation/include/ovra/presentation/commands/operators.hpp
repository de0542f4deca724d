#pragma once

// `prepare`: the operators group, whose members may use the control socket's privileged
// methods, created when missing, and one user added to it.

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "ovra/infrastructure/platform/console_session.hpp"
#include "ovra/infrastructure/platform/groups.hpp"
#include "ovra/infrastructure/platform/process.hpp"

namespace ovra::presentation {

inline constexpr const char* kOperatorsGroup = "ovra-operadores";

struct OperatorsTools {
  infrastructure::CommandRunner& runner;
  infrastructure::GroupDatabase& groups;
  infrastructure::ConsoleSessionSource& console;
  std::filesystem::path groupadd = "/usr/sbin/groupadd";
  std::filesystem::path usermod = "/usr/sbin/usermod";
  std::string group = kOperatorsGroup;
};

// Creates the group when it is missing and adds `user` to it unless already a member.
std::expected<void, std::string> ensure_operators_group(const std::string& user,
                                                        OperatorsTools& tools);

// The body of `prepare`: the `--user` value or the console user, the group, and one line
// (text or compact JSON) on `out`.
std::expected<void, std::string> operators_command(const std::optional<std::string>& user,
                                                   bool json, OperatorsTools& tools,
                                                   std::ostream& out);

}  // namespace ovra::presentation
