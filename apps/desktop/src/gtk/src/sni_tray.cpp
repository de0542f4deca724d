/*
 * Publishes a tray icon and its menu on a D-Bus session connection as a StatusNotifierItem object
 * plus a dbusmenu object. SniTray owns a shared State that the D-Bus callbacks, GTK signal
 * handlers and queued main-thread tasks all reach. The constructor numbers the menu, exports both
 * objects, then owns a unique bus name and registers with the watcher when it gets the name and
 * whenever the watcher appears. Setters change State under its mutex and then queue a change
 * signal on the main thread. That signal is skipped once the destructor has marked the State dead.
 */
#include "ovra/desktop/gtk/sni_tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "ovra/desktop/gtk/main_thread.hpp"
#include "ovra/desktop/gtk/theme.hpp"

namespace ovra::desktop::gtk {

namespace {

// emit_signal picks between these two paths by interface, and the item's Menu property points
// hosts at kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Parsed in the constructor, and only its first interface is exported; item_method acts on
// Activate alone and answers every other declared method with an empty reply.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// One menu node as dbusmenu numbers it; 0 is the root.
struct Node {
  // Points into State::menu, so it stays valid only until the menu is replaced; set_menu renumbers
  // under the same lock right after copying.
  const MenuEntry* entry = nullptr;  // none for the root
  std::vector<int> children;
};

// Doubles each underscore so the host shows it literally instead of reading it as a mnemonic
// marker: "a_b" becomes "a__b".
std::string escape_mnemonic(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// "Ctrl+Shift+T" -> [["Control", "Shift", "T"]]
GVariant* shortcut_variant(std::string_view accel) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  while (!accel.empty()) {
    const auto plus = accel.find('+');
    std::string key(accel.substr(0, plus));
    if (key == "Ctrl") key = "Control";
    g_variant_builder_add(&keys, "s", key.c_str());
    // With no '+' left, the substring above took the whole remainder, so the view is emptied to
    // end the loop.
    accel = plus == std::string_view::npos ? std::string_view{} : accel.substr(plus + 1);
  }
  GVariantBuilder outer;
  g_variant_builder_init(&outer, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&outer, g_variant_builder_end(&keys));
  return g_variant_builder_end(&outer);
}

// Shared by every tray in the process, so each one gets a distinct bus name suffix.
std::atomic<int> g_item_count{0};

}  // namespace

// Held by shared_ptr. Its raw pointer is the user data for the D-Bus and GTK callbacks, and
// emit_signal's queued tasks hold a copy of the shared_ptr so the State outlives the SniTray until
// they run.
struct SniTray::State {
  // Guards the menu, numbering, pixmap, tooltip, revision and alive; the two atomics below are
  // read without it.
  std::mutex mu;
  GDBusConnection* bus = nullptr;
  std::string item_id;
  std::string bus_name;
  Handlers handlers;
  std::optional<TrayPixmap> pixmap;
  std::string tooltip;
  Menu menu;
  std::map<int, Node> nodes;             // key = dbusmenu id; the current layout only
  std::map<int, std::string> click_ids;  // the enabled items that report clicks
  // A host may click a number from a layout it read before a rebuild: each item keeps its number
  // for the whole run, and no number ever goes to another item.
  std::map<std::string, int> numbers;
  // Starts at 1 because 0 is always the root.
  int next_number = 1;
  // Bumped by each set_menu and reported both in LayoutUpdated and in every GetLayout reply.
  std::uint32_t revision = 1;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint own_id = 0;
  guint watch_id = 0;
  // Cleared by the destructor under mu so that emissions queued earlier, which check it under mu,
  // skip the connection the tray has released.
  bool alive = true;
  // Read on the main thread, whenever the monitors or the theme change; the refreshes that ask
  // for them run on the runtime's thread. 0 for no primary monitor.
  std::atomic<double> primary_scale{0};
  std::atomic<bool> light{false};
  // Theme-name and prefer-dark notify handlers; 0 where nothing was connected, and the destructor
  // disconnects only nonzero ones.
  gulong settings_handlers[2] = {0, 0};
  gulong screen_handler = 0;

  // Main thread.
  void read_display() {
    // Without a display or a primary monitor the scale becomes 0, which primary_monitor_scale
    // turns into nullopt.
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    primary_scale = monitor ? static_cast<double>(gdk_monitor_get_scale_factor(monitor)) : 0.0;
    // Stored for light_theme to return.
    light = panel_looks_light(gtk_settings_get_default());
  }

  // Rebuilds `nodes` from `menu`; under `mu`.
  void number_menu() {
    nodes.clear();
    // The root goes in first so add_children can append top-level ids to nodes[0].
    nodes[0] = Node{};
    click_ids.clear();
    // Per-rebuild count of each id, so two entries sharing an id get distinct keys.
    std::map<std::string, int> seen;
    add_children(0, "", true, menu, seen);
  }
  int number_of(const std::string& key) {
    // Hands out next_number only for a key never seen before: the first key gets 1 and moves
    // next_number to 2, and the same key in a later rebuild gets 1 again.
    auto [it, added] = numbers.try_emplace(key, next_number);
    if (added) ++next_number;
    return it->second;
  }
  void add_children(int parent, const std::string& parent_key, bool reachable, const Menu& entries,
                    std::map<std::string, int>& seen) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const MenuEntry& e = entries[i];
      // Items by their id (and which of those with that id); what has none, never clicked, by
      // its place.
      const std::string key = e.id ? "=" + *e.id + "#" + std::to_string(seen[*e.id]++)
                                   : parent_key + "/" + std::to_string(i) + ":" +
                                         std::to_string(static_cast<int>(e.type));
      const int id = number_of(key);
      nodes[id] = Node{&e, {}};
      nodes[parent].children.push_back(id);
      // reachable carries a disabled submenu's state down. An enabled item inside it still gets no
      // click id, though its own "enabled" property still shows e.enabled.
      const bool enabled = reachable && e.enabled;
      // Only reachable, enabled Items with an id can report clicks; menu_method drops clicks on
      // any other number.
      if (e.id && enabled && e.type == MenuEntry::Type::Item) click_ids[id] = *e.id;
      if (e.type == MenuEntry::Type::Submenu) add_children(id, key, enabled, e.entries, seen);
    }
  }

  // Returns a floating a{sv}. The root reports only children-display, and separators report only
  // their type. nodes.at throws for an absent id, so callers check the id first.
  GVariant* properties(int id) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const Node& n = nodes.at(id);
    if (n.entry == nullptr) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&b);
    }
    const MenuEntry& e = *n.entry;
    if (e.type == MenuEntry::Type::Separator) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
      return g_variant_builder_end(&b);
    }
    g_variant_builder_add(&b, "{sv}", "label",
                          g_variant_new_string(escape_mnemonic(e.text).c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
    if (e.type == MenuEntry::Type::Submenu) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    if (e.accelerator) {
      g_variant_builder_add(&b, "{sv}", "shortcut", shortcut_variant(*e.accelerator));
    }
    return g_variant_builder_end(&b);
  }

  // A negative depth means unlimited and stays -1 down the tree. Depth 0 gives the node with no
  // children, and depth 1 from the root gives the top-level entries with empty child arrays.
  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (int child : nodes.at(id).children) {
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id), &children);
  }

  GVariant* icon_pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // Without a pixmap the array is empty rather than absent.
    if (pixmap) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->argb.data(),
                                                  pixmap->argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", pixmap->width, pixmap->height, bytes);
    }
    return g_variant_builder_end(&b);
  }
};

namespace {

// Fire-and-forget: there is no reply callback, so a failed registration goes unnoticed until the
// watcher reappears and triggers another.
void register_with_watcher(SniTray::State* s) {
  g_dbus_connection_call(s->bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", s->bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  if (g_strcmp0(method, "Activate") == 0) {
    gint x = 0;
    gint y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // The reply goes out before the handler runs, so the host's call completes however long the
    // handler takes.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host tells only where the click was; that point stands for the icon.
    if (s->handlers.activate) s->handlers.activate(IconArea{double(x), double(y), 0, 0, true});
    return;
  }
  // Right clicks are the host's (it shows the exported menu); middle clicks and scrolling do
  // nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  // Locked because the pixmap and tooltip change from the setters.
  std::lock_guard lock(s->mu);
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(s->item_id.c_str());
  if (n == "Title") return g_variant_new_string("Ovra");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  // Empty, leaving the image to IconPixmap.
  if (n == "IconName") return g_variant_new_string("");
  if (n == "IconPixmap") return s->icon_pixmaps();
  if (n == "ToolTip") {
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
    // Fields are icon name, icon pixmaps, title and description; the tooltip text is sent as the
    // title and the rest stay empty.
    return g_variant_new("(sa(iiay)ss)", "", &empty, s->tooltip.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  // Unknown names yield nullptr, which GDBus reports to the caller as a failed property read.
  return nullptr;
}

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  const std::string_view m = method;
  // Held for every branch except click dispatch, which releases it first.
  std::unique_lock lock(s->mu);
  auto valid = [s](gint id) { return s->nodes.contains(id); };
  if (m == "GetLayout") {
    gint parent = 0;
    gint depth = -1;
    // The property-name filter is skipped, so every node carries all its properties.
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    // A number missing from the current layout, such as one from before a rebuild, falls back to
    // the root.
    if (!valid(parent)) parent = 0;
    GVariant* tree = s->layout(parent, depth);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", s->revision, tree));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are dropped from the result without an error.
      if (valid(id)) g_variant_builder_add(&b, "(i@a{sv})", id, s->properties(id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    return;
  }
  if (m == "GetProperty") {
    gint id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* props = valid(id) ? s->properties(id) : nullptr;
    // Builds the whole dictionary just to look one name up; a separator asked for "label" finds
    // nothing and gets the error below.
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // Sinks and releases the floating dictionary; value holds its own reference and is released
    // after being wrapped in the reply.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
    return;
  }
  if (m == "Event" || m == "EventGroup") {
    std::vector<std::string> clicked;
    auto take = [&](gint id, const gchar* event) {
      // Events other than "clicked" are ignored, and so are numbers absent from click_ids.
      if (g_strcmp0(event, "clicked") != 0) return;
      if (auto it = s->click_ids.find(id); it != s->click_ids.end()) clicked.push_back(it->second);
    };
    if (m == "Event") {
      gint id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      take(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      gint id = 0;
      const gchar* event = nullptr;
      GVariant* ignored = nullptr;
      guint32 ts = 0;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &ignored, &ts)) {
        take(id, event);
        // The variant out-argument comes back as a new reference each round, so it is released
        // here.
        g_variant_unref(ignored);
      }
      g_variant_iter_free(events);
      // idErrors is always empty, even for numbers that matched nothing.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", nullptr));
    }
    // Copied under the lock. The ids were copied into clicked too, so a rebuild caused by an
    // earlier click cannot change the later ones.
    auto click = s->handlers.menu_click;
    lock.unlock();  // the click may rebuild the menu
    for (const std::string& id : clicked) {
      if (click) click(id);
    }
    return;
  }
  if (m == "AboutToShow") {
    // The menu is always built beforehand, so no update is ever asked for.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

// Reads no state, so it takes no lock.
GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer) {
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// No set_property handler, so no property can be written over D-Bus.
const GDBusInterfaceVTable kItemVtable{item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable{menu_method, menu_property, nullptr, {}};

}  // namespace

// Numbering happens before export so GetLayout always finds a root. Both objects are exported
// before the name is owned, so the watcher registration sent on acquiring it finds the item
// already there.
SniTray::SniTray(GDBusConnection* bus, std::string id, Handlers handlers)
    : state_(std::make_shared<State>()) {
  // Own reference, released in the destructor.
  state_->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  state_->item_id = std::move(id);
  state_->handlers = std::move(handlers);
  // For process 4242's second tray this is "org.kde.StatusNotifierItem-4242-2".
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
              std::to_string(++g_item_count);
  state_->bus_name = bus_name_;
  state_->number_menu();
  state_->read_display();
  auto reread =
      +[](gpointer, gpointer, gpointer data) { static_cast<State*>(data)->read_display(); };
  if (GtkSettings* settings = gtk_settings_get_default()) {
    state_->settings_handlers[0] =
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(reread), state_.get());
    state_->settings_handlers[1] = g_signal_connect(
        settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(reread), state_.get());
  }
  if (GdkScreen* screen = gdk_screen_get_default()) {
    state_->screen_handler =
        g_signal_connect(screen, "monitors-changed", G_CALLBACK(reread), state_.get());
  }

  GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // Given a raw State pointer with no destroy notify; the destructor unregisters while the State
  // is still alive.
  state_->item_registration = g_dbus_connection_register_object(
      bus, kItemPath, item->interfaces[0], &kItemVtable, state_.get(), nullptr, nullptr);
  state_->menu_registration = g_dbus_connection_register_object(
      bus, kMenuPath, menu->interfaces[0], &kMenuVtable, state_.get(), nullptr, nullptr);
  g_dbus_node_info_unref(item);
  g_dbus_node_info_unref(menu);

  state_->own_id = g_bus_own_name_on_connection(
      bus, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        register_with_watcher(static_cast<State*>(data));
      },
      nullptr, state_.get(), nullptr);
  // Registers again each time the watcher name appears, so a restarted watcher learns of the item.
  state_->watch_id = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        register_with_watcher(static_cast<State*>(data));
      },
      nullptr, state_.get(), nullptr);
}

SniTray::~SniTray() {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (gulong h : state_->settings_handlers) {
      if (h != 0) g_signal_handler_disconnect(settings, h);
    }
  }
  if (GdkScreen* screen = gdk_screen_get_default(); screen && state_->screen_handler != 0) {
    g_signal_handler_disconnect(screen, state_->screen_handler);
  }
  // Disconnection from GTK above needs no lock. From here on, queued emissions see alive as false
  // before touching the bus.
  std::lock_guard lock(state_->mu);
  state_->alive = false;
  g_bus_unwatch_name(state_->watch_id);
  g_bus_unown_name(state_->own_id);
  g_dbus_connection_unregister_object(state_->bus, state_->item_registration);
  g_dbus_connection_unregister_object(state_->bus, state_->menu_registration);
  g_object_unref(state_->bus);
}

void SniTray::emit_signal(const char* interface, const char* name, void* params) {
  std::shared_ptr<State> s = state_;
  const char* path = std::string_view(interface) == kMenuInterface ? kMenuPath : kItemPath;
  // Sinks a floating argument so it survives until the queued task runs, which releases it.
  // interface and name are captured as raw pointers, so they must outlive the task.
  auto* p = params ? g_variant_ref_sink(static_cast<GVariant*>(params)) : nullptr;
  // The copied shared_ptr keeps the State alive even if the tray is destroyed first.
  run_on_main([s, path, interface, name, p] {
    {
      std::lock_guard lock(s->mu);
      if (s->alive) {
        g_dbus_connection_emit_signal(s->bus, nullptr, path, interface, name, p, nullptr);
      }
    }
    if (p) g_variant_unref(p);
  });
}

std::optional<double> SniTray::primary_monitor_scale() {
  const double scale = state_->primary_scale.load();
  // 0 means no primary monitor was found on the last read.
  if (scale <= 0) return std::nullopt;
  return scale;
}

bool SniTray::light_theme() { return state_->light.load(); }

void SniTray::set_image(std::string_view name) {
  // If rendering yields nothing, the previous pixmap stays and no signal is sent.
  auto pixmap = render_tray_icon(name);
  if (!pixmap) return;
  {
    std::lock_guard lock(state_->mu);
    state_->pixmap = std::move(pixmap);
  }
  emit_signal(kItemInterface, "NewIcon", nullptr);
}

void SniTray::set_tooltip(std::string_view text) {
  {
    std::lock_guard lock(state_->mu);
    // Read by the ToolTip property on the next host query after NewToolTip.
    state_->tooltip = text;
  }
  emit_signal(kItemInterface, "NewToolTip", nullptr);
}

bool SniTray::set_menu(const Menu& menu) {
  std::uint32_t revision = 0;
  {
    std::lock_guard lock(state_->mu);
    state_->menu = menu;
    // Renumbering re-points nodes at the fresh copy; old numbers keep their items through the
    // numbers map.
    state_->number_menu();
    revision = ++state_->revision;
  }
  // Parent 0 reports the whole tree from the root as changed; the function always returns true.
  emit_signal(kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  return true;
}

}  // namespace ovra::desktop::gtk
