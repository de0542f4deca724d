#include "ovra/desktop/gtk/program.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ovra/desktop/app.hpp"
#include "ovra/desktop/autostart.hpp"
#include "ovra/desktop/commands.hpp"
#include "ovra/desktop/context.hpp"
#include "ovra/desktop/gtk/desktop_notifications.hpp"
#include "ovra/desktop/gtk/main_thread.hpp"
#include "ovra/desktop/gtk/program_icon.hpp"
#include "ovra/desktop/gtk/shell.hpp"
#include "ovra/desktop/gtk/sni_tray.hpp"
#include "ovra/desktop/process.hpp"
#include "ovra/desktop/setup.hpp"
#include "ovra/desktop/tray_menu.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::desktop::gtk {

namespace {

// Setup mode and a session without a bus have no tray icon.
class NoTray final : public TrayHost {
 public:
  bool has_icon() override { return false; }
  std::optional<double> primary_monitor_scale() override { return std::nullopt; }
  bool light_theme() override { return false; }
  void set_image(std::string_view) override {}
  void set_tooltip(std::string_view) override {}
  bool set_menu(const Menu&) override { return false; }
};

struct Program {
  ProgramOptions options;
  bool setup = false;
  bool tray_only = false;
  bool started = false;
  int exit_code = 0;
  GtkApplication* gtk_app = nullptr;
  runtime::Runtime runtime{1};
  std::shared_ptr<Clock> clock = std::make_shared<runtime::RealTimeSource>();
  std::shared_ptr<PopoverClock> popover_clock = std::make_shared<PopoverClock>();
  std::shared_ptr<Shell> shell;
  std::shared_ptr<SniTray> tray;
  std::shared_ptr<SetupCommands> setup_commands;
  std::shared_ptr<CommandRouter> router;  // its commands hold the shell and the setup commands
  DesktopApp app;

  std::shared_ptr<const Autostart> autostart() const {
    auto folders = user_folders(std::getenv("XDG_CONFIG_HOME"), std::getenv("XDG_DATA_HOME"),
                                std::getenv("HOME"));
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!folders || ec) return nullptr;
    return std::make_shared<const Autostart>(std::move(*folders), std::move(exe));
  }

  void set_up() {
    set_program_icon();
    Shell::Options shell_options;
    const AssetTable* table = options.frontend;
    shell_options.serve = [table](std::string_view target) { return serve_asset(*table, target); };
    shell_options.clock = clock;
    shell_options.popover_clock = popover_clock;
    shell_options.quit = [this](int code) {
      exit_code = code;
      // Gone from the screen now, whatever a setup step or its prompt is still doing: the steps
      // end without being waited for.
      if (setup_commands) setup_commands->stop();
      if (shell) {
        for (const char* label : {"setup", "main", "popover"}) {
          if (GtkWidget* window = shell->window(label)) gtk_widget_hide(window);
        }
        gdk_display_flush(gdk_display_get_default());
      }
      g_application_quit(G_APPLICATION(gtk_app));
    };
    auto bridge = std::make_shared<Bridge>(options.socket_path);
    shell_options.panel_url = [bridge] { return web_panel_address(*bridge); };
    shell_options.open_external = [xdg_open = SetupEnv{}.xdg_open](const std::string& url) {
      // A browser started as root would run the whole web as root.
      if (::geteuid() != 0) (void)start_detached(Command{xdg_open, {url}});
    };
    shell = std::make_shared<Shell>(std::move(shell_options));

    app.executor = runtime.executor();
    app.clock = clock;
    app.bridge = bridge;
    app.notifier = std::make_shared<Notifier>(clock);
    app.tray_cache = std::make_shared<TrayCache>();
    app.frontend = shell;
    // The bus GApplication connected to once while it registered, before the loop ran; nothing
    // on the loop asks for it again.
    app.notifications = std::make_shared<DesktopNotifications>(
        g_application_get_dbus_connection(G_APPLICATION(gtk_app)));
    app.windows = shell;
    app.tray = std::make_shared<NoTray>();

    SetupEnv env = system_setup_env();
    std::weak_ptr<Shell> weak_shell = shell;
    env.emit_pairing_event = [weak_shell](nlohmann::json event) {
      run_on_main([weak_shell, event = std::move(event)] {
        if (auto s = weak_shell.lock()) s->emit_to("setup", "setup:pair", event);
      });
    };
    env.quit = [weak_shell](int code) {
      if (auto s = weak_shell.lock()) s->quit(code);
    };
    setup_commands = std::make_shared<SetupCommands>(std::move(env));
    router = std::make_shared<CommandRouter>();
    add_application_operations(*router, autostart());
    add_frontend_commands(*router, app, setup_commands);
    shell->add_window_operations(*router);
    shell->set_router(router);

    // Both windows exist from the start, hidden; the popover is placed before each showing. Their
    // pages load when they are first shown: a tray program that nobody opens runs no web process.
    for (const WindowDef& def : startup_windows()) {
      shell->create_window(def, Shell::PageLoad::OnFirstShow);
    }
    if (setup) {
      if (!shell->create_window(setup_window())) {
        std::fputs("falha ao abrir a janela de instalação\n", stderr);
        std::exit(1);
      }
      spawn_bridge();
      return;
    }

    if (const auto a = autostart()) a->enable_once();

    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk_app))) {
      tray = std::make_shared<SniTray>(
          bus, "ovra",
          SniTray::Handlers{[this](const IconArea& icon) { shell->on_tray_click(icon); },
                            [this](std::string_view id) { on_menu_event(app, id); }});
      app.tray = tray;
      const Snapshot empty;
      tray->set_image(tray_icon_for(*tray, tray_kind(empty), 0));
      tray->set_tooltip(tray_tooltip(empty));
      (void)tray->set_menu(build_tray_menu(empty));
    }

    const bool bound = bind_global_shortcut(
        [](void* data) { static_cast<Program*>(data)->shell->on_shortcut(); }, this);
    if (!bound) {
      std::fputs("atalho Ctrl+Shift+T indisponível: o atalho já está em uso ou a tela não é X11\n",
                 stderr);
    }
    if (!tray_only) shell->show_main(std::nullopt);
    spawn_bridge();
    runtime::spawn(app.executor, animate_tray(app), "tray animation");
  }

  void spawn_bridge() { runtime::spawn(app.executor, run_bridge(app), "bridge"); }
};

}  // namespace

int run_program(int argc, char** argv, ProgramOptions options) {
  const std::vector<std::string> args(argv, argv + argc);
  auto program = std::make_unique<Program>();
  program->options = std::move(options);
  if (program->options.frontend == nullptr) program->options.frontend = &frontend_assets();
  program->setup = is_setup_mode(args);
  program->tray_only = is_tray_start(args);

  // Outside setup mode a second start in the same session only activates the running copy.
  const std::string id(kAppIdentifier);
  program->gtk_app = gtk_application_new(
      id.c_str(), program->setup ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(program->gtk_app, "activate", G_CALLBACK(+[](GApplication* a, gpointer data) {
                     auto* p = static_cast<Program*>(data);
                     if (p->started) {
                       p->shell->show_main(std::nullopt);
                       return;
                     }
                     p->started = true;
                     g_application_hold(a);  // the program ends only when it asks to
                     p->set_up();
                   }),
                   program.get());
  program->runtime.start();
  // Our own flags are read above; GApplication sees none of them.
  char* own_name[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(program->gtk_app), 1, own_name);
  const int code = status != 0 ? status : program->exit_code;
  program->runtime.shutdown();
  program->router.reset();
  program->setup_commands.reset();
  program->tray.reset();
  program->shell.reset();
  g_object_unref(program->gtk_app);
  return code;
}

}  // namespace ovra::desktop::gtk
