/*
 * FakeHistoryStore keeps appended entries in memory, oldest first, under one mutex, and answers
 * queries by scanning them. list and find walk newest first, so find returns the job's latest
 * line. printed is true when any of the job's lines is Done. Switches make appends, find/printed
 * or syncs fail, and the hooks run before the lock is taken.
 */
#include "fake_history_store.hpp"

namespace ovra::application::testing {

namespace {
domain::IoError read_failure() {
  return domain::IoError::make(domain::IoErrorKind::Other, "leitura simulada falhou");
}
}  // namespace

std::expected<void, domain::IoError> FakeHistoryStore::append(const domain::HistoryEntry& entry) {
  if (on_append) on_append(entry);
  std::lock_guard lock(mutex_);
  // A refused entry is not stored.
  if (fail_append) {
    return std::unexpected(
        domain::IoError::make(domain::IoErrorKind::StorageFull, "disco cheio simulado"));
  }
  entries_.push_back(entry);
  return {};
}

std::expected<std::vector<domain::HistoryEntry>, domain::IoError> FakeHistoryStore::list(
    std::size_t limit, std::optional<domain::HistoryOutcome> outcome) {
  std::lock_guard lock(mutex_);
  std::vector<domain::HistoryEntry> out;
  // This stops once `limit` matching entries are collected, newest first. A limit of 0 gives an
  // empty list. fail_read does not affect list.
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it) {
    if (!outcome || it->outcome == *outcome) out.push_back(*it);
  }
  return out;
}

std::expected<std::optional<domain::HistoryEntry>, domain::IoError> FakeHistoryStore::find(
    std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (fail_read) return std::unexpected(read_failure());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->job_id == job_id) return std::optional<domain::HistoryEntry>{*it};
  }
  return std::optional<domain::HistoryEntry>{};
}

std::expected<bool, domain::IoError> FakeHistoryStore::printed(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (fail_read) return std::unexpected(read_failure());
  for (const auto& entry : entries_) {
    // Any Done line counts, even if a later line for the same job failed.
    if (entry.job_id == job_id && entry.outcome == domain::HistoryOutcome::Done) return true;
  }
  return false;
}

std::expected<void, domain::IoError> FakeHistoryStore::sync_printed() {
  if (on_sync) on_sync();
  std::lock_guard lock(mutex_);
  // The count rises before the failure check, so failed syncs are counted as well.
  ++syncs_;
  if (fail_sync) {
    return std::unexpected(
        domain::IoError::make(domain::IoErrorKind::Other, "falha de E/S simulada"));
  }
  return {};
}

std::size_t FakeHistoryStore::sync_count() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

std::vector<domain::HistoryEntry> FakeHistoryStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace ovra::application::testing
