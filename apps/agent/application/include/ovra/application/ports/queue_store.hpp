#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/job.hpp"

namespace ovra::application {

using Inserted = std::expected<std::optional<domain::QueuedJob>, domain::IoError>;

// A new job for `insert_all`, with the time it was received.
struct NewEntry {
  domain::Job job;
  std::string received_at;
};

// What `insert_all` did: one result per job, in order, as `insert` gives it, and the error of the
// folder's flush when it failed: the new entries, and those found held, are then in place but
// may not survive a power loss.
struct InsertedAll {
  std::vector<Inserted> results;
  std::optional<domain::IoError> flush_error;
};

// The job queue on disk: one entry per job received and not yet reported. Every call blocks on
// the file system; implementations take no lock. Calls do not overlap, except `insert`, which
// may run beside any other call, and the worker's `get` and `save` of one job, which may run
// beside calls that do not write that job's entry (QueueDisk).
class QueueStore {
 public:
  virtual ~QueueStore() = default;

  // Stores a new pending entry (attempts 0, no outcome). None when an entry for the job exists.
  [[nodiscard]] virtual Inserted insert(const domain::Job& job, std::string received_at) = 0;

  // `insert` for each job in order, made durable together: every entry's file is flushed before
  // any takes its name, and the folder is flushed once after the last, also when entries were
  // only found held. By default, one `insert` after another.
  [[nodiscard]] virtual InsertedAll insert_all(std::span<const NewEntry> entries);

  // Replaces the job's entry as a whole.
  [[nodiscard]] virtual std::expected<void, domain::IoError> save(
      const domain::QueuedJob& entry) = 0;

  // Deletes the job's entry; a missing entry counts as success.
  [[nodiscard]] virtual std::expected<void, domain::IoError> remove(std::string_view job_id) = 0;

  // True when something is stored under the job's entry name.
  virtual bool contains(std::string_view job_id) = 0;

  // The job's entry, or none when it is missing or belongs to another id.
  [[nodiscard]] virtual std::expected<std::optional<domain::QueuedJob>, domain::IoError> get(
      std::string_view job_id) = 0;

  // Every readable entry, ordered by received_at then job id (unreadable ones are skipped).
  [[nodiscard]] virtual std::expected<std::vector<domain::QueuedJob>, domain::IoError> list() = 0;
};

}  // namespace ovra::application
