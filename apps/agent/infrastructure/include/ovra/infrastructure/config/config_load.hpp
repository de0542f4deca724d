#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra/domain/config.hpp"
#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/config/config_toml.hpp"
#include "ovra/infrastructure/platform/env.hpp"

namespace ovra::infrastructure {

// Where the configuration's station token came from.
enum class TokenSource : std::uint8_t { Env, File, Store, Missing };

// "env", "file", "store", "missing": the pipe's wire names.
std::string_view token_source_json_name(TokenSource source);
// "variável de ambiente", "config.toml", "cofre local", "ausente": shown to people.
std::string_view token_source_label(TokenSource source);

struct LoadedConfig {
  domain::Config config;
  std::optional<std::filesystem::path> source_path;  // absent when the defaults were used
  TokenSource token_source = TokenSource::Missing;
};

// The error of loading and checking the configuration; its text is config_error_message().
struct ConfigError {
  struct NotFound {
    std::string searched;  // the candidate paths joined with ", "
  };
  struct Read {
    std::filesystem::path path;
    domain::IoError source;
  };
  struct Parse {
    std::filesystem::path path;
    TomlError source;
  };
  struct MissingToken {};
  struct InvalidUrl {
    std::string api_url;
  };
  std::variant<NotFound, Read, Parse, MissingToken, InvalidUrl> value;
};

std::string config_error_message(const ConfigError& error);

// Settings a save may change; an absent field leaves the setting as it is.
struct ConfigPatch {
  std::optional<std::string> api_url;
  std::optional<std::string> station_name;
  std::optional<std::uint64_t> poll_interval_secs;
  std::optional<std::string> log_level;
  std::optional<std::vector<domain::NetworkPrinterConfig>> network_printers;
};

// What loading depends on; tests replace parts of it.
struct ConfigLoadContext {
  std::optional<std::filesystem::path> exe_dir;  // the running program's folder, if known
  bool running_as_root = false;
  std::filesystem::path vault_key_path;  // the token vault's machine key
  // Where OVRA_API_URL and OVRA_STATION_TOKEN are read (required): the platform's environment.
  EnvLookup env;
};

// config.toml beside the executable (when its folder is known), then in the default data folder.
std::vector<std::filesystem::path> config_candidates(const ConfigLoadContext& context);

// The configuration in force: the given file (or the first candidate that exists, or the
// defaults when the environment or the vault supplies a token), then the former-host rewrite,
// the environment overrides and the token vault. Never MissingToken or InvalidUrl.
[[nodiscard]] std::expected<LoadedConfig, ConfigError> config_load(
    const std::optional<std::filesystem::path>& path, const ConfigLoadContext& context);

// One file: Read for unreadable or non-UTF-8 content, Parse for TOML or schema errors.
[[nodiscard]] std::expected<domain::Config, ConfigError> read_config_file(
    const std::filesystem::path& path);

// MissingToken for a blank token, then InvalidUrl for an address that is not http:// or https://.
[[nodiscard]] std::expected<void, ConfigError> validate_config(const domain::Config& config);

// How a save waits for other saves and what it does under their lock; the defaults are the
// service's.
struct ConfigSaveOptions {
  // A save gives up when it has waited this long for other saves, in this process or another.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(10);
  // Runs under the lock before the file is read, even when the patch is refused; its error
  // ends the save.
  std::function<std::expected<void, std::string>()> prepare;
  // Runs once when another process holds the lock, before this save waits for it.
  std::function<void()> on_lock_busy;
};

// Applies the patch to the file (or to the defaults when there is no file) and writes it
// privately; returns the configuration written or an error text. Environment and vault never
// reach the file. Without `prepare`, nothing is made, the folder and lock included, when the
// patch is refused.
// Saves are serialized, in this process by a mutex and across processes by an flock on the
// file's sidecar `<name>.lock` in the same folder, held from the read to the rename; a save
// that cannot have both within `lock_wait` fails.
[[nodiscard]] std::expected<domain::Config, std::string> config_save(
    const std::filesystem::path& path, const ConfigPatch& patch,
    const ConfigSaveOptions& options = {});
// The same, with the patch made under that lock from the file's current content (the
// defaults when there is no file). `make_patch` also runs once before the lock, to check the
// patch before anything is made.
[[nodiscard]] std::expected<domain::Config, std::string> config_update(
    const std::filesystem::path& path,
    const std::function<ConfigPatch(const domain::Config& current)>& make_patch,
    const ConfigSaveOptions& options = {});
// The lock file of the configuration at `path`.
std::filesystem::path config_lock_path(const std::filesystem::path& path);
// Checks and applies each patched field in order; the first failure changes nothing further
// and is returned as text.
[[nodiscard]] std::expected<void, std::string> apply_config_patch(domain::Config& config,
                                                                  const ConfigPatch& patch);

// The lines of `text` without those that begin (after white space) with "station_token".
std::vector<std::string> drop_token_lines(std::string_view text);
// The trimmed token as it may be shown: "*" per byte below 9 bytes, else first 4, "…", last 4.
std::string mask_token(const domain::Config& config);
// poll_interval_secs as a duration, 0 read as 1 second.
std::chrono::seconds poll_interval(const domain::Config& config);

}  // namespace ovra::infrastructure
