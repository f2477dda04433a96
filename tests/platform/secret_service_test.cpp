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
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "ping/ping_scheduler.h"
#include "support/eventually.h"
#include "support/fake_services.h"
#include "support/keyring_daemon.h"
#include "support/log_capture.h"

// Runs against the real Secret Service of a private session (tests/support/with-secret-service.sh):
// gnome-keyring with a "login" keyring unlocked by the empty password.
namespace tolvin {
namespace {

using testing::call;
using testing::call_with_password;
using testing::kSecrets;
using testing::lock_login_keyring;
using testing::LoginKeyring;
using testing::restart_keyring_daemon;
using testing::unlock_login_keyring;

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

// Items that carry the schema name, as every item the program stores does. Counted from the
// daemon's answer alone: items that other processes delete meanwhile are still counted, never
// opened.
int items_for(const char* account) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.tolvin.pellarine");
  g_variant_builder_add(&attributes, "{ss}", "service", "com.tolvin.pellarine");
  g_variant_builder_add(&attributes, "{ss}", "account", account);
  GVariant* reply = testing::call_secrets("org.freedesktop.Secret.Service", "SearchItems",
                                          g_variant_new("(@a{ss})", g_variant_builder_end(&attributes)));
  if (reply == nullptr) return -1;
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
  const auto count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return count;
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

// Runs secret-tool, a separate client with its own connection, on the account's items: its
// output when it succeeded.
std::optional<std::string> secret_tool(const char* command, const char* account) {
  const char* argv[] = {"secret-tool", command, "service", "com.tolvin.pellarine",
                        "account",     account, nullptr};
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

// What a separate client finds for the account.
std::optional<std::string> secret_tool_lookup(const char* account) {
  return secret_tool("lookup", account);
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

// Three processes run the test above at once: the other processes' deletes reach this one's items
// between their search and their use, and count as the item being gone.
TEST_F(SecretServiceTest, ThreeProcessesOnOneItemSeeOnlyTokensOrAMissingItem) {
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  ASSERT_NE(self, nullptr);
  std::vector<GSubprocess*> runs;
  for (int process = 0; process < 3; ++process) {
    GError* error = nullptr;
    runs.push_back(g_subprocess_new(
        G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, self,
        "--gtest_filter=SecretServiceTest.EightThreadsOnOneItemSeeOnlyTokensOrAMissingItem", nullptr));
    ASSERT_NE(runs.back(), nullptr) << error->message;
  }
  g_free(self);
  for (GSubprocess* run : runs) {
    gchar* report = nullptr;
    EXPECT_TRUE(g_subprocess_communicate_utf8(run, nullptr, nullptr, &report, nullptr, nullptr));
    EXPECT_TRUE(g_subprocess_get_if_exited(run) && g_subprocess_get_exit_status(run) == 0) << report;
    g_free(report);
    g_object_unref(run);
  }
}

// The daemon that the session helper started is replaced by one of this process, which serves
// the tests after this one.
TEST_F(SecretServiceTest, ADaemonRestartIsSurvivedWithoutAGLibMainLoop) {
  ASSERT_FALSE(g_main_context_is_owner(g_main_context_default()));
  ASSERT_TRUE(device.set_password("before-restart"));
  ASSERT_EQ(device.get_password(), "before-restart");
  restart_keyring_daemon(LoginKeyring::Unlocked);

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

// Deleted by another client after this process found it: gone, not a failure.
TEST_F(SecretServiceTest, AnItemDeletedByAnotherClientBetweenTheSearchAndItsUseIsGone) {
  OsKeychainEntry racing("device-token", [] { EXPECT_TRUE(secret_tool("clear", "device-token")); });
  ASSERT_TRUE(device.set_password("deleted-meanwhile"));
  EXPECT_EQ(failure_kind(racing.get_password()), KeychainError::Kind::NoEntry);

  ASSERT_TRUE(device.set_password("deleted-meanwhile"));
  testing::LogCapture capture;
  RealTokenStore store("device-token", std::make_shared<OsKeychainEntry>("device-token", [] {
                         (void)secret_tool("clear", "device-token");
                       }));
  EXPECT_TRUE(store.delete_token());
  EXPECT_THAT(capture.lines(),
              ::testing::ElementsAre("INFO tolvin_pellarine_lib::token_store: [device-token] "
                                     "No token in OS keychain to delete"));
  EXPECT_EQ(secret_tool_lookup("device-token"), std::nullopt);
}

// The daemon goes away after the search, before the secret is loaded: the read is made again on
// a fresh connection to the daemon that replaced it.
TEST_F(SecretServiceTest, AServiceLostBeforeTheSecretIsLoadedIsRetriedOnAFreshConnection) {
  ASSERT_TRUE(device.set_password("survives-the-restart"));
  bool restarted = false;
  OsKeychainEntry racing("device-token", [&] {
    if (std::exchange(restarted, true)) return;
    restart_keyring_daemon(LoginKeyring::Unlocked);
  });
  EXPECT_EQ(racing.get_password(), "survives-the-restart");
  EXPECT_TRUE(restarted);
  secret_service_disconnect();
}

// A start-up whose pings go to a fake client and whose background tasks end at once.
class KeyringStartContext final : public ping_scheduler::StartContext {
 public:
  CredentialStore credentials() override { return store; }
  std::shared_ptr<PingClient> make_ping_client() override { return client; }
  void show_notification(std::string_view /*title*/, std::string_view /*body*/) override { ++notifications; }
  void start_renderer(Watch<AppState>::Receiver /*states*/) override {}

  CredentialStore store = CredentialStore::for_os_keychain();
  std::shared_ptr<testing::FakePingClient> client = std::make_shared<testing::FakePingClient>();
  int notifications = 0;
};

// A login that does not unlock the keyring: the daemon loads it from disk, locked, and no prompter
// can answer here. The token is neither read nor deleted, never taken for absent, and comes back
// at the next ping once the keyring is unlocked.
TEST_F(SecretServiceTest, AKeyringLockedFromTheStartIsAFailureUntilItIsUnlocked) {
  ASSERT_TRUE(device.set_password("device-token-1"));
  (void)user.delete_credential();
  restart_keyring_daemon(LoginKeyring::Locked);
  testing::LogCapture capture;

  const auto read = device.get_password();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::Failure);
  EXPECT_EQ(read.error().description, "The keyring holding the item is locked");

  // Sign Out's delete: a warning, never "nothing to delete".
  EXPECT_TRUE(CredentialStore::for_os_keychain().device->delete_token());
  EXPECT_THAT(capture.lines(),
              ::testing::Contains("WARN tolvin_pellarine_lib::token_store: [device-token] Failed to delete "
                                  "token from OS keychain: The keyring holding the item is locked"));
  EXPECT_FALSE(capture.contains("No token in OS keychain"));

  // Start-up takes the failure path: signed out, the sign-in notification, a failed ping.
  SCHEDULER.reset_for_tests();
  KeyringStartContext app;
  app.client->script({PingResponse{std::nullopt, {}}});
  std::stop_source stop;
  stop.request_stop();
  ping_scheduler::start(app, stop.get_token());
  EXPECT_TRUE(capture.contains(
      "WARN tolvin_pellarine_lib::ping_scheduler: Startup: keychain error reading token (Keychain error: "
      "Failed to get token: The keyring holding the item is locked), treating as SignedOut"));
  EXPECT_EQ(app.notifications, 1);
  EXPECT_THAT(app.client->calls(), ::testing::IsEmpty());
  const auto scheduler = SCHEDULER.get();
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(scheduler->current_state().auth, AuthUiState::SignedOut);
  EXPECT_EQ(scheduler->ping_state().consecutive_failures, 1u);

  unlock_login_keyring();
  EXPECT_TRUE(scheduler->do_ping());
  ASSERT_EQ(app.client->calls().size(), 1u);
  EXPECT_EQ(app.client->calls()[0].token, "device-token-1");
  EXPECT_EQ(scheduler->current_state().auth, AuthUiState::SignedIn);

  // The start-up's background tasks saw the stop; let them end before the next test.
  EXPECT_TRUE(testing::eventually([&] { return capture.contains("IP monitor shutting down"); }));
  SCHEDULER.reset_for_tests();
  secret_service_disconnect();
}

}  // namespace
}  // namespace tolvin
