#pragma once

// The windows of the desktop program: GTK windows hosting WebKit views that load the front end
// from the `ovra://app/` scheme. Pages reach the program through the script message handler
// `ovra` (one JSON text {"id", "cmd", "args"} a call) and are answered by calling
// window.__ovra.reply(id, ok, value); events reach them through window.__ovra.emit(name,
// payload). Both are function calls whose arguments travel as values, never as script text.
//
// Every member is for the GTK main thread, except where a comment says otherwise.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/desktop/autostart.hpp"
#include "ovra/desktop/gtk/assets.hpp"
#include "ovra/desktop/popover.hpp"
#include "ovra/desktop/sinks.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace ovra::desktop::gtk {

// The program's own commands (agent_call, quit, …). `reply` may be called from any thread,
// once; a reply for a window that is gone is dropped.
class CommandRouter {
 public:
  using Reply = std::function<void(bool ok, nlohmann::json value)>;
  virtual ~CommandRouter() = default;
  virtual void invoke(std::string_view window_label, std::string_view command, nlohmann::json args,
                      Reply reply) = 0;
};

struct WindowSpec {
  std::string label;
  std::string page;  // relative to ovra://app/, "index.html?view=popover"
  std::string title = "Ovra";
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool maximizable = true;
  bool decorated = false;
  bool centred = false;
  bool visible = false;
  bool taskbar = true;
  bool always_on_top = false;
  bool transparent = false;
  // What a close request does: hide the window (main), end the program (setup), or destroy it.
  enum class OnClose { Hide, Quit, Destroy } on_close = OnClose::Destroy;
};

[[nodiscard]] WindowSpec main_window_spec();
[[nodiscard]] WindowSpec popover_window_spec();
[[nodiscard]] WindowSpec setup_window_spec();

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
    std::shared_ptr<const AssetSource> assets;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<PopoverClock> popover_clock;
    std::optional<Autostart> autostart;
    std::function<std::string()> panel_url;  // the address open_panel opens
    std::function<void(int)> quit;           // ends the event loop with a code (main thread)
  };

  explicit Shell(Options options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_router(std::shared_ptr<CommandRouter> router) { router_ = std::move(router); }

  // Creates a window and starts loading its page; false when it could not be created.
  bool create_window(const WindowSpec& spec);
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
  void handle_message(Window& w, std::string_view text);
  void reply(const std::string& label, nlohmann::json id, bool ok, const nlohmann::json& value);
  [[nodiscard]] std::optional<nlohmann::json> shell_operation(Window& w, std::string_view op,
                                                              const nlohmann::json& args,
                                                              std::string& error);
  void show_main_now(const std::optional<std::string>& page);
  void place_popover_now(GtkWidget* popover, const IconArea& icon);
  [[nodiscard]] Window* find(std::string_view label) const;

  Options options_;
  std::shared_ptr<CommandRouter> router_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // Lets callbacks queued on the main loop outlive the shell without touching it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ovra::desktop::gtk
