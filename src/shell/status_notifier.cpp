/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem object, with its menu served by
 * a dbusmenu server at a separate path, and registers the item with the tray host's watcher each
 * time that watcher's name appears. start fills one State in a fixed order: bus, exported object,
 * menu, name watch. Every D-Bus and menu callback gets a raw pointer to that State, which the
 * StatusNotifierItem owns through a unique_ptr. The State's destructor undoes all of it and
 * cancels a registration still in flight. set_text and set_enabled change the live menu items by
 * entry id.
 */
#include "shell/status_notifier.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <map>

#include "runtime/log.h"
#include "shell/dbus_context.h"

namespace tolvin {
namespace {

// The watcher's bus name doubles as its interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// dbusmenu reads "_" as the mark of a mnemonic; menu texts are shown as they are.
std::string menu_label(std::string_view text) {
  // Doubles every underscore so that none is read as a mnemonic, e.g. "Save_as" becomes
  // "Save__as".
  std::string label;
  for (const char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

// The pixmap as hosts read it: ARGB, one 32-bit word per pixel in network byte order.
GVariant* icon_pixmaps(const StatusNotifierOptions& options) {
  // The output has the input's size; bytes past the last whole pixel stay zero. Example: an RGBA
  // pixel (10, 20, 30, 255) becomes ARGB (255, 10, 20, 30).
  std::vector<std::uint8_t> argb(options.icon_rgba.size());
  for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
    argb[i] = options.icon_rgba[i + 3];
    argb[i + 1] = options.icon_rgba[i];
    argb[i + 2] = options.icon_rgba[i + 1];
    argb[i + 3] = options.icon_rgba[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // The floating byte array is taken over by the "@ay" slot, so it needs no unref here.
  g_variant_builder_add(&builder, "(ii@ay)", options.icon_width, options.icon_height, bytes);
  return g_variant_builder_end(&builder);
}

}  // namespace

// Shared by the item's methods and every GDBus and dbusmenu callback, which receive it as raw user
// data.
struct StatusNotifierItem::State {
  StatusNotifierOptions options;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint watch_id = 0;
  // Cancels a registration still under way when the item goes, so its reply never finds a freed
  // state.
  GCancellable* cancellable = g_cancellable_new();
  DbusmenuServer* menu_server = nullptr;
  // std::less<> lets find take a string_view directly. Each value holds its own reference,
  // released in ~State. Separators are never stored; with a duplicate id, emplace keeps only the
  // first item.
  std::map<std::string, DbusmenuMenuitem*, std::less<>> menu_items;
  // Limits the no-host warning to one per absence; host_appeared clears it.
  bool host_missing_reported = false;

  // Cancelling comes first, so a pending registration reply returns on CANCELLED without touching
  // this State. The watch and the object are removed before the node and the connection they use
  // are released.
  ~State() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    for (auto& [id, item] : menu_items) g_object_unref(item);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
  }

  // Returns a new floating value, or nullptr for a name it does not serve, which the getter in
  // export_item turns into an UnknownProperty error. Status is always "Active" and WindowId always
  // 0.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options.id.c_str());
    if (name == "Title") return g_variant_new_string(options.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(options.icon_name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(options.icon_theme_path.c_str());
    if (name == "IconPixmap") return icon_pixmaps(options);
    if (name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
    if (name == "ToolTip") {
      // Empty icon name, no pixmaps, the title as the tooltip title and an empty description.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           options.title.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(options.item_is_menu);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  void call(std::string_view method, GVariant* parameters) {
    // Middle clicks and scrolls mean nothing; a left click means the menu only when it opens it.
    if (method != "ContextMenu" && !(method == "Activate" && options.item_is_menu)) return;
    gint32 x = 0;
    gint32 y = 0;
    // Only ContextMenu and Activate get here, and both take (ii) in kItemXml. Scroll's (is)
    // arguments are never read as (ii).
    g_variant_get(parameters, "(ii)", &x, &y);
    log::debug(kShellLogTarget, "The tray host asks for the menu at {}, {}", x, y);
    if (options.on_show_menu) options.on_show_menu(x, y);
  }

  void register_with_watcher() {
    // Registers the connection's unique name. The reply callback receives this State as user data.
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // Cancellation comes only from ~State, so the State may already be freed; return before
          // reading data.
          if (reply == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;
          }
          // Any other failure is only logged. on_host_change is not called, and the next
          // appearance of the watcher tries again.
          if (reply == nullptr) {
            log::warn(kShellLogTarget, "Failed to register the tray icon with the tray host: {}",
                      glib_error_text(error));
            return;
          }
          g_variant_unref(reply);
          log::info(kShellLogTarget, "Tray icon registered with the tray host");
          // The State is still alive here, since freeing it would have cancelled the call.
          const auto& options = static_cast<State*>(data)->options;
          if (options.on_host_change) options.on_host_change(true);
        },
        this);
  }

  // GLib calls exactly one of the two watch handlers right after the watch starts, so this also
  // runs when a watcher already owns the name.
  void host_appeared() {
    host_missing_reported = false;
    register_with_watcher();
  }

  // on_host_change(false) fires on every vanish, including the first report when no watcher runs.
  // Only the log line is limited.
  void host_vanished() {
    if (options.on_host_change) options.on_host_change(false);
    if (host_missing_reported) return;
    host_missing_reported = true;
    log::warn(kShellLogTarget, "No tray host is running; the tray icon appears when one starts");
  }

  // After each append, the item's own reference is dropped so that root owns it, and menu_items
  // keeps an extra one for items with an id. The server takes root the same way.
  void build_menu() {
    menu_server = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& entry : options.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.id.empty()) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.text).c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* clicked, guint, gpointer data) {
                           auto* state = static_cast<State*>(data);
                           // A linear scan maps the clicked item pointer back to its id. The menu
                           // is small and holds each pointer once.
                           for (const auto& [id, held] : state->menu_items) {
                             if (held == clicked && state->options.on_menu_click)
                               state->options.on_menu_click(id);
                           }
                         }),
                         this);
        g_object_ref(item);
        menu_items.emplace(entry.id, item);
      }
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_server, root);
    g_object_unref(root);
  }

  ShellResult<void> export_item() {
    GError* error = nullptr;
    // The node is kept until ~State. interfaces[0] is the single interface kItemXml declares.
    node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (node == nullptr) return tl::unexpected(ShellError{glib_error_text(error)});
    // One static table serves every item; the State pointer passed at registration tells them
    // apart. There is no set_property handler because every property is read-only.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<State*>(data)->call(method, parameters);
          // Every call gets an empty reply, including the ones call ignores, matching the methods'
          // lack of out arguments.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
           gpointer data) -> GVariant* {
          GVariant* value = static_cast<State*>(data)->property(name);
          if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
          return value;
        },
        nullptr,
        {}};
    // No free function is passed, since the State outlives the registration and unregisters it
    // itself.
    object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this, nullptr,
                                                  &error);
    if (object_id == 0) return tl::unexpected(ShellError{glib_error_text(error)});
    return {};
  }

  void watch_watcher() {
    // Watches on the item's own connection, so registration goes out on the connection that
    // exports the object.
    watch_id = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          static_cast<State*>(data)->host_appeared();
        },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->host_vanished(); },
        this, nullptr);
  }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusNotifierItem::~StatusNotifierItem() = default;

// Stands apart from any item and blocks on the session bus. It returns nullopt when there is no
// bus or no reply, otherwise the bus daemon's NameHasOwner answer for the watcher name.
std::optional<bool> StatusNotifierItem::watcher_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log::debug(kShellLogTarget, "No session bus: {}", glib_error_text(error));
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    log::debug(kShellLogTarget, "The session bus does not answer: {}", glib_error_text(error));
    return std::nullopt;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// On any early return, ~State frees what was set so far. The watch starts last so that a
// registration triggered by an already running watcher points at an object that is exported and
// has its menu built.
ShellResult<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(StatusNotifierOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  GError* error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state->bus == nullptr) return tl::unexpected(ShellError{glib_error_text(error)});
  if (auto exported = state->export_item(); !exported) return tl::unexpected(exported.error());
  state->build_menu();
  state->watch_watcher();
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

// Ids that are unknown, or belong to separators, are ignored. The text is escaped as in
// build_menu.
void StatusNotifierItem::set_text(std::string_view id, std::string_view text) {
  const auto found = state_->menu_items.find(id);
  if (found == state_->menu_items.end()) return;
  dbusmenu_menuitem_property_set(found->second, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
}

// Same lookup as set_text; separators have no entry to change.
void StatusNotifierItem::set_enabled(std::string_view id, bool enabled) {
  const auto found = state_->menu_items.find(id);
  if (found == state_->menu_items.end()) return;
  dbusmenu_menuitem_property_set_bool(found->second, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
}

}  // namespace tolvin
