// Linked beside the program's own entry into a test build of `ovra`: lets a test read its pages
// and photograph them over the session bus, under the name br.com.ovra.Probe.p<pid>.
//
//   WaitForTexts(view, texts) -> innerText   once every text (lower case) shows in the page
//   Snapshot(view, path)                     the page's visible area, as a PNG file, once its
//                                            animations have ended
//   Height(view, selector) -> height         the layout height of the first element that
//                                            matches, in CSS pixels (-1 without one)
//   WindowId(view) -> xid                    the X window of the page's top-level window (0
//                                            before it was first shown)
//   WaitForFocus(view)                       once the page's window has the focus as the
//                                            program itself knows it, and the page too
//
// `view` is the page's `view` parameter ("main" for the page without one). Nothing here takes
// part in what the program does; it only watches its web views.

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

constexpr const char* kInterface = R"xml(
<node>
  <interface name="br.com.ovra.Probe">
    <method name="WaitForTexts">
      <arg name="view" type="s" direction="in"/><arg name="texts" type="as" direction="in"/>
      <arg name="text" type="s" direction="out"/>
    </method>
    <method name="Snapshot">
      <arg name="view" type="s" direction="in"/><arg name="path" type="s" direction="in"/>
    </method>
    <method name="Height">
      <arg name="view" type="s" direction="in"/><arg name="selector" type="s" direction="in"/>
      <arg name="height" type="d" direction="out"/>
    </method>
    <method name="WindowId">
      <arg name="view" type="s" direction="in"/><arg name="xid" type="t" direction="out"/>
    </method>
    <method name="WaitForFocus">
      <arg name="view" type="s" direction="in"/>
    </method>
  </interface>
</node>)xml";

// Resolves with the page's visible text once it holds every one of `texts` (given in lower case;
// the styles may change the case shown), watching the DOM rather than polling it.
constexpr const char* kWaitForTexts = R"js(
return await new Promise((resolve) => {
  const text = () => (document.body ? document.body.innerText : "");
  const done = () => texts.split("\n").every((t) => text().toLowerCase().includes(t));
  if (done()) return resolve(text());
  const watcher = new MutationObserver(() => {
    if (!done()) return;
    watcher.disconnect();
    resolve(text());
  });
  watcher.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
});
)js";

// Resolves once the page has stood still: its finite animations ended and the opacity and
// transform of every element unchanged over five frames (some animations are driven by script
// frame by frame). A picture taken earlier catches the views fading in.
constexpr const char* kSettle = R"js(
const finite = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
await Promise.all(finite.map((a) => a.finished.catch(() => null)));
const look = () => Array.from(document.querySelectorAll("*"), (e) => {
  const style = getComputedStyle(e);
  return style.opacity + " " + style.transform;
}).join("|");
let last = look();
for (let frame = 0, still = 0; still < 5 && frame < 1200; ++frame) {
  await new Promise((resolve) => requestAnimationFrame(resolve));
  const now = look();
  still = now === last ? still + 1 : 0;
  last = now;
}
return true;
)js";

bool is_view(WebKitWebView* view, const std::string& name) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  const std::string address(uri);
  if (name == "main") return address.find("view=") == std::string::npos;
  return address.find("view=" + name) != std::string::npos;
}

WebKitWebView* find_view(const std::string& name) {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child) && is_view(WEBKIT_WEB_VIEW(child), name)) {
      found = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(windows);
  return found;
}

struct Call {
  GDBusMethodInvocation* invocation;
  WebKitWebView* view;
  GVariant* texts;       // WaitForTexts
  std::string path;      // Snapshot
  std::string selector;  // Height
  gulong handler = 0;    // a wait on a signal of the view or its window
};

void fail(Call* call, const std::string& message) {
  g_dbus_method_invocation_return_dbus_error(call->invocation, "br.com.ovra.Probe.Failed",
                                             message.c_str());
  if (call->texts != nullptr) g_variant_unref(call->texts);
  delete call;
}

// The value of a page's function, or none after answering the call with the failure.
JSCValue* script_result(GObject* view, GAsyncResult* result, Call* call) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    fail(call, error != nullptr ? error->message : "no result");
    if (error != nullptr) g_error_free(error);
  }
  return value;
}

void run_wait(Call* call) {
  // WebKit passes no arrays to a page's function: the texts travel as lines of one text.
  std::string lines;
  GVariantIter iter;
  const gchar* wanted = nullptr;
  g_variant_iter_init(&iter, call->texts);
  while (g_variant_iter_next(&iter, "&s", &wanted)) {
    lines += std::string(lines.empty() ? "" : "\n") + wanted;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "texts", "s", lines.c_str());
  webkit_web_view_call_async_javascript_function(
      call->view, kWaitForTexts, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        JSCValue* value = script_result(source, result, c);
        if (value == nullptr) return;
        char* text = jsc_value_to_string(value);
        g_dbus_method_invocation_return_value(c->invocation, g_variant_new("(s)", text));
        g_free(text);
        g_object_unref(value);
        g_variant_unref(c->texts);
        delete c;
      },
      call);
}

void take_snapshot(Call* call) {
  webkit_web_view_get_snapshot(
      call->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          fail(c, error != nullptr ? error->message : "no snapshot");
          if (error != nullptr) g_error_free(error);
          return;
        }
        const cairo_status_t written = cairo_surface_write_to_png(surface, c->path.c_str());
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) return fail(c, cairo_status_to_string(written));
        g_dbus_method_invocation_return_value(c->invocation, nullptr);
        delete c;
      },
      call);
}

void run_snapshot(Call* call) {
  webkit_web_view_call_async_javascript_function(
      call->view, kSettle, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        JSCValue* value = script_result(source, result, c);
        if (value == nullptr) return;
        g_object_unref(value);
        take_snapshot(c);
      },
      call);
}

void run_height(Call* call) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "selector", "s", call->selector.c_str());
  // The used height, which the transforms of the page's animations leave alone.
  webkit_web_view_call_async_javascript_function(
      call->view,
      "const e = document.querySelector(selector);\n"
      "return e ? parseFloat(getComputedStyle(e).height) : -1;",
      -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        JSCValue* value = script_result(source, result, c);
        if (value == nullptr) return;
        const double height = jsc_value_to_double(value);
        g_object_unref(value);
        g_dbus_method_invocation_return_value(c->invocation, g_variant_new("(d)", height));
        delete c;
      },
      call);
}

// Runs `call` once its page has finished loading: script run earlier would meet the blank page
// that comes before it.
void when_loaded(Call* call, void (*run)(Call*)) {
  if (!webkit_web_view_is_loading(call->view)) return run(call);
  struct Waiting {
    Call* call;
    void (*run)(Call*);
  };
  auto* waiting = new Waiting{call, run};
  call->handler =
      g_signal_connect(call->view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         auto* w = static_cast<Waiting*>(data);
                         g_signal_handler_disconnect(view, w->call->handler);
                         w->run(w->call);
                         delete w;
                       }),
                       waiting);
}

// Answers once the page has the focus too: keys typed before the web process knows it may be
// lost.
void answer_when_page_focused(Call* call) {
  webkit_web_view_call_async_javascript_function(
      call->view,
      "return await new Promise((resolve) => {\n"
      "  if (document.hasFocus()) return resolve(true);\n"
      "  window.addEventListener('focus', () => resolve(true), { once: true });\n"
      "});",
      -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        JSCValue* value = script_result(source, result, c);
        if (value == nullptr) return;
        g_object_unref(value);
        g_dbus_method_invocation_return_value(c->invocation, nullptr);
        delete c;
      },
      call);
}

// Answers once the view's window is active, and its page focused: the window manager tells of
// the focus before the program has had the event, and a tray click asks the program.
void wait_for_focus(Call* call) {
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(call->view)));
  if (gtk_window_is_active(window)) return answer_when_page_focused(call);
  call->handler = g_signal_connect(window, "notify::is-active",
                                   G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer data) {
                                     if (!gtk_window_is_active(w)) return;
                                     auto* c = static_cast<Call*>(data);
                                     g_signal_handler_disconnect(w, c->handler);
                                     answer_when_page_focused(c);
                                   }),
                                   call);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* name = nullptr;
  auto* call = new Call{invocation, nullptr, nullptr, {}, {}};
  if (g_strcmp0(method, "WindowId") == 0) {
    g_variant_get(parameters, "(&s)", &name);
    WebKitWebView* view = find_view(name);
    GdkWindow* window = view != nullptr
                            ? gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)))
                            : nullptr;
    const guint64 xid = window != nullptr ? gdk_x11_window_get_xid(window) : 0;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", xid));
    delete call;
    return;
  }
  if (g_strcmp0(method, "WaitForFocus") == 0) {
    g_variant_get(parameters, "(&s)", &name);
    call->view = find_view(name);
    if (call->view == nullptr) return fail(call, std::string("no page ") + name);
    return wait_for_focus(call);
  }
  void (*run)(Call*) = &run_snapshot;
  if (g_strcmp0(method, "WaitForTexts") == 0) {
    g_variant_get(parameters, "(&s@as)", &name, &call->texts);
    run = &run_wait;
  } else if (g_strcmp0(method, "Height") == 0) {
    const gchar* selector = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &selector);
    call->selector = selector;
    run = &run_height;
  } else {
    const gchar* path = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &path);
    call->path = path;
  }
  call->view = find_view(name);
  if (call->view == nullptr) return fail(call, std::string("no page ") + name);
  when_loaded(call, run);
}

const bool g_started = [] {
  const std::string name = "br.com.ovra.Probe.p" + std::to_string(::getpid());
  g_bus_own_name(
      G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, gpointer) {
        static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        g_dbus_connection_register_object(bus, "/br/com/ovra/Probe", node->interfaces[0], &vtable,
                                          nullptr, nullptr, nullptr);
        g_dbus_node_info_unref(node);
      },
      nullptr, nullptr, nullptr, nullptr);
  return true;
}();

}  // namespace
