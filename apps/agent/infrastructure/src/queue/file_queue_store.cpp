#include "ovra/infrastructure/queue/file_queue_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ovra/domain/job_json.hpp"
#include "ovra/domain/utf8.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/runtime/log.hpp"
#include "platform/file_io.hpp"
#include "platform/private_file_detail.hpp"

namespace ovra::infrastructure {
namespace {

using domain::IoError;
using domain::IoErrorKind;
using domain::QueuedJob;

// The part of the name after its last dot; none when the only dot is the first character.
bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "json";
}

// Reads one entry of the folder open at `dir_fd`. Only a regular file is read: a FIFO or a
// device named like an entry would otherwise block the listing, and so the replay, for good.
[[nodiscard]] std::expected<QueuedJob, IoError> read_entry(int dir_fd, const std::string& name) {
  auto bytes = detail::read_regular_file_at(dir_fd, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto entry = domain::read_queued_job(*bytes);
  if (!entry)
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidData, std::move(entry.error().message)));
  return std::move(*entry);
}

// Reads one UTF-8 sequence's length at `i`; a stray byte counts as one character (one '_' per
// byte of a malformed sequence, as the queue's file names have always had it).
std::size_t utf8_char_len(std::string_view s, std::size_t i) {
  const domain::utf8::Decoded d = domain::utf8::decode(s, i);
  return d.valid ? d.length : 1;
}

// Reads every entry of the folder, oldest first; unreadable ones are skipped with a warning.
std::expected<std::vector<QueuedJob>, IoError> list_entries(const std::filesystem::path& folder) {
  auto dir = detail::open_dir(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto all = detail::read_names(*dir);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<std::string> names;
  for (auto& name : *all) {
    if (has_json_extension(name)) names.push_back(std::move(name));
  }

  std::vector<QueuedJob> entries;
  for (const auto& name : names) {
    const auto path = folder / name;
    auto entry = read_entry(dir->fd(), name);
    if (!entry) {
      log::warn("ovra_infrastructure::queue", "entrada da fila ilegível; ignorando",
                {{"path", path.string()}, {"error", entry.error().to_string()}});
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const QueuedJob& a, const QueuedJob& b) {
    if (a.received_at != b.received_at) return a.received_at < b.received_at;
    return a.job.id < b.job.id;
  });
  return entries;
}

}  // namespace

std::string sanitize_file_name(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  std::size_t i = 0;
  while (i < id.size()) {
    const char c = id[i];
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '_');
    i += keep ? 1 : utf8_char_len(id, i);
  }
  return out;
}

std::filesystem::path queue_file_path(const std::filesystem::path& folder,
                                      std::string_view job_id) {
  return folder / (sanitize_file_name(job_id) + ".json");
}

FileQueueStore::FileQueueStore(std::filesystem::path folder,
                               std::function<std::uint64_t()> temp_nonce, FolderFlush flush_folder)
    : folder_(std::move(folder)),
      temp_nonce_(std::move(temp_nonce)),
      flush_folder_(std::move(flush_folder)) {
  detail::remove_stale_temps(folder_, has_json_extension);
}

application::Inserted FileQueueStore::insert(const domain::Job& job, std::string received_at) {
  const application::NewEntry entry{job, std::move(received_at)};
  auto inserted = insert_all(std::span(&entry, 1));
  if (inserted.flush_error && inserted.results.front() && *inserted.results.front()) {
    return std::unexpected(std::move(*inserted.flush_error));
  }
  return std::move(inserted.results.front());
}

application::InsertedAll FileQueueStore::insert_all(
    std::span<const application::NewEntry> entries) {
  application::InsertedAll inserted;
  inserted.results.resize(entries.size());
  // Every file is complete on disk before any takes its name; then one flush of the folder
  // makes all the names durable at once.
  struct Written {
    std::size_t index;
    std::filesystem::path temp;
    std::filesystem::path path;
    QueuedJob entry;
  };
  std::vector<Written> written;
  written.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [job, received_at] = entries[i];
    // Whatever sits at the entry's path, readable or not, makes the job a duplicate.
    auto path = queue_file_path(folder_, job.id);
    if (detail::exists_at(path)) {
      inserted.results[i] = std::nullopt;
      continue;
    }
    QueuedJob entry{job, 0, received_at, std::nullopt};
    const std::string bytes = domain::write_queued_job(entry);
    auto temp = temp_nonce_ ? detail::create_private_temp(path, bytes, temp_nonce_)
                            : detail::create_private_temp(path, bytes);
    if (!temp) {
      inserted.results[i] = std::unexpected(std::move(temp.error()));
      continue;
    }
    written.push_back({i, std::move(*temp), std::move(path), std::move(entry)});
  }
  bool placed = false;
  for (auto& [index, temp, path, entry] : written) {
    // The name is taken in one step that never replaces, so of two inserts of one job (or of
    // two ids that share a file name, also within one call) exactly one wins.
    auto published = detail::publish_new(temp, path);
    if (!published) {
      inserted.results[index] = std::unexpected(std::move(published.error()));
    } else if (!*published) {
      inserted.results[index] = std::nullopt;
    } else {
      inserted.results[index] = std::move(entry);
      placed = true;
    }
  }
  if (placed) {
    auto flushed = flush_folder_ ? flush_folder_(folder_) : detail::flush_folder(folder_);
    if (!flushed) inserted.flush_error = std::move(flushed.error());
  }
  return inserted;
}

std::expected<void, IoError> FileQueueStore::save(const QueuedJob& entry) {
  const auto path = queue_file_path(folder_, entry.job.id);
  const std::string bytes = domain::write_queued_job(entry);
  return temp_nonce_ ? detail::write_private_atomic(path, bytes, temp_nonce_)
                     : write_private_atomic(path, bytes);
}

std::expected<void, IoError> FileQueueStore::remove(std::string_view job_id) {
  const auto path = queue_file_path(folder_, job_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

bool FileQueueStore::contains(std::string_view job_id) {
  return detail::exists_at(queue_file_path(folder_, job_id));
}

std::expected<std::optional<QueuedJob>, IoError> FileQueueStore::get(std::string_view job_id) {
  detail::UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
  auto entry = read_entry(folder.get(), sanitize_file_name(job_id) + ".json");
  if (!entry) {
    if (entry.error().kind == IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(std::move(entry.error()));
  }
  // Ids that sanitize alike share one file; it belongs to the id stored first.
  if (entry->job.id != job_id) return std::nullopt;
  return std::move(*entry);
}

std::expected<std::vector<QueuedJob>, IoError> FileQueueStore::list() {
  return list_entries(folder_);
}

std::size_t queue_pending_count(const std::filesystem::path& folder) {
  auto entries = list_entries(folder);
  return entries ? entries->size() : 0;
}

}  // namespace ovra::infrastructure
