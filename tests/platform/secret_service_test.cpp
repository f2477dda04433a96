#include "platform/secret_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/log_capture.h"

// Runs against the real Secret Service of a private session (tests/support/with-secret-service.sh):
// gnome-keyring with a "login" keyring unlocked by the empty password.
namespace tolvin {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kLoginKeyring = "/org/freedesktop/secrets/collection/login";
// The wrapper's empty line: gnome-keyring keeps the newline as the password.
constexpr std::string_view kLoginPassword = "\n";

// The program's item schema, written out again to plant items it would never write itself.
const SecretSchema& item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tolvin.pellarine";
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

void store_bytes(const char* account, std::string_view bytes) {
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* error = nullptr;
  secret_password_store_binary_sync(&item_schema(), SECRET_COLLECTION_DEFAULT, "planted", value, nullptr,
                                    &error, "service", "com.tolvin.pellarine", "account", account, nullptr);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
}

int items_for(const char* account) {
  GHashTable* attributes =
      secret_attributes_build(&item_schema(), "service", "com.tolvin.pellarine", "account", account, nullptr);
  GError* error = nullptr;
  GList* items =
      secret_service_search_sync(nullptr, &item_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr);
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

// The test's own connection, kept open: the keyring daemon ends a session when the connection
// that opened it closes.
GDBusConnection* session_bus() {
  static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Calls a method of a D-Bus object; fails the test on an error.
GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(session_bus(), destination, path, interface, method, arguments, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  EXPECT_EQ(error, nullptr) << error->message;
  if (error != nullptr) g_error_free(error);
  return reply;
}

// Calls a method of the keyring daemon's service object.
GVariant* call_secrets(const char* interface, const char* method, GVariant* arguments) {
  return call(kSecrets, "/org/freedesktop/secrets", interface, method, arguments);
}

void lock_login_keyring() {
  const char* paths[] = {kLoginKeyring};
  GVariant* reply = call_secrets("org.freedesktop.Secret.Service", "Lock",
                                 g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
  if (reply != nullptr) g_variant_unref(reply);
}

GVariant* bytes(std::string_view data) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
}

constexpr const char* kKeyringInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// Calls one of gnome-keyring's own methods that take a keyring password, so that nothing prompts
// (the Secret Service's Unlock and CreateCollection would ask the user).
GVariant* call_with_password(const char* method, GVariant* first_argument) {
  GVariant* opened = call_secrets("org.freedesktop.Secret.Service", "OpenSession",
                                  g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (opened == nullptr) return nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", nullptr, &session);
  GVariant* secret = g_variant_new("(o@ay@ays)", session, bytes(""), bytes(kLoginPassword), "text/plain");
  GVariant* reply =
      call_secrets(kKeyringInterface, method, g_variant_new("(@*@(oayays))", first_argument, secret));
  g_variant_unref(opened);
  return reply;
}

void unlock_login_keyring() {
  GVariant* reply = call_with_password("UnlockWithMasterPassword", g_variant_new_object_path(kLoginKeyring));
  if (reply != nullptr) g_variant_unref(reply);
}

// A new unlocked collection beside the default one; returns its object path.
std::string create_other_collection() {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("Other"));
  GVariant* reply = call_with_password("CreateWithMasterPassword", g_variant_builder_end(&properties));
  if (reply == nullptr) return {};
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string created(path);
  g_variant_unref(reply);
  return created;
}

void delete_collection(const std::string& path) {
  GVariant* reply = call(kSecrets, path.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

void store_in(const std::string& collection, const char* account, const char* secret) {
  GError* error = nullptr;
  secret_password_store_sync(&item_schema(), collection.c_str(), "planted", secret, nullptr, &error,
                             "service", "com.tolvin.pellarine", "account", account, nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
}

bool secrets_name_has_owner() {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", kSecrets));
  gboolean owned = FALSE;
  if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
  if (reply != nullptr) g_variant_unref(reply);
  return owned;
}

void die_with_parent(gpointer /*unused*/) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// Ends the keyring daemon and starts a new one on the same files, unlocked with the login
// password. The new daemon serves the rest of this process and ends with it.
void restart_keyring_daemon() {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", kSecrets));
  ASSERT_NE(reply, nullptr);
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  pollfd ended{pidfd, POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 10'000), 1) << "the keyring daemon did not end";
  close(pidfd);

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
  g_subprocess_launcher_set_child_setup(launcher, die_with_parent, nullptr, nullptr);
  GError* error = nullptr;
  GSubprocess* daemon = g_subprocess_launcher_spawn(launcher, &error, "gnome-keyring-daemon", "--foreground",
                                                    "--unlock", "--components=secrets", nullptr);
  g_object_unref(launcher);
  ASSERT_NE(daemon, nullptr) << error->message;
  GOutputStream* password = g_subprocess_get_stdin_pipe(daemon);
  ASSERT_TRUE(g_output_stream_write_all(password, kLoginPassword.data(), kLoginPassword.size(), nullptr,
                                        nullptr, nullptr));
  ASSERT_TRUE(g_output_stream_close(password, nullptr, nullptr));
  g_object_unref(daemon);  // it keeps running

  // As the session helper does: wait until the new daemon owns the name, briefly.
  for (int tries = 0; !secrets_name_has_owner(); ++tries) {
    ASSERT_LT(tries, 200) << "the new keyring daemon did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// What a separate client finds for the account, through its own connection.
std::optional<std::string> secret_tool_lookup(const char* account) {
  const char* argv[] = {"secret-tool", "lookup", "service", "com.tolvin.pellarine",
                        "account",     account,  nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, &out, nullptr, &status, &error);
  EXPECT_TRUE(ran) << error->message;
  if (error != nullptr) g_error_free(error);
  std::optional<std::string> found;
  if (ran && g_spawn_check_wait_status(status, nullptr)) found = std::string(out);
  g_free(out);
  return found;
}

// The kind of a failed operation; none for a success.
template <class T>
std::optional<KeychainError::Kind> failure_kind(const KeychainResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests write and delete the program's real items: never in a desktop session.
    ASSERT_NE(std::getenv("TOLVIN_PRIVATE_SECRET_SERVICE"), nullptr)
        << "run through tests/support/with-secret-service.sh";
  }
  void TearDown() override {
    (void)user.delete_credential();
    (void)device.delete_credential();
  }

  OsKeychainEntry user{"user-token"};
  OsKeychainEntry device{"device-token"};
};

TEST_F(SecretServiceTest, StoresReadsReplacesAndDeletesOneItemPerAccount) {
  ASSERT_TRUE(device.set_password("device-token-1"));
  ASSERT_TRUE(user.set_password("user-token-\u00e4\u65e5"));
  EXPECT_EQ(device.get_password(), "device-token-1");
  EXPECT_EQ(user.get_password(), "user-token-\u00e4\u65e5");

  ASSERT_TRUE(device.set_password("device-token-2"));
  EXPECT_EQ(device.get_password(), "device-token-2");
  EXPECT_EQ(items_for("device-token"), 1);

  EXPECT_TRUE(device.delete_credential());
  EXPECT_EQ(device.get_password().error().kind, KeychainError::Kind::NoEntry);
  EXPECT_EQ(device.delete_credential().error().kind, KeychainError::Kind::NoEntry);
  EXPECT_EQ(user.get_password(), "user-token-\u00e4\u65e5");
}

TEST_F(SecretServiceTest, CredentialStoreKeepsEachTokenUnderItsAccountAcrossRuns) {
  const auto first_run = CredentialStore::for_os_keychain();
  ASSERT_TRUE(first_run.legacy->set_token("legacy-abc"));
  ASSERT_TRUE(first_run.device->set_token("device-xyz"));
  EXPECT_EQ(user.get_password(), "legacy-abc");
  EXPECT_EQ(device.get_password(), "device-xyz");

  const auto next_run = CredentialStore::for_os_keychain();
  EXPECT_EQ(next_run.active(), std::pair(TokenKind::Device, std::string("device-xyz")));
  ASSERT_TRUE(next_run.device->delete_token());
  EXPECT_EQ(next_run.active(), std::pair(TokenKind::Legacy, std::string("legacy-abc")));
  ASSERT_TRUE(next_run.legacy->delete_token());
  EXPECT_EQ(next_run.active(), tl::unexpected(AppError::no_token("No token in keychain")));
}

TEST_F(SecretServiceTest, AValueThatIsNotUtf8IsAFailureNotAMissingItem) {
  store_bytes("device-token", "\xff\xfe-token");
  const auto read = device.get_password();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::Failure);
  EXPECT_EQ(read.error().description, "The stored secret is not valid UTF-8 text");

  RealTokenStore store("device-token", std::make_shared<OsKeychainEntry>("device-token"));
  EXPECT_EQ(
      store.get_token(),
      tl::unexpected(AppError::keychain("Failed to get token: The stored secret is not valid UTF-8 text")));
}

TEST_F(SecretServiceTest, AnItemInALockedKeyringIsAFailureNotAMissingItem) {
  ASSERT_TRUE(device.set_password("device-token-1"));
  RealTokenStore store("device-token", std::make_shared<OsKeychainEntry>("device-token"));
  testing::LogCapture capture;
  lock_login_keyring();
  // Nobody can answer the unlock prompt here: the item stays locked, for reads and deletes alike.
  const auto read = device.get_password();
  const auto deleted = device.delete_credential();
  EXPECT_TRUE(store.delete_token());
  unlock_login_keyring();
  ASSERT_FALSE(read);
  ASSERT_FALSE(deleted);
  for (const auto& error : {read.error(), deleted.error()}) {
    EXPECT_EQ(error.kind, KeychainError::Kind::Failure);
    EXPECT_EQ(error.description, "The keyring holding the item is locked");
  }
  EXPECT_THAT(capture.lines(),
              ::testing::Contains("WARN tolvin_pellarine_lib::token_store: [device-token] Failed "
                                  "to delete token from OS keychain: The keyring holding the "
                                  "item is locked"));
  EXPECT_EQ(device.get_password(), "device-token-1");
  EXPECT_TRUE(device.delete_credential());
  EXPECT_EQ(failure_kind(device.get_password()), KeychainError::Kind::NoEntry);
}

TEST_F(SecretServiceTest, AnItemInAnotherCollectionIsNeitherReadNorDeleted) {
  const std::string other = create_other_collection();
  ASSERT_FALSE(other.empty());
  store_in(other, "device-token", "stale-token");

  EXPECT_EQ(failure_kind(device.get_password()), KeychainError::Kind::NoEntry);
  EXPECT_EQ(failure_kind(device.delete_credential()), KeychainError::Kind::NoEntry);
  ASSERT_TRUE(device.set_password("current-token"));
  EXPECT_EQ(device.get_password(), "current-token");
  EXPECT_TRUE(device.delete_credential());
  EXPECT_EQ(failure_kind(device.get_password()), KeychainError::Kind::NoEntry);
  EXPECT_EQ(items_for("device-token"), 1);  // the other collection's item

  delete_collection(other);
}

TEST_F(SecretServiceTest, EightThreadsOnOneItemSeeOnlyTokensOrAMissingItem) {
  // Run with G_DEBUG=fatal-criticals: a GLib critical ends the test.
  std::mutex mutex;
  std::vector<std::string> failures;
  const auto check = [&](const auto& result) {
    if (result || result.error().kind == KeychainError::Kind::NoEntry) return;
    const std::lock_guard lock(mutex);
    failures.push_back(result.error().description);
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      OsKeychainEntry entry("device-token");
      for (int round = 0; round < 12; ++round) {
        switch ((thread + round) % 3) {
          case 0:
            check(entry.get_password());
            break;
          case 1:
            check(entry.set_password(fmt::format("token-{}-{}", thread, round)));
            break;
          default:
            check(entry.delete_credential());
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_LE(items_for("device-token"), 1);
}

// The daemon that the session helper started is replaced by one of this process, which serves
// the tests after this one.
TEST_F(SecretServiceTest, ADaemonRestartIsSurvivedWithoutAGLibMainLoop) {
  ASSERT_FALSE(g_main_context_is_owner(g_main_context_default()));
  ASSERT_TRUE(device.set_password("before-restart"));
  ASSERT_EQ(device.get_password(), "before-restart");
  restart_keyring_daemon();

  EXPECT_EQ(device.get_password(), "before-restart");
  EXPECT_TRUE(device.set_password("after-restart"));
  EXPECT_EQ(secret_tool_lookup("device-token"), "after-restart");
  EXPECT_TRUE(user.set_password("user-after-restart"));
  EXPECT_TRUE(device.delete_credential());
  EXPECT_EQ(secret_tool_lookup("device-token"), std::nullopt);
  EXPECT_EQ(secret_tool_lookup("user-token"), "user-after-restart");
  // This process's own helpers use libsecret's shared connection, which still knows the old daemon.
  secret_service_disconnect();
}

}  // namespace
}  // namespace tolvin
