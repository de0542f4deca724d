/*
 * Keeps the update state files under "<data_dir>/updates": staged binaries named
 * "ovra-agent-<version>", the health mark, the list of blocked versions with its lock file, and
 * the record of the last update. The JSON record descriptions tie each key to a struct member for
 * reading and writing. Writes go through write_update_file, which creates the folder and writes
 * atomically. Reads turn a missing or unparsable file into an empty result instead of an error.
 */
#include "ovra/infrastructure/update/update_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ovra/build_info.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "platform/file_io.hpp"
#include "platform/private_file_detail.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::domain::json {
const RecordDesc& RecordOf<infrastructure::LastUpdate>::desc() {
  using R = infrastructure::LastUpdate;
  // Built once on first use; "reason" may be absent, and missing any other key fails the read.
  static const RecordDesc desc{"struct LastUpdate",
                               {
                                   required("at", &R::at),
                                   required("from", &R::from),
                                   optional("reason", &R::reason),
                                   required("result", &R::result),
                                   required("to", &R::to),
                               }};
  return desc;
}

const RecordDesc& RecordOf<infrastructure::Health>::desc() {
  using infrastructure::Health;
  static const RecordDesc desc{
      "struct Health", {required("version", &Health::version), required("at", &Health::at)}};
  return desc;
}
}  // namespace ovra::domain::json

namespace ovra::infrastructure {

using domain::IoError;

namespace {

constexpr std::string_view kStagedPrefix = "ovra-agent-";
constexpr const char* kHealthFile = "health.json";
constexpr const char* kBlockedFile = "rollback.json";
constexpr const char* kBlockedLockFile = ".rollback.lock";
constexpr const char* kLastUpdateFile = "last-update.json";

}  // namespace

std::filesystem::path updates_dir(const std::filesystem::path& data_dir) {
  return data_dir / "updates";
}

// For data directory "data" and version "1.2.3" this gives "data/updates/ovra-agent-1.2.3".
std::filesystem::path staged_agent_path(const std::filesystem::path& data_dir,
                                        std::string_view version) {
  return updates_dir(data_dir) / (std::string(kStagedPrefix) + std::string(version));
}

std::expected<void, IoError> write_update_file(const std::filesystem::path& data_dir,
                                               std::string_view name, std::string_view bytes,
                                               unsigned mode) {
  const auto folder = updates_dir(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that cannot be created fails the write with that error.
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  const auto target = folder / std::string(name);
  // Mode 0600 goes through the private-file writer; any other mode is applied by the generic
  // atomic writer.
  if (mode == 0600) return write_private_atomic(target, bytes);
  return detail::write_atomic_with_mode(target, bytes, mode);
}

// A missing file and a malformed one both give nullopt; callers cannot tell them apart.
std::optional<Health> read_health(const std::filesystem::path& data_dir) {
  auto text = detail::read_whole_file(updates_dir(data_dir) / kHealthFile);
  if (!text) return std::nullopt;
  auto health = domain::json::read_text<Health>(*text);
  if (!health) return std::nullopt;
  return std::move(*health);
}

std::expected<void, IoError> write_health(const std::filesystem::path& data_dir,
                                          const Health& health) {
  return write_update_file(data_dir, kHealthFile, domain::json::to_text(health));
}

// A missing or unparsable list reads as empty, meaning no version is blocked.
std::vector<std::string> read_blocked_versions(const std::filesystem::path& data_dir) {
  auto text = detail::read_whole_file(updates_dir(data_dir) / kBlockedFile);
  if (!text) return {};
  auto list = domain::json::read_text<std::vector<std::string>>(*text);
  if (!list) return {};
  return std::move(*list);
}

std::expected<void, IoError> block_version(const std::filesystem::path& data_dir,
                                           std::string_view entry) {
  // The helper's rollback and the service's start-up may both extend the list at the same
  // moment: one at a time, so neither entry is lost.
  const auto folder = updates_dir(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // The lock is held until the function returns, so it covers both the read and the rewrite below.
  auto lock = detail::lock_exclusive(folder / kBlockedLockFile);
  if (!lock) return std::unexpected(lock.error());
  auto list = read_blocked_versions(data_dir);
  // An entry already listed is not added again, though the file is still rewritten.
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.emplace_back(entry);
  return write_update_file(data_dir, kBlockedFile, domain::json::to_text(list));
}

// Removes staged binaries that are not newer than the running version and keeps newer ones for a
// later update. Names without the prefix or with an unparsable version are left alone, and every
// failure is ignored. With 1.4.0 running, "ovra-agent-1.3.0" is removed and "ovra-agent-1.5.0.exe"
// is kept.
void prune_staged(const std::filesystem::path& data_dir, std::string_view running) {
  const auto folder = updates_dir(data_dir);
  auto dir = detail::open_dir(folder);
  if (!dir) return;
  auto names = detail::read_names(*dir);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view rest = name;
    if (!rest.starts_with(kStagedPrefix)) continue;
    rest.remove_prefix(kStagedPrefix.size());
    // Names from builds that gave the program an extension read the same.
    while (rest.ends_with(".exe")) rest.remove_suffix(4);
    if (!domain::parse_version(rest)) continue;
    if (domain::is_newer_version(rest, running)) continue;
    std::error_code ec;
    // symlink_status does not follow links, so only plain files are removed: never a symlink's
    // target or a directory.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / name, ec))) {
      std::filesystem::remove(folder / name, ec);
    }
  }
}

// All four checks must pass: same platform, canonical version, newer than the running one, and not
// blocked. The blocked list is read from disk on every call.
bool accepts_release(const std::filesystem::path& data_dir, const domain::Release& release,
                     std::string_view running, std::string_view platform) {
  if (release.platform != platform) return false;
  if (!domain::is_canonical_version(release.version)) return false;
  if (!domain::is_newer_version(release.version, running)) return false;
  const auto blocked = read_blocked_versions(data_dir);
  return std::find(blocked.begin(), blocked.end(), release.version) == blocked.end();
}

std::string last_update_json(std::string_view at, std::string_view from, std::string_view to,
                             const ApplyOutcome& outcome) {
  // The aggregate takes at, from, rolled_back, result and to in that order; result is "applied" or
  // "rolled_back" depending on outcome.applied().
  return domain::json::to_text(LastUpdate{std::string(at), std::string(from), outcome.rolled_back,
                                          outcome.applied() ? "applied" : "rolled_back",
                                          std::string(to)});
}

void write_last_update(const std::filesystem::path& data_dir, std::string_view at,
                       std::string_view from, std::string_view to, const ApplyOutcome& outcome) {
  (void)write_update_file(data_dir, kLastUpdateFile, last_update_json(at, from, to, outcome));
}

}  // namespace ovra::infrastructure
