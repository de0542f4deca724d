/*
 * Default batch insert: inserts each entry through insert in input order and keeps one result per
 * entry.
 */
#include "ovra/application/ports/queue_store.hpp"

namespace ovra::application {

InsertedAll QueueStore::insert_all(std::span<const NewEntry> entries) {
  InsertedAll inserted;
  inserted.results.reserve(entries.size());
  for (const NewEntry& entry : entries) {
    inserted.results.push_back(insert(entry.job, entry.received_at));
  }
  return inserted;
}

}  // namespace ovra::application
