/*
 * Keeps the current pause as one file, pause.json, inside a folder. `load` reads and parses it,
 * `save` replaces it whole through a private atomic write, and `clear` deletes it.
 */
#include "ovra/infrastructure/pause/file_pause_store.hpp"

#include <unistd.h>

#include <utility>

#include "ovra/infrastructure/platform/private_file.hpp"
#include "platform/file_io.hpp"

namespace ovra::infrastructure {

std::filesystem::path pause_file_path(const std::filesystem::path& folder) {
  return folder / "pause.json";
}

FilePauseStore::FilePauseStore(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<domain::Pause> FilePauseStore::load() {
  auto text = detail::read_whole_file(path_);
  // A missing file, an unreadable file and an unparsable file all read as no pause, so `load`
  // never reports an error.
  if (!text) return std::nullopt;
  auto pause = domain::read_pause(*text);
  if (!pause) return std::nullopt;
  return *pause;
}

std::expected<void, domain::IoError> FilePauseStore::save(const domain::Pause& pause) {
  // Replaced whole, so a failed or interrupted write keeps the pause saved before.
  return write_private_atomic(path_, domain::pause_line(pause));
}

// The result of unlink is ignored, so clearing when no pause is saved does nothing.
void FilePauseStore::clear() { ::unlink(path_.c_str()); }

}  // namespace ovra::infrastructure
