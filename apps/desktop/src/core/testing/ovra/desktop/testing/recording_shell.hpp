#pragma once

// Every seam of the shell in one recorder: front-end events, notifications, the tray icon and
// the windows, logged in the order they happened as short texts:
//   emit agent:link {"linked":true,...}   notify Title | Body   image online-16-dark
//   tooltip Ovra · Tudo certo   menu   show_main queue   show_main   open_panel   quit 0

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ovra/desktop/sinks.hpp"

namespace ovra::desktop::testing {

class RecordingShell final : public FrontendSink,
                             public NotificationSink,
                             public TrayHost,
                             public WindowActions {
 public:
  void emit_all(std::string_view event, nlohmann::json payload) override;
  void notify(std::string_view title, std::string_view body) override;
  bool has_icon() override;
  std::optional<double> primary_monitor_scale() override;
  bool light_theme() override;
  void set_image(std::string_view name) override;
  void set_tooltip(std::string_view text) override;
  bool set_menu(const Menu& menu) override;
  void show_main(std::optional<std::string> page) override;
  void open_panel() override;
  void quit(int code) override;

  // What the tray host answers.
  void set_has_icon(bool v);
  void set_scale(std::optional<double> v);
  void set_light(bool v);
  void set_menu_builds(bool v);

  [[nodiscard]] std::vector<std::string> log() const;
  // The entries that start with `prefix`.
  [[nodiscard]] std::vector<std::string> entries(std::string_view prefix) const;
  [[nodiscard]] std::optional<Menu> last_menu() const;
  void clear();
  // Waits until `done(log)` holds; false after the guard limit.
  [[nodiscard]] bool wait_for(
      const std::function<bool(const std::vector<std::string>&)>& done) const;
  // Waits until at least `n` entries start with `prefix`.
  [[nodiscard]] bool wait_count(std::string_view prefix, std::size_t n) const;

 private:
  void add(std::string entry);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> log_;
  std::optional<Menu> menu_;
  bool has_icon_ = true;
  std::optional<double> scale_;
  bool light_ = false;
  bool menu_builds_ = true;
};

}  // namespace ovra::desktop::testing
