#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "service/token_store.h"

namespace tolvin {

// One item of the desktop's Secret Service, found by the service "com.tolvin.pellarine" and an
// account in the default collection; its secret is the raw token. Every operation connects and
// finds the item anew and keeps nothing; operations on one account run one at a time. Items in a
// locked keyring are unlocked (the desktop may ask the user); one that stays locked is a failure,
// never a missing item.
class OsKeychainEntry final : public KeychainEntry {
 public:
  // `after_search` runs between finding the items and using them in reads and deletes (tests put
  // another client's change there).
  explicit OsKeychainEntry(std::string account, std::function<void()> after_search = {});

  KeychainResult<std::string> get_password() override;
  KeychainResult<void> set_password(std::string_view password) override;
  KeychainResult<void> delete_credential() override;

 private:
  std::string account_;
  std::mutex* item_lock_;  // shared by every entry of this account
  std::function<void()> after_search_;
};

}  // namespace tolvin
