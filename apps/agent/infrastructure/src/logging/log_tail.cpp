/*
 * Finds the most recently written agent log file in a folder and returns its last lines.
 * tail_latest_log picks the matching entry with the latest write time. read_last_lines then scans
 * that file backwards in fixed chunks to find where the requested lines begin, and reads from
 * there to the end. The result is checked as UTF-8 and split on line feeds, dropping a carriage
 * return before each feed. A missing folder, no matching file or a zero count gives an empty list
 * rather than an error.
 */
#include "ovra/infrastructure/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

#include "ovra/domain/utf8.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure {

namespace {

// Matched as a prefix, so every dated file built the same way, such as the names from
// log_file_name, counts as an agent log.
constexpr std::string_view kLogPrefix = "ovra-agent.log";
// Size of each backward read; the scan buffer is allocated once at this size, whatever the file's
// length.
constexpr std::size_t kChunk = 64 * 1024;

// Loops because pread may return fewer bytes than asked or fail with EINTR. A zero return stops
// early, so the count is short only at end of file, for instance when the file shrank after fstat.
// Positional reads leave the descriptor's file offset alone.
std::expected<std::size_t, domain::IoError> read_at(int fd, char* into, std::size_t size,
                                                    std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const auto got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(domain::IoError::from_errno(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// The end of the file from the start of its last `count` lines (count > 0): scanned backwards a
// chunk at a time, so a long log costs no more memory than the lines asked for.
std::expected<std::string, domain::IoError> read_last_lines(const std::filesystem::path& path,
                                                            std::uint64_t count) {
  const detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(domain::IoError::from_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(domain::IoError::from_errno(errno));
  // Opening a directory read-only succeeds, so a directory named like a log is refused here rather
  // than failing later in pread.
  if (S_ISDIR(info.st_mode)) return std::unexpected(domain::IoError::from_errno(EISDIR));
  const auto size = static_cast<std::uint64_t>(info.st_size);

  // The line feed that ends the file starts no further line, so it is not counted.
  std::uint64_t start = 0;
  // Counts feeds met going backwards; the count-th one marks the start. For "a\nb\nc\n" (size 6)
  // and count 2, the feed at 5 ends the file and is skipped, 3 gives one and 1 gives two, so start
  // is 2 and "b\nc\n" is returned. With fewer feeds than count, start stays 0 and the whole file
  // comes back.
  std::uint64_t feeds = 0;
  std::uint64_t scanned_to = size;
  std::string chunk(kChunk, '\0');
  bool found = false;
  while (scanned_to > 0 && !found) {
    // Clamped at 0, so the chunk at the head of the file may be shorter than kChunk.
    const std::uint64_t from = scanned_to > kChunk ? scanned_to - kChunk : 0;
    const auto length = static_cast<std::size_t>(scanned_to - from);
    auto got = read_at(fd.get(), chunk.data(), length, from);
    if (!got) return std::unexpected(std::move(got.error()));
    // Walks only the bytes actually read, so a short read never inspects stale buffer contents.
    for (std::size_t i = *got; i > 0; --i) {
      const std::uint64_t at = from + i - 1;
      if (chunk[i - 1] != '\n' || at + 1 == size) continue;
      if (++feeds == count) {
        start = at + 1;
        found = true;
        break;
      }
    }
    scanned_to = from;
  }
  // Uses the size from fstat, so lines appended afterwards are left out; the resize trims the text
  // if fewer bytes arrived.
  std::string text(static_cast<std::size_t>(size - start), '\0');
  auto got = read_at(fd.get(), text.data(), text.size(), start);
  if (!got) return std::unexpected(std::move(got.error()));
  text.resize(*got);
  return text;
}

}  // namespace

// Lossy conversion lets names with invalid byte sequences still be compared instead of failing.
bool is_agent_log_file(const std::filesystem::directory_entry& entry) {
  return domain::utf8::to_lossy(entry.path().filename().native()).starts_with(kLogPrefix);
}

std::expected<std::vector<std::string>, domain::IoError> tail_latest_log(
    const std::filesystem::path& folder, std::uint64_t count) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // No folder means nothing has been logged yet, which is not an error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return std::unexpected(domain::IoError::from_errno(ec.value()));

  std::optional<std::filesystem::path> newest;
  std::filesystem::file_time_type newest_time;
  // increment(ec) reports iteration errors instead of throwing; on one, the loop stops and keeps
  // the newest file found so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_agent_log_file(*it)) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (time_ec) continue;  // gone or unreadable meanwhile
    // With >=, the later entry in directory order wins a tie of equal write times.
    if (!newest || written >= newest_time) {
      newest = it->path();
      newest_time = written;
    }
  }
  if (!newest) return std::vector<std::string>{};

  // Must return before read_last_lines: with count 0 the feed counter could never equal it, and
  // the whole file would be read.
  if (count == 0) return std::vector<std::string>{};
  auto text = read_last_lines(*newest, count);
  if (!text) return std::unexpected(std::move(text.error()));
  // One bad byte fails the whole call; nothing is replaced.
  if (!domain::utf8::is_valid(*text)) {
    return std::unexpected(domain::IoError::make(domain::IoErrorKind::InvalidData,
                                                 "stream did not contain valid UTF-8"));
  }
  std::vector<std::string> lines;
  std::string_view rest = *text;
  // A last line without a trailing feed is still emitted, and a final feed leaves rest empty, so
  // no empty last entry appears.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace ovra::infrastructure
