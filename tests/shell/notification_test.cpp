// The notification client on a private session bus (run through dbus-run-session), against a
// small notification server of the test's own that records what it is sent.
#include "shell/notification.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace tolvin {
namespace {

using testing::eventually;

// Both the well-known bus name the test server claims and the interface its filter matches.
constexpr const char* kName = "org.freedesktop.Notifications";

// The fields of one recorded Notify call. The two flags default to true, so only a message that
// carries the matching header bit clears them.
struct Received {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string desktop_entry;
  bool reply_expected = true;
  bool auto_start = true;
};

// Opens a new connection each time instead of reusing the shared one, so the server and the peer
// get unique names of their own. MESSAGE_BUS_CONNECTION makes it register with the bus. Any
// failure is reported through an expectation, and the function then returns null.
GDBusConnection* new_bus_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(address, nullptr) << (error != nullptr ? error->message : "");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
  g_free(address);
  g_clear_error(&error);
  return bus;
}

// Calls a bus-daemon method synchronously and returns the uint32 from a "(u)" reply. It returns 0
// when there is no reply or the reply has another shape, and ReleaseName's result is simply
// ignored.
guint32 call_bus(GDBusConnection* bus, const char* method, GVariant* parameters) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  EXPECT_NE(reply, nullptr) << method;
  guint32 answer = 0;
  if (reply != nullptr && g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)")))
    g_variant_get(reply, "(u)", &answer);
  if (reply != nullptr) g_variant_unref(reply);
  return answer;
}

// A notification server on a connection of its own: it owns the name while it runs and records
// the Notify calls it receives (seen by a GDBus filter, so it needs no main loop).
class TestServer {
 public:
  TestServer() : bus_(new_bus_connection()) {
    // The filter is added before the name is requested, so no Notify that arrives once the name is
    // owned is missed.
    filter_ = g_dbus_connection_add_filter(bus_, &TestServer::record, this, nullptr);
    constexpr guint32 kPrimaryOwner = 1;
    // The reply must be 1 (primary owner). Because of the do-not-queue flag, an existing owner
    // makes this expectation fail instead of leaving the server waiting in line.
    EXPECT_EQ(call_bus(bus_, "RequestName", g_variant_new("(su)", kName, 4U /* do not queue */)),
              kPrimaryOwner);
  }
  // The filter is removed before the connection closes. Closing the connection makes the bus drop
  // the name even when release_name was never called.
  ~TestServer() {
    g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void release_name() { call_bus(bus_, "ReleaseName", g_variant_new("(s)", kName)); }

  // Returns a copy under the lock, because the filter runs on GDBus's worker thread while the test
  // reads from its own thread.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static GDBusMessage* record(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    // Only Notify calls on the notifications path and interface are recorded. Every message,
    // recorded or not, is returned unchanged, so normal delivery goes on.
    if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_member(message), "Notify") != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), kName) != 0 ||
        g_strcmp0(g_dbus_message_get_path(message), "/org/freedesktop/Notifications") != 0) {
      return message;
    }
    GVariant* body = g_dbus_message_get_body(message);
    Received call;
    // This is Notify's argument signature. A body of any other shape is still recorded, with empty
    // strings, so its flags can be checked.
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
      const gchar *app_name, *icon, *summary, *text;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      // The &s strings are borrowed from the body and copied at once. The @ values are new
      // references, released just below.
      g_variant_get(body, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &text, &actions,
                    &hints, &timeout);
      call.app_name = app_name;
      call.summary = summary;
      call.body = text;
      const gchar* entry = nullptr;
      // A missing desktop-entry hint leaves the field empty.
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
    }
    const auto flags = g_dbus_message_get_flags(message);
    call.reply_expected = (flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
    call.auto_start = (flags & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START) == 0;
    auto* server = static_cast<TestServer*>(data);
    std::lock_guard lock(server->mutex_);
    server->received_.push_back(std::move(call));
    return message;
  }

  GDBusConnection* bus_;
  guint filter_ = 0;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// The app name and desktop entry passed here are the values the tests expect to see at the server.
// On failure it returns null after recording the error.
std::unique_ptr<NotificationServer> connect() {
  auto server = NotificationServer::connect("Tolvin Pellarine", "com.tolvin.pellarine");
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

TEST(NotificationServer, FollowsServersThatStartAndLeave) {
  const auto client = connect();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->present());
  {
    TestServer server;
    // eventually polls, because the client learns of owner changes asynchronously from the bus.
    ASSERT_TRUE(eventually([&] { return client->present(); }));
    server.release_name();
    ASSERT_TRUE(eventually([&] { return !client->present(); }));
  }
  {
    TestServer server;
    ASSERT_TRUE(eventually([&] { return client->present(); }));
  }  // a server that ends without releasing its name
  // The bus announces the name as lost when the server's connection closes, with no ReleaseName.
  EXPECT_TRUE(eventually([&] { return !client->present(); }));
}

TEST(NotificationServer, ARunningServerIsPresentFromTheStartAndGetsTheNotification) {
  TestServer server;
  const auto client = connect();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->present());
  // Success here means only that the message was sent, so delivery is awaited separately.
  ASSERT_TRUE(client->notify("Tolvin Pellarine", "Please sign in."));
  ASSERT_TRUE(eventually([&] { return !server.received().empty(); }));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].app_name, "Tolvin Pellarine");
  EXPECT_EQ(received[0].summary, "Tolvin Pellarine");
  EXPECT_EQ(received[0].body, "Please sign in.");
  EXPECT_EQ(received[0].desktop_entry, "com.tolvin.pellarine");
  // Nobody waits for the answer, and no server is started for it.
  EXPECT_FALSE(received[0].reply_expected);
  EXPECT_FALSE(received[0].auto_start);
}

TEST(NotificationServer, TextThatIsNotUtf8IsRefused) {
  const auto client = connect();
  ASSERT_NE(client, nullptr);
  // notify reports failure on text that is not valid UTF-8.
  EXPECT_FALSE(client->notify("Tolvin Pellarine", "\xff\xfe"));
}

// Only the bus may say who owns the name: a peer's look-alike signal, sent straight to the client,
// changes nothing.
TEST(NotificationServer, APeersLookAlikeOwnerChangeIsIgnored) {
  const auto client = connect();
  ASSERT_NE(client, nullptr);
  GError* error = nullptr;
  // The forged signal is addressed to the process's shared session connection, the connection the
  // test treats as the client's.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(shared, nullptr);
  GDBusConnection* peer = new_bus_connection();
  // Sent by the peer, not by the bus, the forged signal copies the bus's path, interface and
  // member and claims that ":1.999" now owns the name.
  ASSERT_TRUE(g_dbus_connection_emit_signal(
      peer, g_dbus_connection_get_unique_name(shared), "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameOwnerChanged", g_variant_new("(sss)", kName, "", ":1.999"), &error));
  // Messages from one sender arrive in order: once the peer's ping is answered, the client's
  // connection has seen the signal.
  GVariant* pong = g_dbus_connection_call_sync(peer, g_dbus_connection_get_unique_name(shared), "/",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(pong, nullptr) << error->message;
  g_variant_unref(pong);
  // The forged owner change left the client still seeing no server.
  EXPECT_FALSE(client->present());
  g_dbus_connection_close_sync(peer, nullptr, nullptr);
  g_object_unref(peer);
  g_object_unref(shared);
}

}  // namespace
}  // namespace tolvin
