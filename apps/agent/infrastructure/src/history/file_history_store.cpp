#include "ovra/infrastructure/history/file_history_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "ovra/infrastructure/platform/access_control.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "platform/file_io.hpp"
#include "platform/private_file_detail.hpp"
#include "text/unicode.hpp"

namespace ovra::infrastructure {
namespace {

using domain::HistoryEntry;
using domain::IoError;

struct HistoryRead {
  std::vector<HistoryEntry> entries;
  bool stopped_early = false;  // a read failure, or a non-UTF-8 line in strict mode
};

// Reads the file line by line. In strict mode a line that is not UTF-8 ends the reading; the
// tolerant mode (used to decide and build the trimming) skips it like any damaged line, so that
// no entry written after it is lost by a rewrite.
[[nodiscard]] std::expected<HistoryRead, IoError> read_lines(const std::filesystem::path& path,
                                                             bool strict) {
  HistoryRead result;
  const detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return result;
    return std::unexpected(IoError::from_errno(errno));
  }

  // Returns false when the reading must stop.
  const auto take_line = [&](std::string_view line) {
    if (!text::is_valid_utf8(line)) {
      if (strict) {
        result.stopped_early = true;
        return false;
      }
      return true;
    }
    if (auto entry = domain::read_history_entry(line)) result.entries.push_back(std::move(*entry));
    return true;
  };

  std::string pending;
  char buf[8192];
  bool going = true;
  while (going) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.stopped_early = true;
      break;
    }
    if (n == 0) {
      // The last line need not end with "\n"; only a line end takes a "\r" away with it.
      if (!pending.empty()) take_line(pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n', start); nl != std::string::npos;
         nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      if (!take_line(line)) {
        going = false;
        break;
      }
    }
    pending.erase(0, start);
  }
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
    : path_(std::move(path)), temp_nonce_(std::move(temp_nonce)) {
  detail::remove_stale_temps(path_.parent_path(), [this](std::string_view name) {
    return name == path_.filename().string();
  });
}

std::expected<std::shared_ptr<FileHistoryStore>, IoError> history_store_new(
    const std::filesystem::path& data_dir) {
  if (auto created = create_data_dir(data_dir); !created) return std::unexpected(created.error());
  return std::make_shared<FileHistoryStore>(data_dir / "history.jsonl");
}

std::expected<std::vector<HistoryEntry>, IoError> read_history(const std::filesystem::path& path) {
  auto read = read_lines(path, /*strict=*/true);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->entries);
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

std::expected<void, IoError> FileHistoryStore::append(const HistoryEntry& entry) {
  const std::lock_guard guard(lock_);
  std::string line = domain::history_entry_line(entry);
  line.push_back('\n');
  if (auto appended = append_line(path_, line); !appended) return appended;

  auto read = read_lines(path_, /*strict=*/false);
  if (!read) return std::unexpected(std::move(read.error()));
  // A read cut short must not be written back: that would drop the unread lines.
  if (read->stopped_early || read->entries.size() <= kHistoryTrimAbove) return {};

  std::string text;
  for (auto it = read->entries.end() - static_cast<std::ptrdiff_t>(kHistoryKeep);
       it != read->entries.end(); ++it) {
    text += domain::history_entry_line(*it);
    text.push_back('\n');
  }
  return temp_nonce_ ? detail::write_private_atomic(path_, text, temp_nonce_)
                     : write_private_atomic(path_, text);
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
  auto entries = read_history(path_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (it->job_id == job_id) return std::move(*it);
  }
  return std::nullopt;
}

}  // namespace ovra::infrastructure
