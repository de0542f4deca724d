/*
 * Implements RecordingShell. Each shell call appends a short text to log_ under mu_ and wakes cv_,
 * while the tray-host queries return values the test set beforehand. Tests read the log, filter it
 * by prefix, or block in wait_for and wait_count until a predicate over the log holds or kGuard
 * passes.
 */
#include "ovra/desktop/testing/recording_shell.hpp"

#include "ovra/ipc_client/testing/fake_server.hpp"

namespace ovra::desktop::testing {

void RecordingShell::add(std::string entry) {
  {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
  }
  // Notifies after releasing mu_, so woken waiters can take the lock at once.
  cv_.notify_all();
}

void RecordingShell::emit_all(std::string_view event, nlohmann::json payload) {
  add("emit " + std::string(event) + " " + payload.dump());
}
void RecordingShell::notify(std::string_view title, std::string_view body) {
  add("notify " + std::string(title) + " | " + std::string(body));
}
bool RecordingShell::has_icon() {
  std::lock_guard lock(mu_);
  return has_icon_;
}
std::optional<double> RecordingShell::primary_monitor_scale() {
  std::lock_guard lock(mu_);
  return scale_;
}
bool RecordingShell::light_theme() {
  std::lock_guard lock(mu_);
  return light_;
}
void RecordingShell::set_image(std::string_view name) { add("image " + std::string(name)); }
void RecordingShell::set_tooltip(std::string_view text) { add("tooltip " + std::string(text)); }
bool RecordingShell::set_menu(const Menu& menu) {
  {
    std::lock_guard lock(mu_);
    // A failed build logs "menu failed" and keeps the earlier menu in menu_.
    if (!menu_builds_) {
      log_.emplace_back("menu failed");
      return false;
    }
    // Stores a copy before logging, so last_menu already holds the menu once "menu" shows up in
    // the log.
    menu_ = menu;
  }
  add("menu");
  return true;
}
void RecordingShell::show_main(std::optional<std::string> page) {
  // With no page, the entry is a bare "show_main", which is distinct from "show_main diagnostics"
  // and other pages.
  add(page ? "show_main " + *page : "show_main");
}
void RecordingShell::open_panel() { add("open_panel"); }
void RecordingShell::quit(int code) { add("quit " + std::to_string(code)); }

void RecordingShell::set_has_icon(bool v) {
  std::lock_guard lock(mu_);
  has_icon_ = v;
}
void RecordingShell::set_scale(std::optional<double> v) {
  std::lock_guard lock(mu_);
  scale_ = v;
}
void RecordingShell::set_light(bool v) {
  std::lock_guard lock(mu_);
  light_ = v;
}
void RecordingShell::set_menu_builds(bool v) {
  std::lock_guard lock(mu_);
  menu_builds_ = v;
}

std::vector<std::string> RecordingShell::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> RecordingShell::entries(std::string_view prefix) const {
  std::vector<std::string> out;
  // Filters a copy taken by log(), so mu_ is not held while matching.
  for (auto& e : log()) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

std::optional<Menu> RecordingShell::last_menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

void RecordingShell::clear() {
  std::lock_guard lock(mu_);
  // Empties only the log; the last menu and the scripted answers stay.
  log_.clear();
}

bool RecordingShell::wait_for(
    const std::function<bool(const std::vector<std::string>&)>& done) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, ipc_client::testing::kGuard, [&] { return done(log_); });
}

bool RecordingShell::wait_count(std::string_view prefix, std::size_t n) const {
  // Recounts the matching entries on every wake. For example, prefix "notify" with n = 2 returns
  // once two notifications are logged.
  return wait_for([&](const std::vector<std::string>& log) {
    std::size_t count = 0;
    for (const auto& e : log)
      if (e.starts_with(prefix)) ++count;
    return count >= n;
  });
}

}  // namespace ovra::desktop::testing
