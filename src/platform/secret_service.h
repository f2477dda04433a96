#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "service/token_store.h"

namespace tolvin {

// One item of the desktop's Secret Service, found by the service "com.tolvin.pellarine" and an
// account in the default collection; its secret is the raw token. Every operation connects and
// finds the item anew and keeps nothing; operations on one account run one at a time.
class OsKeychainEntry final : public KeychainEntry {
 public:
  explicit OsKeychainEntry(std::string account);

  KeychainResult<std::string> get_password() override;
  KeychainResult<void> set_password(std::string_view password) override;
  KeychainResult<void> delete_credential() override;

 private:
  std::string account_;
  std::mutex* item_lock_;  // shared by every entry of this account
};

}  // namespace tolvin
