#pragma once

// The files of the update machinery, all in the `updates` folder of the data folder: staged
// agent programs, the health mark, the blocked versions and the outcome of the last apply. Every
// writer replaces a whole file by a rename, so readers see the old or the new content.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/domain/release.hpp"

namespace ovra::infrastructure {

std::filesystem::path updates_dir(const std::filesystem::path& data_dir);

// updates/ovra-agent-{version}
std::filesystem::path staged_agent_path(const std::filesystem::path& data_dir,
                                        std::string_view version);

// health.json: written by an agent once it reached the service.
struct Health {
  std::string version;
  std::string at;
  friend bool operator==(const Health&, const Health&) = default;
};

// Absent when the mark is missing, unreadable or not a mark.
std::optional<Health> read_health(const std::filesystem::path& data_dir);
// The running version's mark.
[[nodiscard]] std::expected<void, domain::IoError> write_health(
    const std::filesystem::path& data_dir, const Health& health);

// rollback.json: agent versions and "app-{version}" entries; empty when missing or malformed.
std::vector<std::string> read_blocked_versions(const std::filesystem::path& data_dir);
// Appends `entry` unless listed, and rewrites the file in every case.
[[nodiscard]] std::expected<void, domain::IoError> block_version(
    const std::filesystem::path& data_dir, std::string_view entry);

// Deletes staged agent programs that are not newer than `running`. Failures are ignored.
void prune_staged(const std::filesystem::path& data_dir, std::string_view running);

// A release this agent may stage: exactly its platform, a canonical version newer than
// `running`, not blocked.
bool accepts_release(const std::filesystem::path& data_dir, const domain::Release& release,
                     std::string_view running, std::string_view platform);

// Creates the `updates` folder and replaces `name` in it through the private atomic write; the
// file gets `mode` (0700 for a program) before it takes the name.
[[nodiscard]] std::expected<void, domain::IoError> write_update_file(
    const std::filesystem::path& data_dir, std::string_view name, std::string_view bytes,
    unsigned mode = 0600);

// How an apply ended; a reason only when it was rolled back.
struct ApplyOutcome {
  std::optional<std::string> rolled_back;
  bool applied() const { return !rolled_back; }
  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// last-update.json, compact, keys at, from, reason, result, to.
struct LastUpdate {
  std::string at;
  std::string from;
  std::optional<std::string> reason;  // why it rolled back; null when applied
  std::string result;                 // "applied" or "rolled_back"
  std::string to;
  friend bool operator==(const LastUpdate&, const LastUpdate&) = default;
};
std::string last_update_json(std::string_view at, std::string_view from, std::string_view to,
                             const ApplyOutcome& outcome);
// Replaces last-update.json, stamped `at`; a failure is dropped (the record is for people only).
void write_last_update(const std::filesystem::path& data_dir, std::string_view at,
                       std::string_view from, std::string_view to, const ApplyOutcome& outcome);

}  // namespace ovra::infrastructure

namespace ovra::domain::json {
template <>
struct RecordOf<infrastructure::LastUpdate> {
  static const RecordDesc& desc();
};
template <>
struct RecordOf<infrastructure::Health> {
  static const RecordDesc& desc();
};
}  // namespace ovra::domain::json
