#include "shell/notification.h"

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>

#include "shell/dbus_context.h"

namespace tolvin {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kOwnerChangeRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='org.freedesktop.Notifications'";

// A call to the bus itself; its reply, or null with `error` set.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* parameters,
                   const GVariantType* reply_type, GError** error) {
  return g_dbus_connection_call_sync(bus, kBusName, "/org/freedesktop/DBus", kBusName, method, parameters,
                                     reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

// The new state of the server's name when `message` is the bus's report of a change of its owner.
// Only the bus daemon's word counts: any peer could send a signal of that name.
std::optional<bool> owner_change(GDBusMessage* message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
      g_strcmp0(g_dbus_message_get_sender(message), kBusName) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), kBusName) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0) {
    return std::nullopt;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return std::nullopt;
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (g_strcmp0(name, kServerName) != 0) return std::nullopt;
  return new_owner[0] != '\0';
}

}  // namespace

// Whether the server's name has an owner. Written by GDBus's message thread as changes arrive and
// once by connect(); freed by GDBus once its filter can no longer run.
struct NotificationServer::Owner {
  mutable std::mutex mutex;
  bool owned = false;
  bool change_seen = false;

  // The bus answers in order: a change reported before the first answer is already in it, and one
  // reported after it is newer. So the first answer counts only while no change has been seen.
  void first_answer(bool owned_now) {
    std::lock_guard lock(mutex);
    if (!change_seen) owned = owned_now;
  }
  void changed(bool owned_now) {
    std::lock_guard lock(mutex);
    change_seen = true;
    owned = owned_now;
  }
  bool present() const {
    std::lock_guard lock(mutex);
    return owned;
  }

  // A GDBus filter: sees every message that the connection receives, on GDBus's message thread,
  // and passes each on untouched.
  static GDBusMessage* follow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming == TRUE) {
      if (const auto owned_now = owner_change(message)) static_cast<Owner*>(data)->changed(*owned_now);
    }
    return message;
  }
};

struct NotificationServer::Connection {
  GDBusConnection* bus = nullptr;
  guint filter_id = 0;
  Owner* owner = nullptr;  // GDBus's, valid while the filter is installed
  bool matching = false;
  std::string app_name;
  std::string desktop_entry;

  ~Connection() {
    if (matching) {
      GError* error = nullptr;
      GVariant* reply = call_bus(bus, "RemoveMatch", g_variant_new("(s)", kOwnerChangeRule), nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
      g_clear_error(&error);  // a bus that is gone has forgotten the rule anyway
    }
    if (filter_id != 0) g_dbus_connection_remove_filter(bus, filter_id);
    if (bus != nullptr) g_object_unref(bus);
  }
};

NotificationServer::NotificationServer(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

NotificationServer::~NotificationServer() = default;

ShellResult<std::unique_ptr<NotificationServer>> NotificationServer::connect(std::string app_name,
                                                                             std::string desktop_entry) {
  auto connection = std::make_unique<Connection>();
  connection->app_name = std::move(app_name);
  connection->desktop_entry = std::move(desktop_entry);
  GError* error = nullptr;
  connection->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection->bus == nullptr) return tl::unexpected(ShellError{glib_error_text(error)});
  // The filter first, then the rule that makes the bus report changes, then the first answer: no
  // change can fall between the first answer and the reports.
  connection->owner = new Owner;
  connection->filter_id =
      g_dbus_connection_add_filter(connection->bus, &Owner::follow, connection->owner,
                                   [](gpointer owner) { delete static_cast<Owner*>(owner); });
  GVariant* added =
      call_bus(connection->bus, "AddMatch", g_variant_new("(s)", kOwnerChangeRule), nullptr, &error);
  if (added == nullptr) return tl::unexpected(ShellError{glib_error_text(error)});
  g_variant_unref(added);
  connection->matching = true;
  GVariant* owned = call_bus(connection->bus, "NameHasOwner", g_variant_new("(s)", kServerName),
                             G_VARIANT_TYPE("(b)"), &error);
  if (owned == nullptr) return tl::unexpected(ShellError{glib_error_text(error)});
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  connection->owner->first_answer(has_owner == TRUE);
  return std::unique_ptr<NotificationServer>(new NotificationServer(std::move(connection)));
}

bool NotificationServer::present() const {
  return connection_->owner->present();
}

ShellResult<void> NotificationServer::notify(std::string_view title, std::string_view body) const {
  const std::string summary(title);
  const std::string text(body);
  if (g_utf8_validate(summary.data(), static_cast<gssize>(summary.size()), nullptr) == FALSE ||
      g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) {
    return tl::unexpected(ShellError{"the notification's text is not UTF-8"});
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  // Lets the server show the program's name and icon from its desktop file.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(connection_->desktop_entry.c_str()));
  GDBusMessage* call = g_dbus_message_new_method_call(kServerName, kServerPath, kServerName, "Notify");
  g_dbus_message_set_body(
      call, g_variant_new("(susss@asa{sv}i)", connection_->app_name.c_str(), 0U, "", summary.c_str(),
                          text.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1));
  // No answer is awaited, so that a stuck server holds up nobody; and a server that is not running
  // is not started: without one, the caller shows the notification another way or not at all.
  g_dbus_message_set_flags(call, static_cast<GDBusMessageFlags>(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                                G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
  GError* error = nullptr;
  const gboolean sent =
      g_dbus_connection_send_message(connection_->bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error);
  g_object_unref(call);
  if (sent == FALSE) return tl::unexpected(ShellError{glib_error_text(error)});
  return {};
}

}  // namespace tolvin
