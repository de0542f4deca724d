#include "ovra/desktop/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ovra/desktop/grants.hpp"
#include "ovra/desktop/gtk/main_thread.hpp"
#include "ovra/desktop/gtk/theme.hpp"

namespace ovra::desktop::gtk {

using nlohmann::json;

namespace {

constexpr const char* kReplyBody =
    "if (window.__ovra) window.__ovra.reply(JSON.parse(id), ok === 'true', JSON.parse(value));";
constexpr const char* kEmitBody =
    "if (window.__ovra) window.__ovra.emit(name, JSON.parse(payload));";

template <class J>
std::string dump(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Calls a fixed function body with named values; the page's own code reads them as variables.
// Every value travels as a text (this WebKit refuses booleans as arguments).
void call_function(WebKitWebView* view, const char* body,
                   std::initializer_list<std::pair<const char*, GVariant*>> args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : args) g_variant_builder_add(&builder, "{sv}", name, value);
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&builder),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

// What a view shows now: anything else than our own page gets none of our calls.
bool shows_own_page(WebKitWebView* view) {
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr && is_own_page(uri);
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& media_type,
             std::string body, const std::optional<std::string>& csp) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& answer = *static_cast<const std::function<AssetResponse(std::string_view)>*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || path == nullptr || !is_own_page(uri) || !answer) {
    return respond(request, 404, "text/plain; charset=utf-8", "não encontrado", std::nullopt);
  }
  AssetResponse r = answer(path);
  respond(request, r.status, r.media_type, std::move(r.body), r.content_security_policy);
}

// The colour scheme the web view gives its pages (their prefers-color-scheme), by the rule the
// view applies to the GTK settings and theme.
bool pages_are_dark(GtkWidget* widget) {
  if (settings_prefer_dark(gtk_widget_get_settings(widget))) return true;
  const char* env = g_getenv("GTK_THEME");
  return env != nullptr && g_str_has_suffix(env, ":dark");
}

// Until the view's first frame the window's own background shows (a grey in a dark GTK theme):
// the window and the view take the colour at the top of the page instead. Returns the window's
// style, for a window that may turn clear again; none when the window has no such colour.
GtkCssProvider* paint_behind_page(GtkWidget* window, WebKitWebView* view, const WindowDef& def) {
  const std::string colour(pages_are_dark(window) ? def.dark_backdrop : def.light_backdrop);
  GdkRGBA rgba{};
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return nullptr;
  webkit_web_view_set_background_color(view, &rgba);
  const std::string rule = "window { background-color: " + colour + "; }";
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  return css;
}

// The page learns whether it is drawn over the desktop (translucent, rounded) or opaque, from
// a class on its root: at its start, before its first frame, and at once when that changes.
constexpr const char* kOpaqueBody =
    "document.documentElement.classList.toggle('opaque', opaque === 'true');";

void tell_page_opaque(WebKitWebView* view, bool opaque) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_remove_all_scripts(content);
  // At the document's start its root may not be there yet.
  const std::string script =
      std::string(
          "(() => { const set = () => document.documentElement.classList.toggle("
          "'opaque', ") +
      (opaque ? "true" : "false") +
      "); if (document.documentElement) return set(); new MutationObserver((_, o) => { "
      "if (document.documentElement) { o.disconnect(); set(); } }).observe(document, "
      "{ childList: true }); })();";
  WebKitUserScript* at_start =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, at_start);
  webkit_user_script_unref(at_start);
  if (shows_own_page(view)) {
    call_function(view, kOpaqueBody, {{"opaque", g_variant_new_string(opaque ? "true" : "false")}});
  }
}

// A window the user cannot resize: the window manager is told it has exactly this size.
void hold_size(GtkWindow* win, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(win, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(win, width, height);
}

// The work area (physical pixels) of the monitor under the icon, else of the primary one.
std::optional<PixelRect> work_area_by(GtkWidget* popover, const PixelRect& icon, double s) {
  GdkDisplay* display = gtk_widget_get_display(popover);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(icon.x / s),
                                                         static_cast<int>(icon.y / s));
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  return PixelRect{work.x * s, work.y * s, work.width * s, work.height * s};
}

PixelRect physical(const IconArea& icon, double s) {
  const double k = icon.physical ? 1.0 : s;
  return {icon.x * k, icon.y * k, icon.width * k, icon.height * k};
}

// The popover's height for a page's request: its own, no taller than the work area by `icon`.
int popover_height(GtkWidget* popover, const IconArea& icon, int height) {
  const double s = gtk_widget_get_scale_factor(popover);
  const auto area = work_area_by(popover, physical(icon, s), s);
  if (!area) return height;
  const int most = static_cast<int>(popover_max_height(*area, s) / s);
  return std::max(1, std::min(height, most));
}

Json rect_json(double x, double y, const char* a, const char* b) {
  Json r = Json::object();
  r[a] = x;
  r[b] = y;
  return r;
}

// A monitor in physical pixels: {"name", "position", "size", "work_area", "scale_factor"}.
Json monitor_json(GdkMonitor* monitor) {
  const double s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  Json m = Json::object();
  m["name"] = model != nullptr ? Json(model) : Json();
  m["position"] = rect_json(area.x * s, area.y * s, "x", "y");
  m["size"] = rect_json(area.width * s, area.height * s, "width", "height");
  m["work_area"] = {{"position", rect_json(work.x * s, work.y * s, "x", "y")},
                    {"size", rect_json(work.width * s, work.height * s, "width", "height")}};
  m["scale_factor"] = s;
  return m;
}

double number_arg(const Json& args, const char* key, std::string& error) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_number()) return it->get<double>();
  }
  error = std::string("argumento ausente: ") + key;
  return 0;
}

}  // namespace

struct Shell::Window {
  enum class OnClose { Hide, Quit, Destroy };
  Shell* shell = nullptr;
  WindowDef def;
  std::string label;
  std::uint64_t serial = 0;  // which window of this label
  OnClose on_close = OnClose::Destroy;
  // The last size the program asked for (logical): the window's own lags behind until the
  // window manager has carried it out.
  int width = 0;
  int height = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // none until the page is first needed
  // A translucent window drawn opaque for a screen without a compositor: its background.
  GtkCssProvider* opaque_style = nullptr;
  bool loaded = false;  // the page's first load has ended
  // What waits for the page: a window shown before its page is in it would show up empty.
  std::vector<std::function<void(Window&)>> when_loaded;
};

Shell::Shell(Options options) : options_(std::move(options)) {
  context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), serve,
                                         &options_.serve, nullptr);
}

Shell::~Shell() {
  *alive_ = false;
  for (auto& [label, w] : windows_) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  windows_.clear();
  g_object_unref(context_);
}

Shell::Window* Shell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->window == nullptr ? nullptr : it->second.get();
}

GtkWidget* Shell::window(std::string_view label) const {
  Window* w = find(label);
  return w ? w->window : nullptr;
}

WebKitWebView* Shell::view(std::string_view label) const {
  Window* w = find(label);
  return w ? w->view : nullptr;
}

bool Shell::create_window(const WindowDef& def, PageLoad load) {
  if (find(def.label) != nullptr) return false;
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->def = def;
  w->label = std::string(def.label);
  w->serial = ++next_serial_;
  if (def.label == "main") w->on_close = Window::OnClose::Hide;
  if (def.label == "setup") w->on_close = Window::OnClose::Quit;
  const auto width = static_cast<int>(def.width);
  const auto height = static_cast<int>(def.height);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return false;
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, std::string(def.title).c_str());
  if (def.min_width > 0 || def.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(def.min_width);
    hints.min_height = static_cast<int>(def.min_height);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, def.resizable);
  if (def.resizable) {
    gtk_window_set_default_size(win, width, height);
  } else {
    // GTK never lets a window the user cannot resize get smaller than its default size: such a
    // window gets none, only the program's sizes.
    hold_size(win, width, height);
  }
  w->width = width;
  w->height = height;
  gtk_window_set_decorated(win, def.decorations);
  gtk_window_set_skip_taskbar_hint(win, !def.taskbar);
  gtk_window_set_skip_pager_hint(win, !def.taskbar);
  gtk_window_set_keep_above(win, def.always_on_top);
  if (def.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                       auto* self = static_cast<Window*>(data);
                       if (self->view != nullptr) match_compositing(*self);
                     }),
                     w.get());
    // Once the server has taken the window away or made it smaller, not before: what it
    // uncovered is drawn anew only after that.
    const auto uncovered = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
      auto* self = static_cast<Window*>(data);
      self->shell->redraw_beneath(*self);
      return FALSE;
    };
    g_signal_connect(window, "unmap-event", G_CALLBACK(uncovered), w.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(uncovered), w.get());
  }

  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Window*>(data);
                     switch (self->on_close) {
                       case Window::OnClose::Hide:
                         self->shell->conceal(*self);
                         return TRUE;
                       case Window::OnClose::Quit:
                         self->shell->quit(0);
                         return TRUE;
                       case Window::OnClose::Destroy:
                         return FALSE;
                     }
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(self->window),
                                                          self);
                     if (self->opaque_style != nullptr) g_clear_object(&self->opaque_style);
                     // A new window of this label replaces this entry; the page's late messages
                     // must not reach it.
                     if (self->view != nullptr) {
                       g_signal_handlers_disconnect_by_data(
                           webkit_web_view_get_user_content_manager(self->view), self);
                     }
                     self->window = nullptr;
                     self->view = nullptr;
                     self->when_loaded.clear();
                     self->shell->create_waiting_views();
                   }),
                   w.get());
  if (w->label == "popover") {
    g_signal_connect(window, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Window*>(data)->shell->on_popover_focus_lost();
                       return FALSE;
                     }),
                     w.get());
  }

  w->window = window;
  Window& made = *w;
  // Replaces the entry of a window that was destroyed; its handlers went with its widgets.
  windows_.insert_or_assign(std::string(def.label), std::move(w));
  if (load == PageLoad::AtOnce || def.visible) create_view(made);
  if (def.visible) gtk_window_present(win);
  return true;
}

void Shell::create_view(Window& w) {
  GtkWidget* window = w.window;
  const WindowDef& def = w.def;
  // Every page of the program in one web process: a view related to one that exists shares its
  // process instead of starting one of its own. Only to a view whose page has loaded: a view
  // related to one whose process is still starting may never load its page, so it waits.
  WebKitWebView* related = nullptr;
  bool starting = false;
  for (const auto& [label, other] : windows_) {
    if (other.get() == &w || other->view == nullptr) continue;
    if (other->loaded) {
      related = other->view;
      break;
    }
    starting = true;
  }
  if (related == nullptr && starting) {
    if (std::ranges::find(views_waiting_, w.label) == views_waiting_.end()) {
      views_waiting_.push_back(w.label);
    }
    return;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ovra", G_CALLBACK(&Shell::on_message), &w);
  webkit_user_content_manager_register_script_message_handler(content, "ovra");
  // A related view takes its context from the view it is related to.
  auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                   ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "user-content-manager", content, nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                  "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  w.view = view;
  if (def.transparent) {
    match_compositing(w);
  } else if (GtkCssProvider* css = paint_behind_page(window, view, def)) {
    g_object_unref(css);
  }

  // A new page in the same window: answers still owed to the old page must not reach it.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) self->serial = ++self->shell->next_serial_;
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     self->loaded = true;
                     Shell* shell = self->shell;
                     auto waiting = std::exchange(self->when_loaded, {});
                     for (auto& act : waiting) act(*self);
                     shell->create_waiting_views();
                   }),
                   &w);

  // The web process gone (killed, crashed) takes the page with it: it loads anew, and a showing
  // waits for it as for the first load instead of showing an empty window.
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* dead, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Window*>(data);
        std::fprintf(stderr, "janela %s: processo web terminou (%d), a recarregar\n",
                     self->label.c_str(), static_cast<int>(reason));
        self->loaded = false;
        webkit_web_view_reload(dead);
      }),
      &w);

  // The load ends all the same, and the window shows what the view has (its error page, or
  // nothing for a load it refused): said here, since nothing else tells of it.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                  gpointer data) -> gboolean {
                     std::fprintf(stderr, "janela %s: falha ao carregar %s: %s\n",
                                  static_cast<Window*>(data)->label.c_str(),
                                  uri != nullptr ? uri : "", error->message);
                     return FALSE;
                   }),
                   &w);

  // Only our own pages, in every frame: another address would receive our events.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), &w);
  webkit_web_view_load_uri(view, app_page_url(def.page).c_str());
}

int Shell::on_decide_policy(void* /*view*/, void* decision, int type, void* user_data) {
  auto* w = static_cast<Window*>(user_data);
  auto* policy = static_cast<WebKitPolicyDecision*>(decision);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(policy));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string address = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(address)) {
    webkit_policy_decision_use(policy);
    return TRUE;
  }
  // A link the operator followed goes to the browser; what a page does by itself goes nowhere.
  const bool by_hand =
      webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (by_hand && address.starts_with("https://") && w->shell->options_.open_external) {
    w->shell->options_.open_external(address);
  }
  webkit_policy_decision_ignore(policy);
  return TRUE;
}

void Shell::on_message(void* /*manager*/, void* result, void* user_data) {
  auto* w = static_cast<Window*>(user_data);
  JSCValue* value =
      webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(result));
  if (w->view == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  w->shell->handle_message(*w, text);
  g_free(text);
}

void Shell::handle_message(Window& w, std::string_view text) {
  const char* page = webkit_web_view_get_uri(w.view);
  const Caller caller{w.label, page != nullptr ? page : ""};
  const auto router = router_.lock();
  if (!router) {
    const Json message = Json::parse(text, nullptr, false);
    if (message.is_object() && message.contains("id") && message["id"].is_number()) {
      reply(w.label, w.serial, dump(message["id"]), false, dump(Json("comando desconhecido")));
    }
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  router->dispatch_message(
      caller, text,
      [this, alive, label = w.label, serial = w.serial](const Json& id, bool ok, Json value) {
        run_on_main([this, alive, label, serial, id = dump(id), ok, value = dump(value)] {
          if (auto a = alive.lock(); a && *a) reply(label, serial, id, ok, value);
        });
      });
}

void Shell::reply(const std::string& label, std::uint64_t serial, const std::string& id, bool ok,
                  const std::string& value) {
  Window* w = find(label);
  if (w == nullptr || w->serial != serial || !shows_own_page(w->view)) return;
  call_function(w->view, kReplyBody,
                {{"id", g_variant_new_string(id.c_str())},
                 {"ok", g_variant_new_string(ok ? "true" : "false")},
                 {"value", g_variant_new_string(value.c_str())}});
}

std::optional<Json> Shell::window_operation(Window& w, std::string_view op, const Json& args,
                                            std::string& error) {
  GtkWindow* win = GTK_WINDOW(w.window);
  GtkWidget* widget = w.window;
  const double s = gtk_widget_get_scale_factor(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (op == "window.hide") {
    conceal(w);
    return nullptr;
  }
  if (op == "window.close") {
    gtk_window_close(win);
    return nullptr;
  }
  if (op == "window.minimize") {
    gtk_window_iconify(win);
    return nullptr;
  }
  if (op == "window.toggle_maximize" || op == "window.internal_toggle_maximize") {
    if (w.def.maximizable) {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    }
    return nullptr;
  }
  if (op == "window.start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    gint x = 0;
    gint y = 0;
    if (seat != nullptr && gdk != nullptr) {
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    }
    return nullptr;
  }
  if (op == "window.set_size") {
    const double width = number_arg(args, "width", error);
    const double height = number_arg(args, "height", error);
    if (!error.empty()) return std::nullopt;
    const int asked_width = std::max(1, static_cast<int>(std::lround(width)));
    const int asked_height = std::max(1, static_cast<int>(std::lround(height)));
    if (w.label == "popover" && popover_icon_) {
      // The popover stays by the icon it was opened from: a new height places it anew from
      // there, so that it grows and shrinks at the edge away from the panel.
      const int fitted = popover_height(widget, *popover_icon_, asked_height);
      resize(w, asked_width, fitted);
      place_popover_now(widget, *popover_icon_, asked_width, fitted);
      return nullptr;
    }
    resize(w, asked_width, asked_height);
    return nullptr;
  }
  if (op == "window.set_position") {
    const double x = number_arg(args, "x", error);
    const double y = number_arg(args, "y", error);
    if (!error.empty()) return std::nullopt;
    gtk_window_move(win, static_cast<int>(std::lround(x / s)),
                    static_cast<int>(std::lround(y / s)));
    return nullptr;
  }
  if (op == "window.outer_position" || op == "window.inner_position") {
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(win, &x, &y);
    return rect_json(x * s, y * s, "x", "y");
  }
  if (op == "window.outer_size" || op == "window.inner_size") {
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(win, &width, &height);
    return rect_json(width * s, height * s, "width", "height");
  }
  if (op == "window.scale_factor") return s;
  if (op == "window.title")
    return std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (op == "window.is_visible") return static_cast<bool>(gtk_widget_get_visible(widget));
  if (op == "window.is_focused") return static_cast<bool>(gtk_window_is_active(win));
  if (op == "window.is_maximized") return static_cast<bool>(gtk_window_is_maximized(win));
  if (op == "window.is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (op == "window.is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (op == "window.is_decorated") return static_cast<bool>(gtk_window_get_decorated(win));
  if (op == "window.is_resizable") return static_cast<bool>(gtk_window_get_resizable(win));
  if (op == "window.is_maximizable") return w.def.maximizable;
  if (op == "window.is_minimizable" || op == "window.is_closable" || op == "window.is_enabled") {
    return true;
  }
  if (op == "window.is_always_on_top") return w.def.always_on_top;
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (op == "window.theme") {
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    }
    return dark ? "dark" : "light";
  }
  if (op == "window.cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    gint x = 0;
    gint y = 0;
    if (seat != nullptr) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return rect_json(x * s, y * s, "x", "y");
  }
  if (op == "window.get_all_windows") {
    Json labels = Json::array();
    for (const auto& [label, other] : windows_) {
      if (other->window != nullptr) labels.push_back(label);
    }
    return labels;
  }
  if (op == "window.current_monitor" || op == "window.primary_monitor" ||
      op == "window.monitor_from_point") {
    GdkMonitor* monitor = nullptr;
    if (op == "window.primary_monitor") {
      monitor = gdk_display_get_primary_monitor(display);
    } else if (op == "window.current_monitor") {
      if (gdk != nullptr) monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
      const double x = number_arg(args, "x", error);
      const double y = number_arg(args, "y", error);
      if (!error.empty()) return std::nullopt;
      monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(x / s),
                                                 static_cast<int>(y / s));
    }
    return monitor != nullptr ? monitor_json(monitor) : Json();
  }
  if (op == "window.available_monitors") {
    Json monitors = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) monitors.push_back(monitor_json(m));
    }
    return monitors;
  }
  error = "operação indisponível nesta plataforma: " + std::string(op);
  return std::nullopt;
}

void Shell::add_window_operations(CommandRouter& router) {
  std::weak_ptr<bool> alive = alive_;
  for (std::string_view op : granted_shell_operations()) {
    if (!op.starts_with("window.")) continue;
    // Operations run on the main thread, where the router dispatches.
    router.add_shell_operation(
        std::string(op), [this, alive, op](const Caller& caller, const Json& args, Responder r) {
          if (auto a = alive.lock(); !a || !*a) return r.reject("janela indisponível");
          Window* w = find(caller.window_label);
          if (w == nullptr) return r.reject("janela indisponível");
          std::string error;
          auto result = window_operation(*w, op, args, error);
          if (result) return r.resolve(std::move(*result));
          r.reject(error);
        });
  }
  router.add_command("show_main", [this](const Caller&, const Json& args, Responder r) {
    std::optional<std::string> page;
    if (auto it = args.find("page"); it != args.end() && it->is_string())
      page = it->get<std::string>();
    show_main(std::move(page));
    r.resolve(nullptr);
  });
  router.add_command("hide_popover", [this](const Caller&, const Json&, Responder r) {
    hide_popover();
    r.resolve(nullptr);
  });
}

void Shell::emit_to(std::string_view label, std::string_view event, const json& payload) {
  Window* w = find(label);
  if (w == nullptr || !shows_own_page(w->view)) return;
  call_function(w->view, kEmitBody,
                {{"name", g_variant_new_string(std::string(event).c_str())},
                 {"payload", g_variant_new_string(dump(payload).c_str())}});
}

void Shell::emit_all(std::string_view event, json payload) {
  std::weak_ptr<bool> alive = alive_;
  run_on_main([this, alive, event = std::string(event), payload = std::move(payload)] {
    if (auto a = alive.lock(); !a || !*a) return;
    for (auto& [label, w] : windows_) {
      if (w->window != nullptr) emit_to(label, event, payload);
    }
  });
}

void Shell::show_main(std::optional<std::string> page) {
  std::weak_ptr<bool> alive = alive_;
  run_on_main([this, alive, page = std::move(page)] {
    if (auto a = alive.lock(); a && *a) show_main_now(page);
  });
}

void Shell::show_main_now(const std::optional<std::string>& page) {
  if (Window* popover = find("popover")) conceal(*popover);
  Window* main = find("main");
  if (main == nullptr) return;
  when_loaded(*main, [this, page](Window& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    gtk_widget_show(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
    if (page) emit_to("main", "nav", json(*page));
  });
}

void Shell::hide_popover() {
  std::weak_ptr<bool> alive = alive_;
  run_on_main([this, alive] {
    if (auto a = alive.lock(); !a || !*a) return;
    if (Window* popover = find("popover")) conceal(*popover);
  });
}

void Shell::when_loaded(Window& w, std::function<void(Window&)> act) {
  if (w.loaded) return act(w);
  w.when_loaded.push_back(std::move(act));
  if (w.view == nullptr) create_view(w);
}

void Shell::create_waiting_views() {
  for (const std::string& label : std::exchange(views_waiting_, {})) {
    if (Window* w = find(label); w != nullptr && w->view == nullptr) create_view(*w);
  }
}

void Shell::conceal(Window& w) {
  w.when_loaded.clear();  // a showing still waiting for the page is called off too
  gtk_widget_hide(w.window);
}

// Without a compositor a window keeps no picture of itself, and a web view that has nothing new
// to draw leaves what another window uncovered blank: the others draw again.
void Shell::redraw_beneath(const Window& moved) {
  if (gdk_screen_is_composited(gtk_widget_get_screen(moved.window))) return;
  for (const auto& [label, other] : windows_) {
    if (other.get() == &moved || other->window == nullptr) continue;
    if (!gtk_widget_get_visible(other->window)) continue;
    gtk_widget_queue_draw(other->window);
    if (other->view != nullptr) gtk_widget_queue_draw(GTK_WIDGET(other->view));
  }
}

void Shell::match_compositing(Window& w) {
  GtkWidget* window = w.window;
  GdkScreen* screen = gtk_widget_get_screen(window);
  const bool clear = gdk_screen_is_composited(screen) &&
                     gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen);
  if (w.opaque_style != nullptr) {
    gtk_style_context_remove_provider(gtk_widget_get_style_context(window),
                                      GTK_STYLE_PROVIDER(w.opaque_style));
    g_clear_object(&w.opaque_style);
  }
  if (clear) {
    const GdkRGBA none{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &none);
  } else {
    w.opaque_style = paint_behind_page(window, w.view, w.def);
  }
  gtk_widget_set_app_paintable(window, clear);
  tell_page_opaque(w.view, !clear);
  gtk_widget_queue_draw(window);
}

void Shell::open_panel() {
  hide_popover();
  const std::string uri = options_.panel_url ? options_.panel_url() : std::string();
  if (uri.empty()) return;
  // The one way out to the browser, which never starts one as root.
  std::weak_ptr<bool> alive = alive_;
  run_on_main([this, alive, uri] {
    if (auto a = alive.lock(); a && *a && options_.open_external) options_.open_external(uri);
  });
}

void Shell::quit(int code) {
  std::weak_ptr<bool> alive = alive_;
  run_on_main([this, alive, code] {
    if (auto a = alive.lock(); a && *a && options_.quit) options_.quit(code);
  });
}

void Shell::on_shortcut() { show_main_now(std::nullopt); }

void Shell::on_popover_focus_lost() {
  GtkWidget* popover = window("popover");
  // A popover already hidden (by show_main, say) has no focus to take back.
  if (popover == nullptr || !options_.popover_clock || !gtk_widget_get_visible(popover)) return;
  options_.popover_clock->on_focus_lost(options_.clock->steady_now(),
                                        [this, popover](PopoverClock::FocusLoss answer) {
                                          if (answer == PopoverClock::FocusLoss::TakeFocusBack) {
                                            gtk_window_present(GTK_WINDOW(popover));
                                          } else {
                                            conceal(*find("popover"));
                                          }
                                        });
}

void Shell::on_tray_click(const IconArea& icon) {
  Window* found = find("popover");
  if (found == nullptr) return;
  Window& w = *found;
  GtkWidget* popover = w.window;
  const bool visible = gtk_widget_get_visible(popover);
  if (visible && gtk_window_is_active(GTK_WINDOW(popover))) {
    conceal(w);
    return;
  }
  if (!options_.popover_clock ||
      !options_.popover_clock->begin_show(options_.clock->steady_now(), visible)) {
    return;
  }
  const double s = gtk_widget_get_scale_factor(popover);
  if (popover_needs_resize(w.height * s, s)) resize(w, kPopoverWidth, kPopoverHeight);
  popover_icon_ = icon;
  place_popover_now(popover, icon, w.width, w.height);
  const bool at_once = w.loaded;
  w.when_loaded.clear();  // a click while the page still loads: still one showing
  when_loaded(w, [this, at_once](Window& shown) {
    // Shown only now, after its page's first load: the grace for taking the focus back counts
    // from here.
    if (!at_once) (void)options_.popover_clock->begin_show(options_.clock->steady_now(), true);
    GtkWindow* win = GTK_WINDOW(shown.window);
    gtk_widget_show(shown.window);
    gtk_window_deiconify(win);
    gtk_window_present(win);
    emit_to("popover", "popover:open", nullptr);
  });
}

void Shell::resize(Window& w, int width, int height) {
  if (w.def.resizable) {
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
  } else {
    hold_size(GTK_WINDOW(w.window), width, height);
  }
  w.width = width;
  w.height = height;
}

void Shell::place_popover_now(GtkWidget* popover, const IconArea& icon, int width, int height) {
  const double s = gtk_widget_get_scale_factor(popover);
  const PixelRect area_icon = physical(icon, s);
  const auto area = work_area_by(popover, area_icon, s);
  if (!area) return;
  const PopoverPosition at = place_popover(area_icon, width * s, height * s, *area, s);
  gtk_window_move(GTK_WINDOW(popover), static_cast<int>(std::lround(at.x / s)),
                  static_cast<int>(std::lround(at.y / s)));
}

}  // namespace ovra::desktop::gtk
