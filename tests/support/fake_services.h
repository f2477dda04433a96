#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/services.h"
#include "service/token_store.h"

namespace tolvin::testing {

// A token store in memory. Reads can be made to fail; every call is counted.
class FakeTokenStore final : public TokenStore {
 public:
  explicit FakeTokenStore(std::optional<std::string> token = std::nullopt);

  Result<std::string> get_token() override;
  Result<void> set_token(std::string_view token) override;
  Result<void> delete_token() override;
  Result<std::string> persisted_token() override;
  Result<bool> delete_token_unless_written_since(std::uint64_t seen) override;

  std::optional<std::string> token() const;
  void put(std::optional<std::string> token);           // changes the value behind the store's back
  void fail_reads_with(std::optional<AppError> error);  // get_token and persisted_token fail
  void persist_as(std::optional<std::string> value);    // persisted_token answers this instead
  int deletes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::optional<AppError> read_error_;
  std::optional<std::optional<std::string>> persisted_override_;
  int deletes_ = 0;
};

// A CredentialStore over two fake stores.
struct FakeCredentials {
  std::shared_ptr<FakeTokenStore> legacy = std::make_shared<FakeTokenStore>();
  std::shared_ptr<FakeTokenStore> device = std::make_shared<FakeTokenStore>();
  CredentialStore store() const { return CredentialStore{legacy, device}; }
};

// Answers pings from a script of replies (the last one repeats); records every call. A hook may
// run inside the call, while the ping is "in flight".
class FakePingClient final : public PingClient {
 public:
  struct Call {
    TokenKind kind;
    std::string token;
  };

  Result<PingResponse> send_ping(TokenKind kind, std::string_view token) override;

  void script(std::vector<Result<PingResponse>> replies);
  void during_ping(std::function<void()> hook);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Result<PingResponse>> replies_;
  std::function<void()> hook_;
  std::vector<Call> calls_;
};

// Answers token requests from a script (the last one repeats); records every request.
class FakeTokenIssuanceClient final : public TokenIssuanceClient {
 public:
  TokenRequestResult enroll(const EnrollRequest& request) override;
  TokenRequestResult exchange_legacy_token(const LegacyTokenExchangeRequest& request) override;

  void script(std::vector<TokenRequestResult> replies);
  void during_request(std::function<void()> hook);
  std::vector<EnrollRequest> enrollments() const;
  std::vector<LegacyTokenExchangeRequest> exchanges() const;

 private:
  TokenRequestResult next();

  mutable std::mutex mutex_;
  std::deque<TokenRequestResult> replies_;
  std::function<void()> hook_;
  std::vector<EnrollRequest> enrollments_;
  std::vector<LegacyTokenExchangeRequest> exchanges_;
};

}  // namespace tolvin::testing
