/*
 * Makes sure a user belongs to the operators group, then reports it as text or as one JSON event
 * line. operators_command takes the user it is given, or else the console session's user, and
 * calls ensure_operators_group. That function asks tools.groups whether the group and the
 * membership exist, and uses tools.runner to run groupadd and usermod only when they are missing.
 * A tool that cannot be started and a tool that exits unsuccessfully each become a distinct error
 * string.
 */
#include "ovra/presentation/commands/operators.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ovra/domain/utf8.hpp"

namespace ovra::presentation {

namespace {

// Output text as UTF-8, every invalid sequence replaced.
std::string error_text(const infrastructure::ProgramRun& run) {
  // When stderr is empty after trimming, the run's status text is used instead, so the error never
  // ends with nothing after the colon.
  std::string shown = infrastructure::trimmed_output(domain::utf8::to_lossy(run.err));
  if (shown.empty()) shown = run.status_text();
  return shown;
}

}  // namespace

std::expected<void, std::string> ensure_operators_group(const std::string& user,
                                                        OperatorsTools& tools) {
  // A name that begins with "-" would be read as an option by the tools.
  if (user.empty() || user.starts_with('-')) {
    return std::unexpected(fmt::format("nome de usuário inválido: '{}'", user));
  }
  if (!tools.groups.group_exists(tools.group)) {
    // The "--" ends option parsing, so the group name is always taken as an operand.
    auto created = tools.runner.run(tools.groupadd, {"--system", "--", tools.group});
    if (!created) {
      return std::unexpected(fmt::format("groupadd: {}", created.error().to_string()));
    }
    if (!created->success()) {
      return std::unexpected(
          fmt::format("não criou o grupo {}: {}", tools.group, error_text(*created)));
    }
  }
  // Only a known true skips usermod; an unknown answer (nullopt) still runs it. The "-a" appends,
  // so the user's other supplementary groups are kept.
  if (tools.groups.user_in_group(user, tools.group) == std::optional<bool>(true)) return {};
  auto added = tools.runner.run(tools.usermod, {"-a", "-G", tools.group, "--", user});
  if (!added) return std::unexpected(fmt::format("usermod: {}", added.error().to_string()));
  if (!added->success()) {
    return std::unexpected(
        fmt::format("não incluiu {} em {}: {}", user, tools.group, error_text(*added)));
  }
  return {};
}

std::expected<void, std::string> operators_command(const std::optional<std::string>& user,
                                                   bool json, OperatorsTools& tools,
                                                   std::ostream& out) {
  // An explicit user wins even when a console session exists. With neither, the command fails
  // before any tool runs.
  std::optional<std::string> chosen = user ? user : tools.console.console_user();
  if (!chosen) return std::unexpected("nenhum usuário na sessão do console; use --user");
  if (auto ensured = ensure_operators_group(*chosen, tools); !ensured) return ensured;
  if (json) {
    const nlohmann::json line = {{"event", "prepared"}, {"group", tools.group}, {"user", *chosen}};
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    out << *chosen << " incluído no grupo \"" << tools.group << "\".\n";
  }
  out << std::flush;
  return {};
}

}  // namespace ovra::presentation
