#include "platform/secret_service.h"

#include <fmt/format.h>
// The path-based part of the API names the transfer session, which each operation closes.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "runtime/utf8.h"

namespace tolvin {
namespace {

const std::string kService(kKeychainService);
const std::string kLockedItem = "The keyring holding the item is locked";

// Matched by the two attributes alone: gnome-keyring cannot match the schema-name attribute that
// libsecret would otherwise add to every search ("xdg:schema") on items of a keyring it loaded
// from disk and has not unlocked since, so such a keyring would read as empty. Items stored
// with this schema still carry the schema name, as those written by earlier versions do.
const SecretSchema& schema() {
  static const SecretSchema instance = [] {
    SecretSchema schema{};
    schema.name = kService.c_str();
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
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

// An item that another client deleted between the search and its use. libsecret's own answer is
// NO_SUCH_OBJECT; gnome-keyring answers a call on an item path it no longer serves with
// UnknownMethod ("Object does not exist at path ...", "No such secret item at path ...").
bool vanished(const GError& error) {
  return (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_NO_SUCH_OBJECT) ||
         (error.domain == G_DBUS_ERROR && error.code == G_DBUS_ERROR_UNKNOWN_METHOD);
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

// The account's items in the default collection, locked or not. Unlocking, loading and deleting
// are calls of their own whose outcomes the callers check: libsecret's combined search drops the
// errors of its unlock and load steps.
Call<ItemListPtr> find_items(SecretService* service, const std::string& account) {
  auto collection = default_collection(service);
  if (!collection) return tl::unexpected(std::move(collection.error()));
  if (!*collection) return ItemListPtr();
  const auto attributes = item_attributes(account);
  GError* raw_error = nullptr;
  ItemListPtr items(secret_collection_search_sync(collection->get(), &schema(), attributes.get(),
                                                  SECRET_SEARCH_ALL, nullptr, &raw_error));
  const ErrorPtr error(raw_error);
  if (error) return tl::unexpected(vanished(*error) ? no_entry() : call_error(*error));
  return items;
}

std::string object_path(gpointer object) {
  return g_dbus_proxy_get_object_path(G_DBUS_PROXY(object));
}

// The object paths of the items that are unlocked after offering the locked ones for unlocking
// (the desktop may ask the user). Items left locked (no prompter, prompt dismissed) are not in
// the set.
Call<std::set<std::string>> unlock_items(SecretService* service, GList* items) {
  std::set<std::string> unlocked;
  GList* locked = nullptr;
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      locked = g_list_prepend(locked, item);
    } else {
      unlocked.insert(object_path(item));
    }
  }
  if (locked == nullptr) return unlocked;
  GList* raw_newly_unlocked = nullptr;
  GError* raw_error = nullptr;
  secret_service_unlock_sync(service, locked, nullptr, &raw_newly_unlocked, &raw_error);
  g_list_free(locked);
  const ItemListPtr newly_unlocked(raw_newly_unlocked);
  const ErrorPtr error(raw_error);
  // An item deleted meanwhile is no longer there to unlock; the steps after this one skip it.
  if (error && !vanished(*error)) return tl::unexpected(call_error(*error));
  for (GList* node = newly_unlocked.get(); node != nullptr; node = node->next) {
    unlocked.insert(object_path(node->data));
  }
  return unlocked;
}

// The item's secret as text; none when the item was deleted since it was found.
Call<std::optional<std::string>> load_secret(SecretItem* item) {
  GError* raw_error = nullptr;
  const bool loaded = secret_item_load_secret_sync(item, nullptr, &raw_error);
  const ErrorPtr error(raw_error);
  if (error) {
    if (vanished(*error)) return std::nullopt;
    return tl::unexpected(call_error(*error));
  }
  const SecretValuePtr value(loaded ? secret_item_get_secret(item) : nullptr);
  if (!value) return tl::unexpected(failure("The item's secret could not be loaded"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes != nullptr ? bytes : "", length);
  if (!utf8::is_valid(text)) return tl::unexpected(failure("The stored secret is not valid UTF-8 text"));
  return text;
}

Call<std::string> read_secret(SecretService* service, const std::string& account,
                              const std::function<void()>& after_search) {
  auto items = find_items(service, account);
  if (!items) return tl::unexpected(std::move(items.error()));
  if (!*items) return tl::unexpected(no_entry());
  if (after_search) after_search();
  const auto unlocked = unlock_items(service, items->get());
  if (!unlocked) return tl::unexpected(unlocked.error());
  bool locked_left = false;
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (!unlocked->contains(object_path(item))) {
      locked_left = true;
      continue;
    }
    auto text = load_secret(item);
    if (!text) return tl::unexpected(std::move(text.error()));
    if (*text) return std::move(**text);
  }
  // A locked item may hold the token: never report it as missing.
  return tl::unexpected(locked_left ? failure(kLockedItem) : no_entry());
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

// Deletes the account's items, all of them or none: one that stays locked is a failure, not a
// missing item. An item that another client deleted meanwhile counts as gone.
Call<void> delete_items(SecretService* service, const std::string& account,
                        const std::function<void()>& after_search) {
  auto items = find_items(service, account);
  if (!items) return tl::unexpected(std::move(items.error()));
  if (!*items) return tl::unexpected(no_entry());
  if (after_search) after_search();
  const auto unlocked = unlock_items(service, items->get());
  if (!unlocked) return tl::unexpected(unlocked.error());
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    if (!unlocked->contains(object_path(node->data))) return tl::unexpected(failure(kLockedItem));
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

OsKeychainEntry::OsKeychainEntry(std::string account, std::function<void()> after_search)
    : account_(std::move(account)),
      item_lock_(&item_lock(account_)),
      after_search_(std::move(after_search)) {}

KeychainResult<std::string> OsKeychainEntry::get_password() {
  const std::lock_guard serialised(*item_lock_);
  return on_fresh_service<std::string>(
      [&](SecretService* service) { return read_secret(service, account_, after_search_); });
}

KeychainResult<void> OsKeychainEntry::set_password(std::string_view password) {
  const std::lock_guard serialised(*item_lock_);
  return on_fresh_service<void>(
      [&](SecretService* service) { return store_secret(service, account_, password); });
}

KeychainResult<void> OsKeychainEntry::delete_credential() {
  const std::lock_guard serialised(*item_lock_);
  return on_fresh_service<void>(
      [&](SecretService* service) { return delete_items(service, account_, after_search_); });
}

}  // namespace tolvin
