#pragma once

// POSIX file steps shared by the stores and the private files: reading whole files, writing all
// bytes, listing folders, and publishing a written temporary file.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/io_error.hpp"
#include "platform/unique_dir.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure::detail {

// The whole content of a file (links followed).
[[nodiscard]] std::expected<std::string, domain::IoError> read_whole_file(
    const std::filesystem::path& path);

// The rest of the content of an open file.
[[nodiscard]] std::expected<std::string, domain::IoError> read_whole_fd(int fd);

// The whole content of the regular file `name` in the folder open at `dir_fd`. Never blocks on
// a FIFO or a device and never follows a link: anything but a regular file is an error
// ("not a regular file"; a folder gives "É um diretório").
[[nodiscard]] std::expected<std::string, domain::IoError> read_regular_file_at(
    int dir_fd, const std::string& name);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
[[nodiscard]] std::expected<void, domain::IoError> write_all(int fd, std::string_view bytes);

// Opens a folder for listing.
[[nodiscard]] std::expected<UniqueDir, domain::IoError> open_dir(
    const std::filesystem::path& folder);
// A listing stream of its own over the folder open at `dir_fd`, from its first entry.
[[nodiscard]] std::expected<UniqueDir, domain::IoError> open_dir_at(int dir_fd);
// The names in the folder, without "." and "..", in the order the system gives them.
[[nodiscard]] std::expected<std::vector<std::string>, domain::IoError> read_names(
    const UniqueDir& dir);

// Removes a temporary file left at `temp`: a regular file or a link, never a folder.
void remove_temp(const std::filesystem::path& temp);

// Renames the written `temp` over `target`; on failure the temporary file is removed and the
// rename's error returned.
[[nodiscard]] std::expected<void, domain::IoError> rename_over(const std::filesystem::path& temp,
                                                               const std::filesystem::path& target);

// Moves the written `temp` to `target` only when nothing exists there, in one step; false when
// something does. The temporary file is gone afterwards in every case.
[[nodiscard]] std::expected<bool, domain::IoError> publish_new(const std::filesystem::path& temp,
                                                               const std::filesystem::path& target);

// Flushes the folder so that a rename inside it survives a power loss. Best effort.
void sync_folder(const std::filesystem::path& folder);
// The same, with its failure.
[[nodiscard]] std::expected<void, domain::IoError> flush_folder(
    const std::filesystem::path& folder);

// Removes the temporary files ".{name}.{hex}.tmp" a crash left in `folder` for the names `name`
// the store accepts. Regular files and links go (a link is removed, never followed); anything else
// stays. Best effort.
void remove_stale_temps(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view name)>& is_target);

// True when something (a file, a folder, a link) exists at `path`.
bool exists_at(const std::filesystem::path& path);

// Opens (making it, mode 0600, when missing) the lock file at `path` and waits for an exclusive
// flock on it: the lock lasts while the descriptor stays open, and holds against other
// processes and against other opens in this one. A link at `path` is refused.
[[nodiscard]] std::expected<UniqueFd, domain::IoError> lock_exclusive(
    const std::filesystem::path& path);
// The same, but the wait ends at `deadline` with TimedOut; `on_busy` runs once, when the lock is
// first found held.
[[nodiscard]] std::expected<UniqueFd, domain::IoError> lock_exclusive_until(
    const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline,
    const std::function<void()>& on_busy = {});

}  // namespace ovra::infrastructure::detail
