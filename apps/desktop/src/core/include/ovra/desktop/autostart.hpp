#pragma once

// The per-user start-up entry (an XDG autostart desktop entry that starts the program with
// `--tray`) and the marker that makes the program enable it only once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::desktop {

// The program's application identifier: it names its folder under the user's data folder.
inline constexpr std::string_view kAppIdentifier = "br.com.ovra.desktop";

// The text of the autostart entry that starts `exe` with `--tray`.
[[nodiscard]] std::string autostart_entry(const std::filesystem::path& exe);

// Where the entry and the marker live, from the environment's XDG_CONFIG_HOME, XDG_DATA_HOME and
// HOME (relative XDG values are ignored, as the XDG rules say); none without a usable home.
struct UserFolders {
  std::filesystem::path autostart_file;  // …/autostart/ovra.desktop
  std::filesystem::path data_folder;     // …/br.com.ovra.desktop
};
[[nodiscard]] std::optional<UserFolders> user_folders(const char* xdg_config_home,
                                                      const char* xdg_data_home, const char* home);

class Autostart {
 public:
  Autostart(UserFolders folders, std::filesystem::path exe)
      : folders_(std::move(folders)), exe_(std::move(exe)) {}

  [[nodiscard]] bool is_enabled() const;
  // Writes the entry; false when it could not be written.
  [[nodiscard]] bool enable() const;
  // Removes the entry; false when it is still there.
  [[nodiscard]] bool disable() const;

  // Enables autostart unless the marker exists; after a successful enable writes the marker
  // "1", creating its folder. The marker is never compared with the entry.
  void enable_once() const;

 private:
  UserFolders folders_;
  std::filesystem::path exe_;
};

}  // namespace ovra::desktop
