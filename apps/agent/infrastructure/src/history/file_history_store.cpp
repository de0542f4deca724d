#include "ovra/infrastructure/history/file_history_store.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "ovra/domain/json_read.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/infrastructure/platform/access_control.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "platform/file_io.hpp"
#include "platform/private_file_detail.hpp"
#include "text/line_splitter.hpp"
#include "text/unicode.hpp"

namespace ovra::infrastructure {
namespace {

using domain::HistoryEntry;

constexpr std::string_view kPrintedFile = "printed.jsonl";
using domain::IoError;

struct HistoryRead {
  std::vector<HistoryEntry> entries;
  bool stopped_early = false;  // a read failure, or a non-UTF-8 line in strict mode
};

// Hands each line of the file to `take` (without its line end) until `take` returns false.
// Returns whether the reading stopped before the end (`take`, or a failing read, whose error
// then goes to `read_error`); a missing file has no lines.
template <typename Take>
[[nodiscard]] std::expected<bool, IoError> for_each_line(
    const std::filesystem::path& path, Take take, std::optional<IoError>* read_error = nullptr) {
  const detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::from_errno(errno));
  }
  text::LineSplitter lines;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read_error != nullptr) *read_error = IoError::from_errno(errno);
      return true;
    }
    if (n == 0) {
      lines.finish(take);
      return false;
    }
    if (!lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), take)) return true;
  }
}

// Reads the file line by line. In strict mode a line that is not UTF-8 ends the reading; the
// tolerant mode (the trimming) skips it like any damaged line, so that no entry written after it
// is lost by a rewrite.
[[nodiscard]] std::expected<HistoryRead, IoError> read_lines(
    const std::filesystem::path& path, bool strict, std::optional<IoError>* read_error = nullptr) {
  HistoryRead result;
  auto read = for_each_line(
      path,
      [&](std::string_view line) {
        if (!text::is_valid_utf8(line)) return !strict;
        if (auto entry = domain::read_history_entry(line)) {
          result.entries.push_back(std::move(*entry));
        }
        return true;
      },
      read_error);
  if (!read) return std::unexpected(std::move(read.error()));
  result.stopped_early = *read;
  return result;
}

[[nodiscard]] std::expected<void, IoError> append_line(const std::filesystem::path& path,
                                                       std::string_view line) {
  // A link in the history's place is refused: appending through it would write into the file
  // it points at.
  detail::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  // A last line without its line end (a write cut short) would swallow the new entry into one
  // unreadable line: such a line is ended first.
  std::string ended;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
      ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    ended.reserve(line.size() + 1);
    ended.push_back('\n');
    ended.append(line);
    line = ended;
  }
  if (auto written = detail::write_all(fd.get(), line); !written) return written;
  if (fd.close() != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

FileHistoryStore::FileHistoryStore(std::filesystem::path path,
                                   std::function<std::uint64_t()> temp_nonce)
    : path_(std::move(path)),
      printed_path_(path_.parent_path() / kPrintedFile),
      temp_nonce_(std::move(temp_nonce)) {
  detail::remove_stale_temps(path_.parent_path(), [this](std::string_view name) {
    return name == path_.filename().string() || name == kPrintedFile;
  });
}

std::filesystem::path history_path(const std::filesystem::path& data_dir) {
  return data_dir / "history.jsonl";
}

std::expected<std::shared_ptr<FileHistoryStore>, IoError> history_store_new(
    const std::filesystem::path& data_dir) {
  if (auto created = create_data_dir(data_dir); !created) return std::unexpected(created.error());
  return std::make_shared<FileHistoryStore>(history_path(data_dir));
}

std::expected<std::vector<HistoryEntry>, IoError> read_history(const std::filesystem::path& path) {
  auto read = read_lines(path, /*strict=*/true);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->entries);
}

std::expected<std::vector<std::string>, IoError> jobs_ended_unprinted(
    const std::filesystem::path& path) {
  // Each job's newest outcome, and the order the ids came in.
  std::unordered_map<std::string, bool> unprinted;
  std::vector<std::string> order;
  std::optional<IoError> read_error;
  auto read = for_each_line(
      path,
      [&](std::string_view line) {
        if (!text::is_valid_utf8(line)) return true;
        auto value = domain::json::parse(line);
        if (!value || value->kind != domain::json::Kind::Object) return true;
        const std::string* id = nullptr;
        std::optional<domain::HistoryOutcome> outcome;
        for (const auto& member : value->members) {
          if (member.value.kind != domain::json::Kind::String) continue;
          if (member.key == "job_id") id = &member.value.text;
          if (member.key == "outcome") {
            outcome = domain::history_outcome_from_name(member.value.text);
          }
        }
        if (id == nullptr || !outcome) return true;
        auto [at, added] =
            unprinted.insert_or_assign(*id, *outcome != domain::HistoryOutcome::Done);
        if (added) order.push_back(at->first);
        return true;
      },
      &read_error);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read_error) return std::unexpected(std::move(*read_error));
  std::erase_if(order, [&](const std::string& id) { return !unprinted.at(id); });
  return order;
}

std::vector<HistoryEntry> filter_history(std::vector<HistoryEntry> newest_first, std::size_t limit,
                                         std::optional<domain::HistoryOutcome> outcome) {
  std::vector<HistoryEntry> out;
  for (auto& entry : newest_first) {
    if (out.size() >= limit) break;
    if (!outcome || entry.outcome == *outcome) out.push_back(std::move(entry));
  }
  return out;
}

FileHistoryStore::Index::Fingerprint FileHistoryStore::Index::fingerprint(std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  Fingerprint print;
  std::memcpy(&print.high, digest, sizeof print.high);
  std::memcpy(&print.low, digest + sizeof print.high, sizeof print.low);
  return print;
}

bool FileHistoryStore::Index::is_printed(std::string_view id) const {
  const Fingerprint print = fingerprint(id);
  return std::binary_search(known.begin(), known.end(), print) ||
         std::find(recent.begin(), recent.end(), print) != recent.end();
}

bool FileHistoryStore::Index::add_printed(std::string_view id) {
  if (is_printed(id)) return false;
  recent.push_back(fingerprint(id));
  if (recent.size() < kMergeAt) return true;
  // Merged from the back into the room made at the end of `known`: no second buffer.
  std::sort(recent.begin(), recent.end());
  std::size_t from_known = known.size();
  std::size_t from_recent = recent.size();
  known.resize(from_known + from_recent);
  for (std::size_t to = known.size(); from_recent > 0;) {
    if (from_known > 0 && recent[from_recent - 1] < known[from_known - 1]) {
      known[--to] = known[--from_known];
    } else {
      known[--to] = recent[--from_recent];
    }
  }
  recent.clear();
  return true;
}

std::expected<FileHistoryStore::Index*, IoError> FileHistoryStore::index() {
  if (index_) return &*index_;
  Index& index = index_.emplace();
  std::vector<std::string> history_printed;
  std::optional<IoError> read_error;
  // Every readable line counts for the printed check; find() sees only the lines before one
  // that is not UTF-8, as the listing does.
  auto history = for_each_line(
      path_,
      [&](std::string_view line) {
        if (!text::is_valid_utf8(line)) {
          index.cut = true;
          return true;
        }
        auto entry = domain::read_history_entry(line);
        if (!entry) return true;
        ++index.entries;
        // Histories written before the printed record existed still know their printed jobs.
        if (entry->outcome == domain::HistoryOutcome::Done)
          history_printed.push_back(entry->job_id);
        if (!index.cut) {
          std::string id = entry->job_id;
          index.newest.insert_or_assign(std::move(id), std::move(*entry));
        }
        return true;
      },
      &read_error);
  // A read cut short could hide a printed job: nothing is kept, the next call reads again.
  if (!history || read_error) {
    index_.reset();
    return std::unexpected(history ? std::move(*read_error) : std::move(history.error()));
  }
  // Room for the record at its largest, taken once: the pages are only used as ids come.
  index.known.reserve(kPrintedTrimAbove + Index::kMergeAt);
  index.recent.reserve(Index::kMergeAt);
  auto read = for_each_line(
      printed_path_,
      [&](std::string_view line) {
        auto id = domain::json::parse(line);
        if (id && id->kind == domain::json::Kind::String) {
          index.known.push_back(Index::fingerprint(id->text));
        }
        return true;  // a damaged line is that id alone
      },
      &read_error);
  if (!read || read_error) {
    index_.reset();
    return std::unexpected(read ? std::move(*read_error) : std::move(read.error()));
  }
  std::sort(index.known.begin(), index.known.end());
  index.known.erase(std::unique(index.known.begin(), index.known.end()), index.known.end());
  for (auto& id : history_printed) {
    if (index.add_printed(id)) index.unrecorded.push_back(std::move(id));
  }
  return &index;
}

// The newest ids stay: those of the record's last lines, and the ones it lacks. The look-up is
// made again from them.
std::expected<void, IoError> FileHistoryStore::compact_printed(Index& index) {
  const std::size_t from_file =
      kPrintedKeep > index.unrecorded.size() ? kPrintedKeep - index.unrecorded.size() : 0;
  std::size_t ids = 0;
  const auto is_id = [](std::string_view line) -> std::optional<std::string> {
    auto id = domain::json::parse(line);
    if (!id || id->kind != domain::json::Kind::String) return std::nullopt;
    return std::move(id->text);
  };
  std::optional<IoError> read_error;
  auto counted = for_each_line(
      printed_path_,
      [&](std::string_view line) {
        if (is_id(line)) ++ids;
        return true;
      },
      &read_error);
  if (!counted) return std::unexpected(std::move(counted.error()));
  if (read_error) return std::unexpected(std::move(*read_error));
  std::string text;
  std::error_code size_error;
  const auto size = std::filesystem::file_size(printed_path_, size_error);
  if (!size_error) text.reserve(static_cast<std::size_t>(size));
  // Made aside: a read that fails half-way leaves the look-up as it was.
  std::vector<Index::Fingerprint> fresh;
  fresh.reserve(kPrintedTrimAbove + Index::kMergeAt);
  std::size_t skip = ids > from_file ? ids - from_file : 0;
  auto kept = for_each_line(
      printed_path_,
      [&](std::string_view line) {
        auto id = is_id(line);
        if (!id) return true;
        if (skip > 0) {
          --skip;
          return true;
        }
        text += domain::json::quote(*id);
        text.push_back('\n');
        fresh.push_back(Index::fingerprint(*id));
        return true;
      },
      &read_error);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (read_error) return std::unexpected(std::move(*read_error));
  for (const auto& id : index.unrecorded) {
    text += domain::json::quote(id);
    text.push_back('\n');
    fresh.push_back(Index::fingerprint(id));
  }
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  index.known.swap(fresh);
  index.recent.clear();
  auto written = write_atomic(printed_path_, text);
  if (written) index.unrecorded.clear();
  return written;
}

std::expected<void, IoError> FileHistoryStore::write_atomic(const std::filesystem::path& path,
                                                            const std::string& text) {
  return temp_nonce_ ? detail::write_private_atomic(path, text, temp_nonce_)
                     : write_private_atomic(path, text);
}

// On disk before the history line: a job printed is never taken for new, also when the history
// line is lost or trimmed away.
std::expected<void, IoError> FileHistoryStore::note_printed(Index& index,
                                                            const std::string& job_id) {
  if (index.is_printed(job_id)) return {};
  std::string line = domain::json::quote(job_id);
  line.push_back('\n');
  auto appended = append_line(printed_path_, line);
  // Known as printed whatever the disk says: the job was printed, and this process must not
  // print it again.
  index.add_printed(job_id);
  if (!appended) {
    index.unrecorded.push_back(job_id);
    return appended;
  }
  if (index.printed_count() <= kPrintedTrimAbove) return {};
  return compact_printed(index);
}

std::expected<void, IoError> FileHistoryStore::trim_history(Index& index) {
  auto read = read_lines(path_, /*strict=*/false);
  if (!read) return std::unexpected(std::move(read.error()));
  // A read cut short must not be written back: that would drop the unread lines.
  if (read->stopped_early) return {};
  index.entries = read->entries.size();
  if (read->entries.size() <= kHistoryTrimAbove) return {};

  std::string text;
  for (auto it = read->entries.end() - static_cast<std::ptrdiff_t>(kHistoryKeep);
       it != read->entries.end(); ++it) {
    text += domain::history_entry_line(*it);
    text.push_back('\n');
  }
  if (auto written = write_atomic(path_, text); !written) return written;
  // The rewrite holds readable lines only: find() sees them all again.
  index.cut = false;
  index.entries = kHistoryKeep;
  index.newest.clear();
  for (auto it = read->entries.end() - static_cast<std::ptrdiff_t>(kHistoryKeep);
       it != read->entries.end(); ++it) {
    std::string id = it->job_id;
    index.newest.insert_or_assign(std::move(id), std::move(*it));
  }
  return {};
}

std::expected<void, IoError> FileHistoryStore::append(const HistoryEntry& entry) {
  const std::lock_guard guard(lock_);
  std::string line = domain::history_entry_line(entry);
  line.push_back('\n');
  auto known = index();
  if (!known) {
    // The entry is still kept; the next call reads the files again, this line included.
    if (entry.outcome == domain::HistoryOutcome::Done) {
      (void)append_line(printed_path_, domain::json::quote(entry.job_id) + "\n");
    }
    if (auto appended = append_line(path_, line); !appended) return appended;
    return std::unexpected(std::move(known.error()));
  }
  Index& index = **known;
  std::expected<void, IoError> noted;
  if (entry.outcome == domain::HistoryOutcome::Done) noted = note_printed(index, entry.job_id);
  if (auto appended = append_line(path_, line); !appended) return appended;
  // Behind a line that is not UTF-8, as the lines before it: not found until a trimming drops it.
  if (!index.cut) index.newest.insert_or_assign(entry.job_id, entry);
  ++index.entries;
  if (index.entries > kHistoryTrimAbove) {
    if (auto trimmed = trim_history(index); !trimmed) return trimmed;
  }
  return noted;
}

std::expected<void, IoError> FileHistoryStore::sync_printed() {
  const std::lock_guard guard(lock_);
  // The queue entries these ids stood in for are about to go: the record must have them.
  if (index_ && !index_->unrecorded.empty()) {
    std::string lines;
    for (const auto& id : index_->unrecorded) {
      lines += domain::json::quote(id);
      lines.push_back('\n');
    }
    if (auto appended = append_line(printed_path_, lines); !appended) return appended;
    index_->unrecorded.clear();
  }
  const detail::UniqueFd fd(::open(printed_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Nothing was ever recorded as printed.
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::fdatasync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!printed_named_) {
    if (auto flushed = detail::flush_folder(printed_path_.parent_path()); !flushed) return flushed;
    printed_named_ = true;
  }
  return {};
}

std::expected<std::vector<HistoryEntry>, IoError> FileHistoryStore::list(
    std::size_t limit, std::optional<domain::HistoryOutcome> outcome) {
  const std::lock_guard guard(lock_);
  auto entries = read_history(path_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::reverse(entries->begin(), entries->end());
  return filter_history(std::move(*entries), limit, outcome);
}

std::expected<std::optional<HistoryEntry>, IoError> FileHistoryStore::find(
    std::string_view job_id) {
  const std::lock_guard guard(lock_);
  auto known = index();
  if (!known) return std::unexpected(std::move(known.error()));
  const auto& newest = (*known)->newest;
  if (auto it = newest.find(std::string(job_id)); it != newest.end()) return it->second;
  return std::nullopt;
}

std::expected<bool, IoError> FileHistoryStore::printed(std::string_view job_id) {
  const std::lock_guard guard(lock_);
  auto known = index();
  if (!known) return std::unexpected(std::move(known.error()));
  return (*known)->is_printed(job_id);
}

}  // namespace ovra::infrastructure
