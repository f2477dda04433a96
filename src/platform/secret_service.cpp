#include "platform/secret_service.h"

#include <fmt/format.h>
// The path-based part of the API names the transfer session, which each operation closes.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <mutex>

#include "runtime/utf8.h"

namespace tolvin {
namespace {

const std::string kService(kKeychainService);
const std::string kLockedItem = "The keyring holding the item is locked";

const SecretSchema& schema() {
  static const SecretSchema instance = [] {
    SecretSchema schema{};
    schema.name = kService.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }();
  return instance;
}

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// One attempt's failure, and whether the service or its session went away under it, so that a
// fresh connection may succeed where this one failed.
struct CallError {
  KeychainError error;
  bool service_gone = false;
};
template <class T>
using Call = tl::expected<T, CallError>;

bool service_went_away(const GError& error) {
  if (error.domain == G_DBUS_ERROR) {
    switch (error.code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:  // "The name :1.N was not provided by any .service files"
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:  // the daemon ended while it held the call
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return true;
      default:
        return false;
    }
  }
  // A session the daemon no longer knows ("The session wrapping the secret does not exist")
  // arrives as a remote error that GIO has no code for.
  return error.domain == G_IO_ERROR &&
         (error.code == G_IO_ERROR_CLOSED || error.code == G_IO_ERROR_DBUS_ERROR);
}

CallError call_error(const GError& error) {
  return {KeychainError::failure(error.message), service_went_away(error)};
}
CallError no_entry() {
  return {KeychainError::no_entry()};
}
CallError failure(std::string description) {
  return {KeychainError::failure(std::move(description))};
}

// An item that another client deleted between the search and its use.
bool vanished(const GError& error) {
  return error.domain == SECRET_ERROR && error.code == SECRET_ERROR_NO_SUCH_OBJECT;
}

AttributesPtr item_attributes(const std::string& account) {
  return AttributesPtr(
      secret_attributes_build(&schema(), "service", kService.c_str(), "account", account.c_str(), nullptr));
}

// The default collection, the only one this program reads, writes and deletes in; none when the
// service has no default collection.
Call<CollectionPtr> default_collection(SecretService* service) {
  GError* raw_error = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &raw_error));
  const ErrorPtr error(raw_error);
  if (error) return tl::unexpected(call_error(*error));
  return collection;
}

// The account's items in the default collection. Locked items are offered for unlocking (the
// desktop may ask the user); one that stays locked is still returned, locked.
Call<ItemListPtr> find_items(SecretService* service, const std::string& account, SecretSearchFlags extra) {
  auto collection = default_collection(service);
  if (!collection) return tl::unexpected(std::move(collection.error()));
  if (!*collection) return ItemListPtr();
  const auto attributes = item_attributes(account);
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
  GError* raw_error = nullptr;
  ItemListPtr items(secret_collection_search_sync(collection->get(), &schema(), attributes.get(), flags,
                                                  nullptr, &raw_error));
  const ErrorPtr error(raw_error);
  if (error) return tl::unexpected(vanished(*error) ? no_entry() : call_error(*error));
  return items;
}

SecretItem* first_unlocked(GList* items) {
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (!secret_item_get_locked(item)) return item;
  }
  return nullptr;
}

Call<std::string> secret_text(SecretItem* item) {
  const SecretValuePtr value(secret_item_get_secret(item));
  if (!value) return tl::unexpected(failure("The item's secret could not be loaded"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes != nullptr ? bytes : "", length);
  if (!utf8::is_valid(text)) return tl::unexpected(failure("The stored secret is not valid UTF-8 text"));
  return text;
}

Call<std::string> read_secret(SecretService* service, const std::string& account) {
  auto items = find_items(service, account, SECRET_SEARCH_LOAD_SECRETS);
  if (!items) return tl::unexpected(std::move(items.error()));
  if (!*items) return tl::unexpected(no_entry());
  SecretItem* item = first_unlocked(items->get());
  if (item == nullptr) return tl::unexpected(failure(kLockedItem));
  return secret_text(item);
}

Call<void> store_secret(SecretService* service, const std::string& account, std::string_view password) {
  const std::string label = fmt::format("{} ({})", kService, account);
  const std::string secret(password);
  const SecretValuePtr value(
      secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));
  const auto attributes = item_attributes(account);
  GError* raw_error = nullptr;
  const bool stored =
      secret_service_store_sync(service, &schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value.get(), nullptr, &raw_error);
  const ErrorPtr error(raw_error);
  if (error) return tl::unexpected(call_error(*error));
  if (!stored) return tl::unexpected(failure("The secret could not be stored"));
  return {};
}

// Deletes the account's items, all of them or none: a locked one is a failure, not a missing item.
Call<void> delete_items(SecretService* service, const std::string& account) {
  auto items = find_items(service, account, SECRET_SEARCH_NONE);
  if (!items) return tl::unexpected(std::move(items.error()));
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data)))
      return tl::unexpected(failure(kLockedItem));
  }
  int deleted = 0;
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    GError* raw_error = nullptr;
    const bool done = secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &raw_error);
    const ErrorPtr error(raw_error);
    if (done) {
      ++deleted;
    } else if (!error || !vanished(*error)) {
      return tl::unexpected(error ? call_error(*error) : failure("The item could not be deleted"));
    }
  }
  if (deleted == 0) return tl::unexpected(no_entry());
  return {};
}

// Ends the transfer session that an operation opened, so that the daemon does not keep one per
// operation for as long as the program runs. A daemon that is gone has nothing to close.
void close_session(SecretService* service) {
  const gchar* session = secret_service_get_session_dbus_path(service);
  if (session == nullptr) return;
  auto* proxy = G_DBUS_PROXY(service);
  GVariant* reply =
      g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), session,
                                  "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// Runs one operation on a connection of its own: libsecret's shared connection keeps calling a
// daemon that went away until a GLib main loop notices, and this process may run none. A
// failure because the service or its session went away is tried once more on a new connection.
template <class T, class Operation>
KeychainResult<T> on_fresh_service(Operation operation) {
  const auto attempt = [&]() -> Call<T> {
    GError* raw_error = nullptr;
    const ServicePtr service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw_error));
    const ErrorPtr error(raw_error);
    if (!service)
      return tl::unexpected(error ? call_error(*error) : failure("The Secret Service is unavailable"));
    Call<T> result = operation(service.get());
    close_session(service.get());
    return result;
  };
  Call<T> result = attempt();
  if (!result && result.error().service_gone) result = attempt();
  return result.map_error([](CallError& failed) { return std::move(failed.error); });
}

// Operations on one item run one at a time in this process: libsecret calls racing on one item
// fail for an item that merely went away, and raise GLib criticals. One lock per account,
// made on first use and kept for the process's life.
std::mutex& item_lock(const std::string& account) {
  static std::mutex registry_lock;
  static auto* locks = new std::map<std::string, std::mutex>();
  const std::lock_guard registry(registry_lock);
  return (*locks)[account];
}

}  // namespace

OsKeychainEntry::OsKeychainEntry(std::string account)
    : account_(std::move(account)), item_lock_(&item_lock(account_)) {}

KeychainResult<std::string> OsKeychainEntry::get_password() {
  const std::lock_guard serialised(*item_lock_);
  return on_fresh_service<std::string>(
      [&](SecretService* service) { return read_secret(service, account_); });
}

KeychainResult<void> OsKeychainEntry::set_password(std::string_view password) {
  const std::lock_guard serialised(*item_lock_);
  return on_fresh_service<void>(
      [&](SecretService* service) { return store_secret(service, account_, password); });
}

KeychainResult<void> OsKeychainEntry::delete_credential() {
  const std::lock_guard serialised(*item_lock_);
  return on_fresh_service<void>([&](SecretService* service) { return delete_items(service, account_); });
}

}  // namespace tolvin
