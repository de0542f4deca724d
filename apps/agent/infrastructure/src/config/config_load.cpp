/*
 * Finds, reads and checks the agent's config.toml, applies environment overrides, works out where
 * the station token comes from, and saves patches back to the file. config_load takes an explicit
 * path, or else the first existing candidate: the file beside the executable, then the default
 * data folder. When running as root, the file beside the executable must pass an ownership check
 * first. After that, OVRA_API_URL and OVRA_STATION_TOKEN override the file, and the token vault is
 * read only when neither the environment nor the file gives a token. config_update checks a patch
 * before locking anything, then holds an in-process turn and a cross-process file lock, re-reads
 * and re-patches the current file, and writes the result.
 */
#include "ovra/infrastructure/config/config_load.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/infrastructure/secret/token_vault.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"
#include "platform/warn.hpp"
#include "text/unicode.hpp"

namespace ovra::infrastructure {

using domain::Config;
using domain::IoError;
using domain::IoErrorKind;

namespace {

// Log target used by each warning written from this file.
constexpr std::string_view kTarget = "ovra_infrastructure::config";

// Lets std::visit in config_error_message take one lambda per ConfigError alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Blank means empty after Unicode trimming, so a value made only of spaces counts as absent.
bool is_blank(std::string_view s) { return text::trim_unicode(s).empty(); }

bool has_web_scheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// An environment variable that is set to valid UTF-8 that is not blank.
std::optional<std::string> usable_env(const EnvLookup& env, std::string_view name) {
  // A variable that holds invalid UTF-8 or only whitespace is treated exactly like one that is
  // unset.
  auto value = env(name);
  if (!value || !text::is_valid_utf8(*value) || is_blank(*value)) return std::nullopt;
  return value;
}

bool is_existing_file(const std::filesystem::path& path) {
  // Errors such as a denied permission land in ec and read as false, so an unreadable candidate is
  // treated as not there.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Builds the NotFound message text, for example paths a and b become "a, b".
std::string join_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += ", ";
    out += path.string();
  }
  return out;
}

// As root, the file beside the executable is read only when root alone can change it: it could
// name the program run for every PDF, send the station token to another address or move the
// data folder. It is judged and read through one descriptor, so it cannot be swapped between.
std::optional<std::expected<std::string, IoError>> trusted_beside_program(
    const std::filesystem::path& candidate) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the start for good. A link or
  // anything but a regular file is skipped like a file others can change.
  detail::UniqueFd fd(
      ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  // ELOOP comes from O_NOFOLLOW on a symlink, which is skipped as untrusted. Any other open error
  // is handed back, and config_load turns it into a Read error.
  if (!fd) {
    if (errno == ELOOP) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  // A failed fstat, a file not owned by uid 0, or a file writable by group or others is skipped,
  // not reported.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  // The read uses the same descriptor that was checked, so the bytes come from the file that
  // passed.
  return detail::read_whole_fd(fd.get());
}

[[nodiscard]] std::expected<Config, ConfigError> config_from_file(
    const std::filesystem::path& path, std::expected<std::string, IoError> content);

}  // namespace

// Missing, and any value not listed, falls through to "missing".
std::string_view token_source_json_name(TokenSource source) {
  switch (source) {
    case TokenSource::Env:
      return "env";
    case TokenSource::File:
      return "file";
    case TokenSource::Store:
      return "store";
    case TokenSource::Missing:
      break;
  }
  return "missing";
}

// Portuguese labels for display. The fallback matches the JSON name's.
std::string_view token_source_label(TokenSource source) {
  switch (source) {
    case TokenSource::Env:
      return "variável de ambiente";
    case TokenSource::File:
      return "config.toml";
    case TokenSource::Store:
      return "cofre local";
    case TokenSource::Missing:
      break;
  }
  return "ausente";
}

// Produces one message per ConfigError alternative. The MissingToken text lists the three ways to
// supply a token.
std::string config_error_message(const ConfigError& error) {
  return std::visit(
      Overloaded{
          [](const ConfigError::NotFound& e) {
            return fmt::format("config.toml não encontrado; procurado em: {}", e.searched);
          },
          [](const ConfigError::Read& e) {
            return fmt::format("falha ao ler {}: {}", e.path.string(), e.source.to_string());
          },
          [](const ConfigError::Parse& e) {
            return fmt::format("config inválida em {}: {}", e.path.string(), e.source.message);
          },
          [](const ConfigError::MissingToken&) {
            return std::string(
                "station_token ausente (rode `ovra-agent pair`, ou use config.toml ou "
                "OVRA_STATION_TOKEN)");
          },
          [](const ConfigError::InvalidUrl& e) {
            return fmt::format("api_url inválida: {}", e.api_url);
          },
      },
      error.value);
}

// Order matters because config_load takes the first usable file, so the file beside the executable
// wins. Without exe_dir, only the data folder is searched.
std::vector<std::filesystem::path> config_candidates(const ConfigLoadContext& context) {
  std::vector<std::filesystem::path> candidates;
  if (context.exe_dir) candidates.push_back(*context.exe_dir / "config.toml");
  candidates.push_back(default_data_dir() / "config.toml");
  return candidates;
}

// Reads the whole file, then applies the same UTF-8, TOML and address steps as the root-only path.
std::expected<Config, ConfigError> read_config_file(const std::filesystem::path& path) {
  return config_from_file(path, detail::read_whole_file(path));
}

namespace {

[[nodiscard]] std::expected<Config, ConfigError> config_from_file(
    const std::filesystem::path& path, std::expected<std::string, IoError> content) {
  // I/O and UTF-8 failures both become Read errors carrying the path. TOML failures become Parse
  // errors.
  if (!content) return std::unexpected(ConfigError{ConfigError::Read{path, content.error()}});
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(ConfigError{ConfigError::Read{
        path, IoError::make(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")}});
  }
  auto config = config_from_toml(*content);
  if (!config) return std::unexpected(ConfigError{ConfigError::Parse{path, config.error()}});
  // The service moved; a file written for the earlier address keeps working.
  const std::string_view former = former_api_base_url();
  // Only the matching prefix is replaced, so any path after the former base survives. Because
  // config_update reads through here, its next save writes the new base to disk.
  if (config->api_url.starts_with(former)) {
    config->api_url.replace(0, former.size(), default_api_base_url());
  }
  return std::move(*config);
}

}  // namespace

std::expected<LoadedConfig, ConfigError> config_load(
    const std::optional<std::filesystem::path>& path, const ConfigLoadContext& context) {
  LoadedConfig loaded;
  // With an explicit path, any read or parse error is returned; the candidates are not tried.
  if (path) {
    auto config = read_config_file(*path);
    if (!config) return std::unexpected(config.error());
    loaded.config = std::move(*config);
    loaded.source_path = *path;
  } else {
    for (const auto& candidate : config_candidates(context)) {
      // A missing candidate is skipped. One that exists but cannot be read or parsed ends the
      // search with its error.
      if (!is_existing_file(candidate)) continue;
      std::expected<Config, ConfigError> config;
      // The ownership check applies only to the candidate beside the executable; the data-folder
      // file is read normally.
      if (context.running_as_root && context.exe_dir &&
          candidate == *context.exe_dir / "config.toml") {
        auto content = trusted_beside_program(candidate);
        if (!content) {
          detail::log_warn(kTarget,
                           "config.toml ao lado do executável ignorado: outros usuários podem "
                           "alterá-lo",
                           {{"path", candidate.string()}});
          continue;
        }
        config = config_from_file(candidate, std::move(*content));
      } else {
        config = read_config_file(candidate);
      }
      if (!config) return std::unexpected(config.error());
      loaded.config = std::move(*config);
      loaded.source_path = candidate;
      break;
    }
    // With no file found, loading goes on from defaults only when both variables are set, or when
    // a station token file exists. has_value is used here, so even a blank variable counts.
    // Otherwise NotFound lists the searched paths.
    if (!loaded.source_path) {
      const bool env_pair =
          context.env("OVRA_API_URL").has_value() && context.env("OVRA_STATION_TOKEN").has_value();
      if (!env_pair && !is_existing_file(default_data_dir() / kStationTokenFile)) {
        return std::unexpected(
            ConfigError{ConfigError::NotFound{join_paths(config_candidates(context))}});
      }
      loaded.config = config_default();
    }
  }

  // Measured before the environment overrides are applied.
  const bool file_token = !is_blank(loaded.config.station_token);
  const std::optional<std::string> env_token = usable_env(context.env, "OVRA_STATION_TOKEN");
  // The URL override applies whatever the token source is. Its scheme is checked only by
  // validate_config.
  if (auto api_url = usable_env(context.env, "OVRA_API_URL")) {
    loaded.config.api_url = std::move(*api_url);
  }
  // Precedence is environment token, then file token, then vault.
  if (env_token) {
    loaded.config.station_token = *env_token;
    loaded.token_source = TokenSource::Env;
  } else if (file_token) {
    loaded.token_source = TokenSource::File;
  } else {
    const TokenVault vault(context.vault_key_path);
    // The vault looks in the data folder derived from the loaded config, so a data_dir set in the
    // file decides where it reads.
    auto stored = vault.load_station_token(data_dir(loaded.config));
    // A vault read failure is logged and treated like an empty vault, so loading still succeeds
    // with Missing.
    if (!stored) {
      detail::log_warn(kTarget, "falha ao ler o token do cofre local",
                       {{"error", stored.error().to_string()}});
      loaded.token_source = TokenSource::Missing;
    } else if (*stored) {
      loaded.config.station_token = std::move(**stored);
      loaded.token_source = TokenSource::Store;
    } else {
      loaded.token_source = TokenSource::Missing;
    }
  }
  return loaded;
}

// config_load does not fail when the token is missing; callers that need a token must call this.
// The token is checked first, so a config lacking both a token and a web URL reports MissingToken.
std::expected<void, ConfigError> validate_config(const Config& config) {
  if (is_blank(config.station_token))
    return std::unexpected(ConfigError{ConfigError::MissingToken{}});
  if (!has_web_scheme(config.api_url)) {
    return std::unexpected(ConfigError{ConfigError::InvalidUrl{config.api_url}});
  }
  return {};
}

namespace {

// With AF_INET, inet_pton accepts only the four-part dotted decimal form.
bool is_ipv4(std::string_view host) {
  // inet_pton would stop at a NUL and judge only the text before it.
  if (host.find('\0') != std::string_view::npos) return false;
  in_addr addr{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1;
}

// Checks only the character set, a length of at most 253, and a leading hyphen. Empty labels such
// as "a..b" and trailing hyphens pass.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// All or nothing: edits go to a copy, and config is replaced only after every present field
// passes. The first failure's message is returned.
std::expected<void, std::string> apply_config_patch(Config& config, const ConfigPatch& patch) {
  Config changed = config;
  if (patch.api_url) {
    if (!has_web_scheme(*patch.api_url)) {
      return std::unexpected(fmt::format("api_url inválida: {}", *patch.api_url));
    }
    changed.api_url = *patch.api_url;
  }
  if (patch.station_name) {
    // The name is stored trimmed. Length is counted in code points, so 120 accented letters pass
    // even though they take more bytes.
    const std::string_view name = text::trim_unicode(*patch.station_name);
    const std::size_t length = text::count_code_points(name);
    if (length < 1 || length > 120) {
      return std::unexpected(std::string("station_name precisa ter entre 1 e 120 caracteres"));
    }
    changed.station_name = std::string(name);
  }
  if (patch.poll_interval_secs) {
    // For example, 0 and 3601 are refused here, although reading TOML accepts any non-negative
    // value.
    if (*patch.poll_interval_secs < 1 || *patch.poll_interval_secs > 3600) {
      return std::unexpected(std::string("poll_interval_secs precisa estar entre 1 e 3600"));
    }
    changed.poll_interval_secs = *patch.poll_interval_secs;
  }
  if (patch.log_level) {
    const std::string& level = *patch.log_level;
    if (level != "error" && level != "warn" && level != "info" && level != "debug" &&
        level != "trace") {
      return std::unexpected(fmt::format("log_level inválido: {}", level));
    }
    changed.log_level = level;
  }
  if (patch.network_printers) {
    // Every entry must be complete before any address is judged.
    for (const auto& entry : *patch.network_printers) {
      if (is_blank(entry.name) || is_blank(entry.host)) {
        return std::unexpected(
            fmt::format("impressora de rede incompleta: {}", text::quoted_name(entry.name)));
      }
    }
    for (const auto& entry : *patch.network_printers) {
      const std::string_view host = text::trim_unicode(entry.host);
      // Port 0 is refused along with an unusable host.
      if (!(is_ipv4(host) || is_host_name(host)) || entry.port == 0) {
        return std::unexpected(fmt::format("endereço inválido na impressora {}: {}",
                                           text::quoted_name(entry.name), entry.host));
      }
    }
    // The whole list is replaced, not merged.
    changed.printers.network = *patch.network_printers;
  }
  config = std::move(changed);
  return {};
}

// Appends to the file name: "config.toml" gives "config.toml.lock".
std::filesystem::path config_lock_path(const std::filesystem::path& path) {
  auto lock = path;
  lock += ".lock";
  return lock;
}

namespace {

// The file (the defaults when there is none) with the patch applied.
std::expected<Config, std::string> patched_config(
    const std::filesystem::path& path,
    const std::function<ConfigPatch(const Config& current)>& make_patch) {
  // A missing file starts from defaults, while an unreadable or invalid one aborts. The patch is
  // built from the current content.
  Config config = config_default();
  if (is_existing_file(path)) {
    auto read = read_config_file(path);
    if (!read) return std::unexpected(config_error_message(read.error()));
    config = std::move(*read);
  }
  if (auto applied = apply_config_patch(config, make_patch(config)); !applied) {
    return std::unexpected(applied.error());
  }
  return config;
}

std::string lock_wait_error(const std::filesystem::path& path) {
  return fmt::format("falha ao gravar {}: outra gravação da configuração não terminou a tempo",
                     path.string());
}

}  // namespace

std::expected<Config, std::string> config_save(const std::filesystem::path& path,
                                               const ConfigPatch& patch,
                                               const ConfigSaveOptions& options) {
  // A fixed patch, whatever the file currently holds.
  return config_update(
      path, [&](const Config&) { return patch; }, options);
}

namespace {

// One save at a time in this process, waited for up to a deadline. A mutex and a condition
// rather than std::timed_mutex: its timed lock is invisible to the thread checker.
class SaveTurn {
 public:
  // Move-only token for a taken turn. Destroying it releases the turn. A moved-from Held has a
  // null turn_ and does nothing.
  class Held {
   public:
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (turn_) turn_->release();
    }

   private:
    friend class SaveTurn;
    explicit Held(SaveTurn* turn) : turn_(turn) {}
    SaveTurn* turn_;
  };

  std::optional<Held> take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // The predicate absorbs spurious wakeups. It yields nullopt only if the turn is still taken at
    // the deadline.
    if (!free_.wait_until(lock, deadline, [&] { return !taken_; })) return std::nullopt;
    taken_ = true;
    return std::optional<Held>(Held(this));
  }

 private:
  void release() {
    {
      std::lock_guard lock(mu_);
      taken_ = false;
    }
    // Wakes one waiter, and the rest keep waiting until their own turn or deadline.
    free_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;
};

}  // namespace

std::expected<Config, std::string> config_update(
    const std::filesystem::path& path,
    const std::function<ConfigPatch(const Config& current)>& make_patch,
    const ConfigSaveOptions& options) {
  // A refused patch makes nothing, neither the folder nor the lock file, unless there is work
  // to do under the lock regardless.
  if (auto checked = patched_config(path, make_patch); !checked && !options.prepare) return checked;

  // One deadline bounds both the in-process wait and the flock, so lock_wait caps the total wait
  // rather than each wait.
  const auto deadline = std::chrono::steady_clock::now() + options.lock_wait;
  // Saves run on the blocking pool shared with printing: one at a time here, so at most one
  // pool thread waits on the flock, and none waits without limit.
  // Never destroyed: a save still waiting when the process exits must not meet a dead one.
  static SaveTurn& saving = *new SaveTurn;
  // The turn stays held until return, after the write.
  auto turn = saving.take_until(deadline);
  if (!turn) return std::unexpected(lock_wait_error(path));

  // The folder is made before locking because the lock file lives beside config.toml.
  if (const auto folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
  }
  // The service's config.set and a `pair` run elsewhere both read, patch and write the file:
  // without one lock across processes the later write drops the earlier change.
  const auto busy = [&] {
    detail::log_warn(kTarget, "config.toml em uso por outra gravação; aguardando",
                     {{"path", path.string()}});
    if (options.on_lock_busy) options.on_lock_busy();
  };
  auto lock = detail::lock_exclusive_until(config_lock_path(path), deadline, busy);
  if (!lock) {
    // A timed-out flock gives the same message as a timed-out turn.
    if (lock.error().kind == IoErrorKind::TimedOut) return std::unexpected(lock_wait_error(path));
    return std::unexpected(lock.error().to_string());
  }
  // prepare runs while both locks are held and before the re-read. If it fails, nothing is
  // written.
  if (options.prepare) {
    if (auto prepared = options.prepare(); !prepared) return std::unexpected(prepared.error());
  }
  // The file is re-read under the lock so the patch applies to its latest content. make_patch
  // therefore runs twice and must give a usable patch each time.
  auto config = patched_config(path, make_patch);
  if (!config) return config;
  auto text = config_to_toml(*config);
  if (!text) return std::unexpected(text.error().message);
  if (auto written = write_private_atomic(path, *text); !written) {
    return std::unexpected(written.error().to_string());
  }
  return config;
}

// Splits on LF and strips one CR only when a newline follows. It drops any line whose trimmed
// start is "station_token", including longer keys that share that prefix. For example,
// "a\r\nstation_token = 1\nb" gives {"a","b"}. A trailing newline adds no empty line.
std::vector<std::string> drop_token_lines(std::string_view text) {
  std::vector<std::string> kept;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim_unicode(line).starts_with("station_token")) kept.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return kept;
}

// Tokens under 9 bytes become one star per byte. Longer ones keep 4 bytes at each end:
// "abcdefghij" gives "abcd…ghij".
std::string mask_token(const Config& config) {
  const std::string_view token = text::trim_unicode(config.station_token);
  if (token.size() < 9) return std::string(token.size(), '*');
  // Cut inside the 4-byte limits at character boundaries, so the text stays valid UTF-8.
  const auto is_continuation = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  };
  std::size_t head = 4;
  while (head > 0 && is_continuation(token[head])) --head;
  std::size_t tail = token.size() - 4;
  while (tail < token.size() && is_continuation(token[tail])) ++tail;
  return fmt::format("{}…{}", token.substr(0, head), token.substr(tail));
}

// A value of 0 becomes 1 second. Values above the seconds rep's maximum are clamped so the cast
// cannot wrap.
std::chrono::seconds poll_interval(const Config& config) {
  using Rep = std::chrono::seconds::rep;
  const std::uint64_t secs = config.poll_interval_secs == 0 ? 1 : config.poll_interval_secs;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  return std::chrono::seconds(static_cast<Rep>(secs > kMax ? kMax : secs));
}

}  // namespace ovra::infrastructure
