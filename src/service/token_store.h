#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/guarded.h"
#include "service/services.h"

namespace tolvin {

// The service name of every stored credential; also the application's identifier.
inline constexpr std::string_view kKeychainService = "com.tolvin.pellarine";

// A failed secret-store operation: the item is missing, or another failure with a description.
struct KeychainError {
  enum class Kind { NoEntry, Failure };
  Kind kind;
  std::string description;

  static KeychainError no_entry() { return {Kind::NoEntry, "No matching entry found in secure storage"}; }
  static KeychainError failure(std::string description) { return {Kind::Failure, std::move(description)}; }
};

template <class T>
using KeychainResult = tl::expected<T, KeychainError>;

// One item of the secret store, addressed by service and account.
class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;
  virtual KeychainResult<std::string> get_password() = 0;
  virtual KeychainResult<void> set_password(std::string_view password) = 0;
  virtual KeychainResult<void> delete_credential() = 0;
};

// The only form in which a token or enrollment key reaches a log line.
std::string mask_token(std::string_view token);

AppError map_get_password_error(const KeychainError& error);

// One token, cached in memory and persisted in one secret-store item.
class RealTokenStore final : public TokenStore {
 public:
  RealTokenStore(std::string_view label, std::shared_ptr<KeychainEntry> entry);

  Result<std::string> get_token() override;
  Result<void> set_token(std::string_view token) override;
  Result<void> delete_token() override;
  Result<std::string> persisted_token() override;
  Result<bool> delete_token_unless_written_since(std::uint64_t seen) override;

  void cache_token(std::string_view token);

 private:
  // The memory copy, and what a secret-store read needs to know to refill it safely: a read may
  // refill only when no set or delete started, ended or was under way while it ran.
  struct Cache {
    std::optional<std::string> token;
    std::uint64_t generation = 0;  // moves whenever a change starts or ends
    int changes_in_flight = 0;
  };
  struct Snapshot {
    std::optional<std::string> token;
    std::uint64_t generation;
  };

  Snapshot snapshot();
  // Empties the cache and deletes the item; the caller holds the write lock.
  void erase_with_write_lock();
  // Replaces the memory copy and marks a secret-store change as under way for as long as it
  // lives, however the change ends (a secret-store call or its log line may throw).
  class ChangeInFlight;
  void begin_change(std::optional<std::string> token);
  void end_change();
  struct Refill {
    bool filled;
    std::optional<std::string> current;  // when not filled: what the store holds now
  };
  // Fills the cache with `read` unless a change raced the read.
  Refill refill(const std::string& read, std::uint64_t generation);

  std::string_view label_;
  std::shared_ptr<KeychainEntry> entry_;
  // Held by every set and delete for its whole secret-store work, so that a conditional delete's
  // check and its delete are not split by another write. Never taken together with the cache lock.
  std::mutex write_lock_;
  Guarded<Cache> cache_;
};

// The legacy (user) token and the device token. Copies share the two stores.
struct CredentialStore {
  std::shared_ptr<TokenStore> legacy;  // "user-token"
  std::shared_ptr<TokenStore> device;  // "device-token"

  static CredentialStore for_os_keychain();

  // The device token when the device store yields one, else the legacy token.
  Result<std::pair<TokenKind, std::string>> active() const;
  // Sets and deletes of either token so far.
  std::uint64_t writes() const { return legacy->writes() + device->writes(); }
};

}  // namespace tolvin
