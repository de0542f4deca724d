#pragma once

// `pair`: binds the station to an account, by a short code that somebody approves in the web
// panel, or by a station token handed out beforehand. Only the vault and config.toml change;
// the running service picks the token up when it next starts.
//
// Output goes to a person (Portuguese lines) or, with `--json`, to the desktop program's setup
// (one compact JSON object per line, keys in byte order). Failures print nothing of their own:
// the error goes back to the entry, which prints "Error: …" and ends with status 1.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "ovra/application/ports/pairing.hpp"
#include "ovra/presentation/cli/run_cli.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::presentation {

struct PairTools {
  // The client of the service's pairing endpoints; its error is the HTTP library's text.
  std::function<std::expected<std::shared_ptr<application::PairingClient>, std::string>(
      const std::string& api_url)>
      client;
  // Where an approved token goes: the vault in the data folder, and config.toml.
  std::function<std::shared_ptr<application::PairingStore>(const std::filesystem::path& config_path,
                                                           const std::filesystem::path& data_dir)>
      store;
  // Arms the operator's interrupt (Ctrl+C) for the wait: once this returns and until the
  // returned handle goes, an interrupt (or a failure to wait for one) cancels `cancel`.
  std::function<std::shared_ptr<void>(boost::asio::any_io_executor, runtime::CancelToken cancel)>
      watch_interrupt;
  // The same, with `--stop-on-eof`, for the end of standard input: the desktop program holds our
  // input open while it wants the pairing, and that end is the one stop that reaches a run that
  // became root. May return null (nothing to watch).
  std::function<std::shared_ptr<void>(boost::asio::any_io_executor, runtime::CancelToken cancel)>
      watch_input_end;
  // The clock of the wait, its polls and its deadline.
  std::shared_ptr<runtime::TimeSource> time;
  std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(2);
  // The unit of the service's `expires_in`.
  std::chrono::steady_clock::duration expiry_unit = std::chrono::seconds(1);
  std::ostream* out = nullptr;
  std::istream* in = nullptr;  // where `--token -` reads the token
};

// Cancels `cancel` at the operator's interrupt (SIGINT) while the returned handle lives.
std::shared_ptr<void> watch_sigint(boost::asio::any_io_executor executor,
                                   runtime::CancelToken cancel);

// Cancels `cancel` when `fd` reaches its end of file (or fails), while the returned handle lives.
// Only a pipe is watched (null otherwise): a terminal or /dev/null never means "stop".
std::shared_ptr<void> watch_end_of_input(boost::asio::any_io_executor executor,
                                         runtime::CancelToken cancel, int fd);

// The `--token` value that stands for standard input, so the token never sits on a command
// line, which every local user can read.
inline constexpr std::string_view kTokenFromStdin = "-";

// The code flow: code shown, then the wait until it is approved (and stored), expires or the
// operator interrupts.
AsyncCommandResult pair_command(PairInputs inputs, PairTools tools);

// Stores a token handed out beforehand (`--token`), without talking to the service.
CommandResult save_token_command(const PairInputs& inputs, std::string token,
                                 const PairTools& tools);

// The error of a `--token` that is no station token.
std::string invalid_token_message();

// Fills the `pair` and `save_token` handlers with the commands over `tools`.
void bind_pair_commands(CommandHandlers& handlers, PairTools tools);

}  // namespace ovra::presentation
