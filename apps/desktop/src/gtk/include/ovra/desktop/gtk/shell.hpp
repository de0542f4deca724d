#pragma once

// The windows of the desktop program: GTK windows hosting WebKit views that load the front end
// from the `ovra://app/` scheme. Pages reach the program through the script message handler
// `ovra` (one JSON text {"id", "cmd", "args"} a call) and are answered by calling
// window.__ovra.reply(id, ok, value); events reach them through window.__ovra.emit(name,
// payload). Both are function calls whose arguments travel as values, never as script text.
//
// Every member is for the GTK main thread, except where a comment says otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/desktop/assets.hpp"
#include "ovra/desktop/commands.hpp"
#include "ovra/desktop/context.hpp"
#include "ovra/desktop/popover.hpp"
#include "ovra/desktop/sinks.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace ovra::desktop::gtk {

// Where a tray click happened: the icon's rectangle, in physical pixels when `physical`.
struct IconArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool physical = true;
};

class Shell final : public FrontendSink, public WindowActions {
 public:
  struct Options {
    // Answers a request of the `ovra://app/` scheme for a path (and query).
    std::function<AssetResponse(std::string_view target)> serve;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<PopoverClock> popover_clock;
    std::function<std::string()> panel_url;  // the address open_panel opens
    std::function<void(int)> quit;           // ends the event loop with a code (main thread)
    // Hands an https link a page followed, and the panel's address, to the desktop's browser
    // (main thread).
    std::function<void(const std::string& url)> open_external;
  };

  explicit Shell(Options options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Where the pages' calls go; none answers every call as unknown. Set before the first page
  // loads.
  // The caller owns it: its commands may hold the shell, which only looks it up.
  void set_router(const std::shared_ptr<const CommandRouter>& router) { router_ = router; }
  // Adds the window operations and the commands show_main and hide_popover to `router`.
  void add_window_operations(CommandRouter& router);

  // When a window's page loads: at once, or when the window is first shown (a visible window's
  // at once). Until then the window has no web view, and no web process runs for it.
  enum class PageLoad { AtOnce, OnFirstShow };

  // Creates a window; false when it could not be created. Closing `main` hides it, closing
  // `setup` ends the program with 0, closing any other destroys it. The program's windows share
  // one web process. A window that waits for its page to load is shown once it has loaded.
  bool create_window(const WindowDef& def, PageLoad load = PageLoad::AtOnce);
  [[nodiscard]] GtkWidget* window(std::string_view label) const;
  [[nodiscard]] WebKitWebView* view(std::string_view label) const;

  // Any thread.
  void emit_all(std::string_view event, nlohmann::json payload) override;
  void show_main(std::optional<std::string> page) override;
  void open_panel() override;
  void quit(int code) override;
  void hide_popover();

  // Main thread: an event to the windows of one label.
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // The handlers of the tray icon and the global shortcut (main thread).
  void on_tray_click(const IconArea& icon);
  void on_shortcut();
  void on_popover_focus_lost();

 private:
  struct Window;
  static void on_message(void* manager, void* result, void* user_data);
  static int on_decide_policy(void* view, void* decision, int type, void* user_data);
  void handle_message(Window& w, std::string_view text);
  // To the window that made the call: none once it was destroyed, even for a new one of its label.
  void reply(const std::string& label, std::uint64_t serial, const std::string& id, bool ok,
             const std::string& value);
  [[nodiscard]] std::optional<Json> window_operation(Window& w, std::string_view op,
                                                     const Json& args, std::string& error);
  void show_main_now(const std::optional<std::string>& page);
  // Logical pixels. A window the user cannot resize is held to exactly this size, so that a
  // window manager honours the program's own sizes both ways.
  void resize(Window& w, int width, int height);
  void place_popover_now(GtkWidget* popover, const IconArea& icon, int width, int height);
  [[nodiscard]] Window* find(std::string_view label) const;
  // Creates the window's view and starts loading its page, or notes it in views_waiting_.
  void create_view(Window& w);
  // The views that wait for another page to load, once one has (or its window went).
  void create_waiting_views();
  // Runs `act` once the window's page has loaded (now if it has), creating its view if need be.
  void when_loaded(Window& w, std::function<void(Window&)> act);
  // Hides the window, and calls off a showing that waits for its page.
  void conceal(Window& w);
  void redraw_beneath(const Window& moved);
  // A translucent window over a screen without a compositor shows black where it is clear: it
  // and its page are drawn opaque there instead.
  static void match_compositing(Window& w);

  Options options_;
  std::weak_ptr<const CommandRouter> router_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::uint64_t next_serial_ = 0;
  std::vector<std::string> views_waiting_;  // labels
  // The icon of the last tray click that showed the popover: every placement starts from it.
  std::optional<IconArea> popover_icon_;
  // Lets callbacks queued on the main loop outlive the shell without touching it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ovra::desktop::gtk
