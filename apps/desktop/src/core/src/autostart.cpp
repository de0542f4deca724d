/*
 * Writes and removes the per-user autostart desktop entry that launches the executable with
 * --tray, and finds the folders it lives in. user_folders resolves the entry's path and the data
 * folder from the XDG variables, falling back to HOME; Autostart's methods then test, create or
 * delete that file. enable_once writes the entry only until one attempt succeeds, then leaves a
 * marker in the data folder, after which it never rewrites the entry, even if the entry was
 * removed.
 */
#include "ovra/desktop/autostart.hpp"

#include <fstream>
#include <system_error>

namespace ovra::desktop {

namespace fs = std::filesystem;

namespace {

// The desktop-entry escapes of a string value.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One Exec argument: always quoted, with the characters the desktop-entry rules reserve inside
// quotes escaped, '%' doubled (field codes), then the string-value escapes over the result.
std::string exec_argument(std::string_view arg) {
  // Example: a$b becomes "a\$b" inside the quotes, and string_value then doubles that backslash,
  // giving "a\\$b"; 50% becomes "50%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return string_value(quoted);
}

// Only a non-empty absolute path counts; a relative value is treated as unset, so the HOME
// fallback applies instead.
std::optional<fs::path> absolute_or_none(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::string autostart_entry(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ovra\n"
         "Comment=Status da impressão da bancada\n"
         "Exec=" +
         exec_argument(exe.string()) +
         " --tray\n"
         // Once the program is removed, the session skips the entry instead of failing on it.
         "TryExec=" +
         string_value(exe.string()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<UserFolders> user_folders(const char* xdg_config_home, const char* xdg_data_home,
                                        const char* home) {
  const auto home_dir = absolute_or_none(home);
  auto config = absolute_or_none(xdg_config_home);
  auto data = absolute_or_none(xdg_data_home);
  // An absolute XDG variable wins; otherwise HOME=/home/u gives
  // /home/u/.config/autostart/ovra.desktop and a data folder under /home/u/.local/share. With
  // neither source, the result is nullopt.
  if (!config && home_dir) config = *home_dir / ".config";
  if (!data && home_dir) data = *home_dir / ".local" / "share";
  if (!config || !data) return std::nullopt;
  return UserFolders{*config / "autostart" / "ovra.desktop", *data / kAppIdentifier};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  // Any filesystem error reads as not enabled.
  return fs::is_regular_file(folders_.autostart_file, ec);
}

bool Autostart::enable() const {
  std::error_code ec;
  fs::create_directories(folders_.autostart_file.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(folders_.autostart_file, std::ios::binary | std::ios::trunc);
  out << autostart_entry(exe_);
  out.close();
  // The stream's state after close reflects a failed open or a failed write, so a partial entry
  // returns false.
  return static_cast<bool>(out);
}

bool Autostart::disable() const {
  std::error_code ec;
  fs::remove(folders_.autostart_file, ec);
  // Success means the file is gone afterwards, so removing an already absent entry also returns
  // true.
  return !is_enabled();
}

void Autostart::enable_once() const {
  const fs::path marker = folders_.data_folder / "autostart-configured";
  std::error_code ec;
  // An error while checking for the marker is treated like an existing marker, so the entry is not
  // written on such starts.
  if (fs::exists(marker, ec) || ec) return;
  if (!enable()) return;  // no marker: the next start tries again
  // Errors here are not checked; if the marker is not written, the next start writes the entry
  // again.
  fs::create_directories(folders_.data_folder, ec);
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << "1";
}

}  // namespace ovra::desktop
