#include "ovra/infrastructure/queue/file_queue_store.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

bool plain_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// An id this long or shorter may be its own file name: with ".json" and what the temporary file
// adds (".", ".{hex}.tmp"), it stays well inside the 255 bytes a name may take.
constexpr std::size_t kPlainIdMax = 200;

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

// Who a queue file belongs to, as far as one job id goes.
enum class Holder { Nothing, This, Other, Unreadable };

Holder holder_of(const std::filesystem::path& path, std::string_view job_id) {
  auto entry = read_entry(AT_FDCWD, path.string());
  if (entry) return entry->job.id == job_id ? Holder::This : Holder::Other;
  return entry.error().kind == IoErrorKind::NotFound ? Holder::Nothing : Holder::Unreadable;
}

// The file that holds the entry of `job_id`: the name the earlier naming gave it while a file
// there holds this very job (it was stored before the naming changed), else its own name. A file
// there that cannot be read for want of resources or access may hold the job: an error, so that
// no call acts on the other name while the entry stays where it is.
std::expected<std::filesystem::path, IoError> entry_path(const std::filesystem::path& folder,
                                                         std::string_view job_id) {
  auto own = queue_file_path(folder, job_id);
  auto earlier = folder / (sanitize_file_name(job_id) + ".json");
  if (earlier == own) return own;
  auto entry = read_entry(AT_FDCWD, earlier.string());
  if (entry) return entry->job.id == job_id ? earlier : own;
  switch (entry.error().kind) {
    // Nothing there, or nothing that is an entry: not the job's.
    case IoErrorKind::NotFound:
    case IoErrorKind::InvalidData:
    case IoErrorKind::InvalidInput:
    case IoErrorKind::IsADirectory:
    case IoErrorKind::FilesystemLoop:
      return own;
    default:
      return std::unexpected(std::move(entry.error()));
  }
}

// The answer of `insert` for a job whose file is taken: a duplicate when the file holds the job
// or cannot be read (a damaged entry of it stays where it is), an error when it holds another
// job, so that the job is not taken for one it is not.
std::expected<std::optional<QueuedJob>, IoError> taken(const std::filesystem::path& path,
                                                       std::string_view job_id) {
  if (holder_of(path, job_id) != Holder::Other) return std::nullopt;
  return std::unexpected(
      IoError::make(IoErrorKind::AlreadyExists,
                    "a entrada " + path.filename().string() + " da fila guarda outro trabalho"));
}

}  // namespace

std::string entry_file_name(std::string_view id) {
  const bool plain =
      !id.empty() && id.size() <= kPlainIdMax && std::all_of(id.begin(), id.end(), plain_name_char);
  return plain ? std::string(id) : "~" + sha256_hex(id);
}

std::string sanitize_file_name(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  std::size_t i = 0;
  while (i < id.size()) {
    const char c = id[i];
    const bool keep = plain_name_char(c);
    out.push_back(keep ? c : '_');
    i += keep ? 1 : utf8_char_len(id, i);
  }
  return out;
}

std::filesystem::path queue_file_path(const std::filesystem::path& folder,
                                      std::string_view job_id) {
  return folder / (entry_file_name(job_id) + ".json");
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
  // An entry found held may be one whose folder flush failed: the flush covers it too, so that
  // it is acknowledged only once durable.
  bool held = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [job, received_at] = entries[i];
    // The job stored already, or whatever unreadable sits at its path, makes it a duplicate.
    auto found = entry_path(folder_, job.id);
    if (!found) {
      inserted.results[i] = std::unexpected(std::move(found.error()));
      continue;
    }
    auto path = std::move(*found);
    if (detail::exists_at(path)) {
      inserted.results[i] = taken(path, job.id);
      held = held || (inserted.results[i] && !*inserted.results[i]);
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
    // The name is taken in one step that never replaces, so of two inserts of one job (also
    // within one call) exactly one wins.
    auto published = detail::publish_new(temp, path);
    if (!published) {
      inserted.results[index] = std::unexpected(std::move(published.error()));
    } else if (!*published) {
      inserted.results[index] = taken(path, entries[index].job.id);
      held = held || (inserted.results[index] && !*inserted.results[index]);
    } else {
      inserted.results[index] = std::move(entry);
      placed = true;
    }
  }
  if (placed || held) {
    auto flushed = flush_folder_ ? flush_folder_(folder_) : detail::flush_folder(folder_);
    if (!flushed) inserted.flush_error = std::move(flushed.error());
  }
  return inserted;
}

std::expected<void, IoError> FileQueueStore::save(const QueuedJob& entry) {
  const auto found = entry_path(folder_, entry.job.id);
  if (!found) return std::unexpected(found.error());
  const auto& path = *found;
  const std::string bytes = domain::write_queued_job(entry);
  return temp_nonce_ ? detail::write_private_atomic(path, bytes, temp_nonce_)
                     : write_private_atomic(path, bytes);
}

std::expected<void, IoError> FileQueueStore::remove(std::string_view job_id) {
  const auto path = entry_path(folder_, job_id);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

bool FileQueueStore::contains(std::string_view job_id) {
  // Unsure whether the earlier file holds the job: it is taken to be there.
  const auto path = entry_path(folder_, job_id);
  return !path || detail::exists_at(*path);
}

std::expected<std::optional<QueuedJob>, IoError> FileQueueStore::get(std::string_view job_id) {
  const auto path = entry_path(folder_, job_id);
  if (!path) return std::unexpected(path.error());
  auto entry = read_entry(AT_FDCWD, path->string());
  if (!entry) {
    if (entry.error().kind == IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(std::move(entry.error()));
  }
  // A file at the job's name that holds another job is not the job's entry.
  if (entry->job.id != job_id) return std::nullopt;
  return std::move(*entry);
}

std::expected<std::vector<QueuedJob>, IoError> FileQueueStore::list() {
  return list_entries(folder_);
}

std::expected<std::vector<QueuedJob>, IoError> list_queue(const std::filesystem::path& folder) {
  return list_entries(folder);
}

std::size_t queue_pending_count(const std::filesystem::path& folder) {
  auto entries = list_entries(folder);
  return entries ? entries->size() : 0;
}

}  // namespace ovra::infrastructure
