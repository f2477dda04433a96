#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/error.h"
#include "service/models.h"

// The seams between the program's logic and the outside world. Every "asynchronous operation"
// is a blocking call made on the calling task's own thread. All implementations are safe to call
// from several threads at once.
namespace tolvin {

// Outcome of a token request: exactly one of Issued, Refused, Failed.
struct TokenRequestResult {
  struct Issued {
    std::string device_token;  // never empty
    bool operator==(const Issued&) const = default;
  };
  struct Refused {
    std::uint16_t status;
    std::optional<std::string> code;
    bool operator==(const Refused&) const = default;
  };
  struct Failed {
    AppError error;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Issued, Refused, Failed> outcome;

  bool operator==(const TokenRequestResult&) const = default;
};

// One stored token.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Result<std::string> get_token() = 0;
  virtual Result<void> set_token(std::string_view token) = 0;
  virtual Result<void> delete_token() = 0;
  // The stored value itself, never the memory copy.
  virtual Result<std::string> persisted_token() = 0;
  // Deletes the token unless a set or delete started since writes() returned `seen`; the check
  // and the delete are one step against the store's other writers, so a token written after the
  // caller last looked survives. False when such a write kept the token.
  virtual Result<bool> delete_token_unless_written_since(std::uint64_t seen) = 0;

  // Moves at every set and delete, before the change is made: whoever reads the same count before
  // and after its work knows that no write started in between.
  std::uint64_t writes() const { return writes_.load(); }

 protected:
  void count_write() { writes_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> writes_{0};
};

class PingClient {
 public:
  virtual ~PingClient() = default;
  virtual Result<PingResponse> send_ping(TokenKind kind, std::string_view token) = 0;
};

class TokenIssuanceClient {
 public:
  virtual ~TokenIssuanceClient() = default;
  virtual TokenRequestResult enroll(const EnrollRequest& request) = 0;
  virtual TokenRequestResult exchange_legacy_token(const LegacyTokenExchangeRequest& request) = 0;
};

class TrayController {
 public:
  virtual ~TrayController() = default;
  // Failures stay inside the implementation.
  virtual void render(const TrayView& view) = 0;
};

}  // namespace tolvin
