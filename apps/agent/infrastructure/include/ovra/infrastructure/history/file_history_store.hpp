#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ovra/application/ports/history_store.hpp"
#include "ovra/domain/history.hpp"

namespace ovra::infrastructure {

// More than this many entries after an append trims the file to the last kHistoryKeep.
inline constexpr std::size_t kHistoryTrimAbove = 600;
inline constexpr std::size_t kHistoryKeep = 500;
// The record of printed jobs beside the history, "printed.jsonl", keeps far more: more than
// this many ids compacts it to the newest kPrintedKeep.
inline constexpr std::size_t kPrintedTrimAbove = 20'000;
inline constexpr std::size_t kPrintedKeep = 10'000;

// history.jsonl: one entry per line, oldest first. One lock serialises the store's calls.
// Neither file is flushed at an append: sync_printed makes the printed record durable where it
// must be (before a printed job's queue entry goes).
// What the job checks ask (a job's newest entry, whether it was printed) is read from disk
// once, on first use, and kept up to date by the appends: the file is not read again per job.
// For the printed check a damaged line is skipped on its own and never hides the lines after it;
// find() and list() read strictly: nothing after a line that is not UTF-8.
class FileHistoryStore final : public application::HistoryStore {
 public:
  // Removes the temporary files a crash left beside `path` (".history.jsonl.{hex}.tmp"): make one
  // store per file, before any writing starts. `temp_nonce` names the temporary files of this
  // store (tests); empty, a fresh one is drawn from the clock and the process id.
  explicit FileHistoryStore(std::filesystem::path path,
                            std::function<std::uint64_t()> temp_nonce = {});

  [[nodiscard]] std::expected<void, domain::IoError> append(
      const domain::HistoryEntry& entry) override;
  [[nodiscard]] std::expected<std::vector<domain::HistoryEntry>, domain::IoError> list(
      std::size_t limit, std::optional<domain::HistoryOutcome> outcome) override;
  [[nodiscard]] std::expected<std::optional<domain::HistoryEntry>, domain::IoError> find(
      std::string_view job_id) override;
  [[nodiscard]] std::expected<bool, domain::IoError> printed(std::string_view job_id) override;
  // The lines of printed.jsonl are appended unflushed; this writes the ids whose append failed
  // and flushes the file (and, once, the folder that names it).
  [[nodiscard]] std::expected<void, domain::IoError> sync_printed() override;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& printed_path() const { return printed_path_; }

 private:
  struct Index {
    // The newest entry of each job in the history file, and how many readable entries it has.
    // Once a line that is not UTF-8 has been met (`cut`), `newest` holds only the entries
    // before it, like every strict reading; `entries` still counts them all.
    std::unordered_map<std::string, domain::HistoryEntry> newest;
    std::size_t entries = 0;
    bool cut = false;
    // The printed jobs as a look-up of the first 128 bits of each id's SHA-256: sixteen bytes a
    // job however long its id, so that the record's thousands of ids weigh little. `known` is
    // sorted; `recent` holds the ids added since the last merge into it.
    struct Fingerprint {
      std::uint64_t high = 0;
      std::uint64_t low = 0;
      auto operator<=>(const Fingerprint&) const = default;
    };
    std::vector<Fingerprint> known;
    std::vector<Fingerprint> recent;
    // Ids known as printed that the record file lacks (its append failed, or only an older
    // history knew them): written into it when it is next compacted.
    std::vector<std::string> unrecorded;

    // Ids added to `recent` before it is merged.
    static constexpr std::size_t kMergeAt = 64;

    static Fingerprint fingerprint(std::string_view id);
    bool is_printed(std::string_view id) const;
    std::size_t printed_count() const { return known.size() + recent.size(); }
    // Adds an id not known yet; false when it was known.
    bool add_printed(std::string_view id);
  };

  std::expected<Index*, domain::IoError> index();
  std::expected<void, domain::IoError> note_printed(Index& index, const std::string& job_id);
  std::expected<void, domain::IoError> compact_printed(Index& index);
  std::expected<void, domain::IoError> trim_history(Index& index);
  std::expected<void, domain::IoError> write_atomic(const std::filesystem::path& path,
                                                    const std::string& text);

  std::filesystem::path path_;
  std::filesystem::path printed_path_;
  std::function<std::uint64_t()> temp_nonce_;
  std::mutex lock_;
  bool printed_named_ = false;  // the folder was flushed once the record existed; guarded by lock_
  std::optional<Index> index_;  // guarded by lock_
};

// The data folder's history file, history.jsonl.
std::filesystem::path history_path(const std::filesystem::path& data_dir);

// Creates the data folder (with its parents) and returns the store over its history.jsonl.
[[nodiscard]] std::expected<std::shared_ptr<FileHistoryStore>, domain::IoError> history_store_new(
    const std::filesystem::path& data_dir);

// Every readable entry in file order; a missing file is empty. A line that is not UTF-8, or a
// failing read, ends the reading with what was read so far.
[[nodiscard]] std::expected<std::vector<domain::HistoryEntry>, domain::IoError> read_history(
    const std::filesystem::path& path);

// The jobs whose newest entry in the history file at `path` says they ended unprinted (failed,
// cancelled or discarded). Only each line's id and outcome are read; a damaged line is skipped
// on its own. A missing file has none; a failing read is an error, not a shorter list.
[[nodiscard]] std::expected<std::vector<std::string>, domain::IoError> jobs_ended_unprinted(
    const std::filesystem::path& path);

// Newest first: keeps the entries of `outcome` (all when none), at most `limit` of them.
std::vector<domain::HistoryEntry> filter_history(std::vector<domain::HistoryEntry> newest_first,
                                                 std::size_t limit,
                                                 std::optional<domain::HistoryOutcome> outcome);

}  // namespace ovra::infrastructure
