/*
 * An in-memory QueueStore keyed by job id in an ordered map, with every store operation and test
 * accessor taking the same mutex. Each store operation checks its own fail_* switch first and,
 * when it is set, returns an injected PermissionDenied error without touching the map. save and
 * remove call their hooks before taking the lock, and list calls on_listed after releasing it, so
 * a hook may block or call back into the store without deadlocking. insert_all leaves the
 * per-entry work to the base class and then counts one flush.
 */
#include "fake_queue_store.hpp"

#include <algorithm>
#include <cerrno>

namespace ovra::application::testing {

namespace {
domain::IoError injected() {
  return domain::IoError::make(domain::IoErrorKind::PermissionDenied, "falha simulada");
}
}  // namespace

std::expected<std::optional<domain::QueuedJob>, domain::IoError> FakeQueueStore::insert(
    const domain::Job& job, std::string received_at) {
  std::lock_guard lock(mutex_);
  // A duplicate id yields an empty optional and leaves the stored entry as it is. This check runs
  // before fail_insert, so a duplicate succeeds even while inserts are set to fail.
  if (entries_.contains(job.id)) return std::optional<domain::QueuedJob>{};
  if (fail_insert) return std::unexpected(injected());
  // A new entry starts with zero attempts and no outcome.
  domain::QueuedJob entry{job, 0, std::move(received_at), std::nullopt};
  entries_.emplace(job.id, entry);
  return std::optional<domain::QueuedJob>{std::move(entry)};
}

InsertedAll FakeQueueStore::insert_all(std::span<const NewEntry> entries) {
  InsertedAll inserted = QueueStore::insert_all(entries);
  std::lock_guard lock(mutex_);
  // The flush is counted even when it is made to fail.
  ++flushes_;
  if (fail_flush) inserted.flush_error = domain::IoError::from_errno(EIO);
  return inserted;
}

std::expected<void, domain::IoError> FakeQueueStore::save(const domain::QueuedJob& entry) {
  // The hook runs outside the lock, so a test can hold it to mimic a slow disk without blocking
  // other callers. It also runs when fail_save is set.
  if (on_save) on_save(entry);
  std::lock_guard lock(mutex_);
  if (fail_save) return std::unexpected(injected());
  // Saving an id that is not stored adds it.
  entries_.insert_or_assign(entry.job.id, entry);
  // Only successful saves are counted.
  ++saves_;
  return {};
}

std::expected<void, domain::IoError> FakeQueueStore::remove(std::string_view job_id) {
  if (on_remove) on_remove(job_id);
  std::lock_guard lock(mutex_);
  if (fail_remove) return std::unexpected(injected());
  // Removing an absent id still succeeds.
  if (auto it = entries_.find(job_id); it != entries_.end()) entries_.erase(it);
  return {};
}

bool FakeQueueStore::contains(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  return entries_.find(job_id) != entries_.end();
}

std::expected<std::optional<domain::QueuedJob>, domain::IoError> FakeQueueStore::get(
    std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (fail_get) return std::unexpected(injected());
  auto it = entries_.find(job_id);
  if (it == entries_.end()) return std::optional<domain::QueuedJob>{};
  return std::optional<domain::QueuedJob>{it->second};
}

std::expected<std::vector<domain::QueuedJob>, domain::IoError> FakeQueueStore::list() {
  std::vector<domain::QueuedJob> out;
  {
    std::lock_guard lock(mutex_);
    if (fail_list) return std::unexpected(injected());
    out.reserve(entries_.size());
    // The entries are copied under the lock and sorted after it is released.
    for (const auto& [id, entry] : entries_) out.push_back(entry);
  }
  // Sorts by received_at compared as text, then by id: "…00Z" comes before "…01Z", and equal times
  // order "a" before "b".
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.received_at != b.received_at) return a.received_at < b.received_at;
    return a.job.id < b.job.id;
  });
  // Runs only after a successful listing, and after the copy, so the hook sees the store as it is
  // after the read.
  if (on_listed) on_listed();
  return out;
}

// Test setup: put ignores every fail switch and the save counter, and replaces any entry with the
// same id.
void FakeQueueStore::put(domain::QueuedJob entry) {
  std::lock_guard lock(mutex_);
  // The key is copied first so it does not refer into the entry that is moved into the map.
  auto id = entry.job.id;
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

std::optional<domain::QueuedJob> FakeQueueStore::entry(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(job_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeQueueStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t FakeQueueStore::save_count() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

std::size_t FakeQueueStore::flush_count() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

}  // namespace ovra::application::testing
