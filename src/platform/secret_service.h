#pragma once

#include <string>
#include <string_view>

#include "service/token_store.h"

namespace tolvin {

// One item of the desktop's Secret Service, found by the service "com.tolvin.pellarine" and an
// account; its secret is the raw token. Every operation finds the item anew and keeps nothing.
class OsKeychainEntry final : public KeychainEntry {
 public:
  explicit OsKeychainEntry(std::string account);

  KeychainResult<std::string> get_password() override;
  KeychainResult<void> set_password(std::string_view password) override;
  KeychainResult<void> delete_credential() override;

 private:
  std::string account_;
};

}  // namespace tolvin
