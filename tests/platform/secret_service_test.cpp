#include "platform/secret_service.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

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

// Calls a method of the keyring daemon; fails the test on an error.
GVariant* call_secrets(const char* interface, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply = bus == nullptr ? nullptr
                                   : g_dbus_connection_call_sync(bus, kSecrets, "/org/freedesktop/secrets",
                                                                 interface, method, arguments, nullptr,
                                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (bus != nullptr) g_object_unref(bus);
  EXPECT_EQ(error, nullptr) << error->message;
  if (error != nullptr) g_error_free(error);
  return reply;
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

// Unlocks with the login password without a prompt, through gnome-keyring's own interface (the
// Secret Service's Unlock would ask the user).
void unlock_login_keyring() {
  GVariant* opened = call_secrets("org.freedesktop.Secret.Service", "OpenSession",
                                  g_variant_new("(sv)", "plain", g_variant_new_string("")));
  ASSERT_NE(opened, nullptr);
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", nullptr, &session);
  GVariant* secret = g_variant_new("(o@ay@ays)", session, bytes(""), bytes(kLoginPassword), "text/plain");
  GVariant* reply =
      call_secrets("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                   g_variant_new("(o@(oayays))", kLoginKeyring, secret));
  if (reply != nullptr) g_variant_unref(reply);
  g_variant_unref(opened);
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
  lock_login_keyring();
  // Nobody can answer the unlock prompt here: the item stays locked.
  const auto read = device.get_password();
  unlock_login_keyring();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::Failure);
  EXPECT_EQ(read.error().description, "The keyring holding the item is locked");
  EXPECT_EQ(device.get_password(), "device-token-1");
}

}  // namespace
}  // namespace tolvin
