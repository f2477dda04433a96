#include "platform/secret_service.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>

#include "runtime/utf8.h"

namespace tolvin {
namespace {

const std::string kService(kKeychainService);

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
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The first item that is unlocked (after the Secret Service offered to unlock the others).
SecretItem* first_unlocked(GList* items) {
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (!secret_item_get_locked(item)) return item;
  }
  return nullptr;
}

KeychainResult<std::string> secret_text(SecretItem* item) {
  const SecretValuePtr value(secret_item_get_secret(item));
  if (!value) return tl::unexpected(KeychainError::failure("The item's secret could not be loaded"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes != nullptr ? bytes : "", length);
  if (!utf8::is_valid(text))
    return tl::unexpected(KeychainError::failure("The stored secret is not valid UTF-8 text"));
  return text;
}

}  // namespace

OsKeychainEntry::OsKeychainEntry(std::string account) : account_(std::move(account)) {}

KeychainResult<std::string> OsKeychainEntry::get_password() {
  const AttributesPtr attributes(
      secret_attributes_build(&schema(), "service", kService.c_str(), "account", account_.c_str(), nullptr));
  // Locked items are offered for unlocking (the desktop may ask the user); one that stays locked
  // is a failure, not a missing item.
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GError* raw_error = nullptr;
  const ItemListPtr items(
      secret_service_search_sync(nullptr, &schema(), attributes.get(), flags, nullptr, &raw_error));
  const ErrorPtr error(raw_error);
  if (error) return tl::unexpected(KeychainError::failure(error->message));
  if (!items) return tl::unexpected(KeychainError::no_entry());
  SecretItem* item = first_unlocked(items.get());
  if (item == nullptr)
    return tl::unexpected(KeychainError::failure("The keyring holding the item is locked"));
  return secret_text(item);
}

KeychainResult<void> OsKeychainEntry::set_password(std::string_view password) {
  const std::string label = fmt::format("{} ({})", kService, account_);
  const std::string secret(password);
  const SecretValuePtr value(
      secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw_error = nullptr;
  const bool stored = secret_password_store_binary_sync(
      &schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw_error, "service",
      kService.c_str(), "account", account_.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  if (error) return tl::unexpected(KeychainError::failure(error->message));
  if (!stored) return tl::unexpected(KeychainError::failure("The secret could not be stored"));
  return {};
}

KeychainResult<void> OsKeychainEntry::delete_credential() {
  GError* raw_error = nullptr;
  const bool cleared = secret_password_clear_sync(&schema(), nullptr, &raw_error, "service", kService.c_str(),
                                                  "account", account_.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  if (error) return tl::unexpected(KeychainError::failure(error->message));
  if (!cleared) return tl::unexpected(KeychainError::no_entry());
  return {};
}

}  // namespace tolvin
