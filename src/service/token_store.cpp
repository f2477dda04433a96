/*
 * Keeps each token in a memory cache in front of one secret-store item, and logs each secret-store
 * outcome with the token masked. A set or delete takes the write lock and moves the write count.
 * It then swaps the memory copy through ChangeInFlight before calling the secret store, so the
 * memory copy holds the new state even when that call fails. A read answers from the cache; on a
 * miss it reads the secret store without a lock and refills only if the generation taken before
 * the read is unchanged and no change is under way. CredentialStore pairs the two stores and
 * prefers the device token.
 */
#include "service/token_store.h"

#include <fmt/format.h>

#include "platform/secret_service.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

namespace tolvin {
namespace {

constexpr std::string_view kTarget = "tolvin_pellarine_lib::token_store";
const std::string kCachePoisoned = "token cache mutex poisoned";

// Store labels double as the secret-store account names.
constexpr std::string_view kUserTokenAccount = "user-token";
constexpr std::string_view kDeviceTokenAccount = "device-token";

// Reads the item back right after a write only to log whether it matches; a mismatch or a failed
// read changes nothing and is not returned.
void log_read_back(std::string_view label, KeychainEntry& entry, std::string_view written) {
  const auto read_back = entry.get_password();
  if (!read_back) {
    log::warn(kTarget, "[{}] Keychain read-back failed immediately after write: {}", label,
              read_back.error().description);
  } else if (*read_back == written) {
    log::info(kTarget, "[{}] Keychain read-back confirmed ({})", label, mask_token(*read_back));
  } else {
    log::warn(kTarget, "[{}] Keychain read-back returned different token: expected {}, got {}", label,
              mask_token(written), mask_token(*read_back));
  }
}

// A failed secret-store write is logged and swallowed, so set_token still succeeds with the token
// held only in memory.
void persist(std::string_view label, KeychainEntry& entry, std::string_view token) {
  const auto written = entry.set_password(token);
  if (!written) {
    log::warn(kTarget, "[{}] Failed to persist token to OS keychain (in-memory store still active): {}",
              label, written.error().description);
    return;
  }
  log::info(kTarget, "[{}] Token persisted to OS keychain ({})", label, mask_token(token));
  log_read_back(label, entry, token);
}

// A missing item is logged as information, not as a warning, because the delete's goal already
// holds.
void erase(std::string_view label, KeychainEntry& entry) {
  const auto deleted = entry.delete_credential();
  if (deleted) {
    log::info(kTarget, "[{}] Token deleted from OS keychain", label);
  } else if (deleted.error().kind == KeychainError::Kind::NoEntry) {
    log::info(kTarget, "[{}] No token in OS keychain to delete", label);
  } else {
    log::warn(kTarget, "[{}] Failed to delete token from OS keychain: {}", label,
              deleted.error().description);
  }
}

std::shared_ptr<TokenStore> os_keychain_store(std::string_view account) {
  return std::make_shared<RealTokenStore>(account, std::make_shared<OsKeychainEntry>(std::string(account)));
}

}  // namespace

// "abcdef" gives "***def"; "abc" or anything shorter gives just "***", so a token of three
// characters or fewer shows none of them.
std::string mask_token(std::string_view token) {
  // Whole characters only, so a mask never ends in a split character; bytes that are not UTF-8
  // count as the replacement character they would be shown as.
  const std::string text = utf8::lossy(token);
  std::string masked = "***";
  if (utf8::count_chars(text) > 3) masked += utf8::last_chars(text, 3);
  return masked;
}

// Only a missing item becomes NoToken, the kind that CredentialStore::active treats as an absent
// credential rather than a failure.
AppError map_get_password_error(const KeychainError& error) {
  if (error.kind == KeychainError::Kind::NoEntry) return AppError::no_token("No token in keychain");
  return AppError::keychain(fmt::format("Failed to get token: {}", error.description));
}

class RealTokenStore::ChangeInFlight {
 public:
  ChangeInFlight(RealTokenStore& store, std::optional<std::string> token) : store_(store) {
    store_.begin_change(std::move(token));
  }
  // Only a poisoned cache lock can throw here, and that stops the task as any locker would.
  ~ChangeInFlight() noexcept(false) { store_.end_change(); }
  ChangeInFlight(const ChangeInFlight&) = delete;
  ChangeInFlight& operator=(const ChangeInFlight&) = delete;

 private:
  RealTokenStore& store_;
};

RealTokenStore::RealTokenStore(std::string_view label, std::shared_ptr<KeychainEntry> entry)
    : label_(label), entry_(std::move(entry)) {}

Result<std::string> RealTokenStore::get_token() {
  // Token and generation are taken under one lock; refill later compares this generation to detect
  // a change that raced the read.
  auto [cached, generation] = snapshot();
  if (cached) {
    log::debug(kTarget, "[{}] Token retrieved from memory cache ({})", label_, mask_token(*cached));
    return std::move(*cached);
  }

  log::debug(kTarget, "[{}] Memory cache empty, attempting keychain read", label_);
  auto read = entry_->get_password();
  if (!read) {
    if (read.error().kind == KeychainError::Kind::NoEntry) {
      log::info(kTarget, "[{}] No token in OS keychain (signed-out state)", label_);
    } else {
      log::error(kTarget, "[{}] OS keychain read failed: {}", label_, read.error().description);
    }
    return tl::unexpected(map_get_password_error(read.error()));
  }

  // Example: the snapshot has generation 4; a set_token starts (5) and ends (6) during the read,
  // so refill sees 6 and returns the new token rather than the value read, which may be the older
  // one.
  auto [filled, current] = refill(*read, generation);
  if (filled) {
    log::info(kTarget, "[{}] Token retrieved from OS keychain ({}), backfilling memory cache", label_,
              mask_token(*read));
    return std::move(*read);
  }
  // A set or delete overtook the read: the value read may be the one it replaced.
  if (current) {
    log::debug(kTarget, "[{}] Token changed during keychain read; token retrieved from memory cache ({})",
               label_, mask_token(*current));
    return std::move(*current);
  }
  log::info(kTarget, "[{}] Token deleted during keychain read; no token", label_);
  return tl::unexpected(map_get_password_error(KeychainError::no_entry()));
}

Result<void> RealTokenStore::set_token(std::string_view token) {
  // The count moves under the write lock and before the cache changes, so a caller comparing
  // writes() before and after its work sees this set even before it lands.
  const std::lock_guard writing(write_lock_);
  count_write();
  // The memory copy first, so that the store holds the token whatever the secret store does.
  const ChangeInFlight change(*this, std::string(token));
  // Runs while the change is marked in flight, so a secret-store read that finishes meanwhile
  // cannot refill the cache with the old token.
  persist(label_, *entry_, token);
  return {};
}

Result<void> RealTokenStore::delete_token() {
  const std::lock_guard writing(write_lock_);
  erase_with_write_lock();
  return {};
}

Result<bool> RealTokenStore::delete_token_unless_written_since(std::uint64_t seen) {
  const std::lock_guard writing(write_lock_);
  // The check and the erase share one hold of the write lock, so no set or delete can start
  // between them; a moved count keeps the token.
  if (writes() != seen) return false;
  erase_with_write_lock();
  return true;
}

void RealTokenStore::erase_with_write_lock() {
  count_write();
  const ChangeInFlight change(*this, std::nullopt);
  erase(label_, *entry_);
}

// Reads the secret store directly and leaves the cache alone, even when the two differ.
Result<std::string> RealTokenStore::persisted_token() {
  auto read = entry_->get_password();
  if (!read) return tl::unexpected(map_get_password_error(read.error()));
  return std::move(*read);
}

// Fills only the memory copy: the secret store and the write count stay untouched, but the
// generation moves, so an unfinished secret-store read will not overwrite it.
void RealTokenStore::cache_token(std::string_view token) {
  std::string copy(token);
  auto cache = cache_.lock(kCachePoisoned);
  cache->token = std::move(copy);
  ++cache->generation;
}

RealTokenStore::Snapshot RealTokenStore::snapshot() {
  auto cache = cache_.lock(kCachePoisoned);
  return {cache->token, cache->generation};
}

void RealTokenStore::begin_change(std::optional<std::string> token) {
  auto cache = cache_.lock(kCachePoisoned);
  cache->token = std::move(token);
  ++cache->generation;
  ++cache->changes_in_flight;
}

void RealTokenStore::end_change() {
  auto cache = cache_.lock(kCachePoisoned);
  --cache->changes_in_flight;
  ++cache->generation;
}

RealTokenStore::Refill RealTokenStore::refill(const std::string& read, std::uint64_t generation) {
  std::string copy = read;
  auto cache = cache_.lock(kCachePoisoned);
  // On a race the cache's present content is returned, empty when a delete won, and the value read
  // is dropped.
  if (cache->generation != generation || cache->changes_in_flight > 0) return {false, cache->token};
  cache->token = std::move(copy);
  return {true, std::nullopt};
}

CredentialStore CredentialStore::for_os_keychain() {
  CredentialStore store;
  store.legacy = os_keychain_store(kUserTokenAccount);
  store.device = os_keychain_store(kDeviceTokenAccount);
  return store;
}

// Example: a device-store failure of any kind with a legacy token present gives (Legacy, token);
// only a device token short-circuits.
Result<std::pair<TokenKind, std::string>> CredentialStore::active() const {
  auto device_token = device->get_token();
  if (device_token) return std::pair{TokenKind::Device, std::move(*device_token)};
  auto legacy_token = legacy->get_token();
  if (legacy_token) return std::pair{TokenKind::Legacy, std::move(*legacy_token)};
  // No legacy token either: the device store's error says why there is no credential.
  if (legacy_token.error().kind == AppError::Kind::NoToken) return tl::unexpected(device_token.error());
  // A legacy failure other than a missing token, such as a secret-store fault, is reported as
  // itself.
  return tl::unexpected(legacy_token.error());
}

}  // namespace tolvin
