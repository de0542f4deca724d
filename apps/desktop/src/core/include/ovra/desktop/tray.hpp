#pragma once

// What the tray icon shows for a snapshot of the agent: its state, status text, tooltip, image
// and when its menu is rebuilt; and the animation while the agent is connecting.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/desktop/bridge_state.hpp"
#include "ovra/desktop/sinks.hpp"

namespace ovra::desktop {

struct DesktopApp;

enum class TrayKind : std::uint8_t { Online, Syncing, Printing, Polling, Error, Paused };

// "online", "syncing", ...: the first word of the kind's image names.
[[nodiscard]] std::string_view kind_name(TrayKind kind) noexcept;

// Readings of a snapshot; each is total (a missing or mistyped field takes its default).
[[nodiscard]] std::string connection_state(const Snapshot& s);
[[nodiscard]] bool is_paused(const Snapshot& s);
[[nodiscard]] std::uint64_t queue_length(const Snapshot& s);
[[nodiscard]] std::optional<std::string> printer_name(const nlohmann::json& printer);
[[nodiscard]] std::vector<std::string> printer_names(const Snapshot& s);
[[nodiscard]] const nlohmann::json* first_printer_in_error(const Snapshot& s);
[[nodiscard]] std::string station_label(const Snapshot& s);

[[nodiscard]] TrayKind tray_kind(const Snapshot& s);
[[nodiscard]] std::string status_text(const Snapshot& s);
[[nodiscard]] std::string tray_tooltip(const Snapshot& s);
// The text that describes the menu a snapshot gives; the menu is rebuilt when it changes.
[[nodiscard]] std::string menu_summary(const Snapshot& s);

// "online-16-dark", "syncing-3-32-light": `frame` counts only for syncing.
[[nodiscard]] std::string tray_icon_name(TrayKind kind, unsigned frame, unsigned size, bool light);
// The 52 names of the embedded images, sorted.
[[nodiscard]] std::vector<std::string> tray_icon_names();
// 32 pixels on a primary monitor scaled 1.5 or more, else 16.
[[nodiscard]] unsigned tray_icon_size(std::optional<double> primary_scale) noexcept;
// The image name for the host's current monitor scale and theme.
[[nodiscard]] std::string tray_icon_for(TrayHost& host, TrayKind kind, unsigned frame);

// The tray's shared state.
class TrayCache {
 public:
  [[nodiscard]] TrayKind kind() const noexcept { return kind_.load(); }

 private:
  friend void refresh_tray(const DesktopApp& app, const Snapshot& snapshot);
  friend asio::awaitable<void> animate_tray(DesktopApp app);

  std::atomic<TrayKind> kind_{TrayKind::Online};
  // Orders the refresh's image after any animation frame of the kind it replaced.
  std::mutex image_mu_;
  std::mutex menu_mu_;  // "menu"
  std::string menu_summary_;
};

// Applies a snapshot to the tray icon: kind, image (frame 0), tooltip, and the menu when what
// it shows changed.
void refresh_tray(const DesktopApp& app, const Snapshot& snapshot);

// Never ends: while the kind is syncing the image steps through its 8 frames every 125 ms,
// otherwise it looks again every 400 ms.
[[nodiscard]] asio::awaitable<void> animate_tray(DesktopApp app);

}  // namespace ovra::desktop
