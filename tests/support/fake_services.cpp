#include "support/fake_services.h"

namespace tolvin::testing {

FakeTokenStore::FakeTokenStore(std::optional<std::string> token) : token_(std::move(token)) {}

// A set read error wins over both a present and an absent token; an absent token becomes a
// no_token error.
Result<std::string> FakeTokenStore::get_token() {
  std::lock_guard lock(mutex_);
  if (read_error_) return tl::unexpected(*read_error_);
  if (!token_) return tl::unexpected(AppError::no_token("No token in keychain"));
  return *token_;
}

Result<void> FakeTokenStore::set_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  // delete_token_unless_written_since compares writes() with the caller's seen value; this call
  // and both deletes go through count_write before the value changes.
  count_write();
  token_ = std::string(token);
  return {};
}

Result<void> FakeTokenStore::delete_token() {
  std::lock_guard lock(mutex_);
  count_write();
  token_.reset();
  ++deletes_;
  return {};
}

// Deletes only while writes() still equals seen; otherwise it returns false and leaves the token
// in place.
Result<bool> FakeTokenStore::delete_token_unless_written_since(std::uint64_t seen) {
  std::lock_guard lock(mutex_);
  if (writes() != seen) return false;
  count_write();
  token_.reset();
  ++deletes_;
  return true;
}

// Once persist_as has set an override, this answers from it even when it holds no token, while
// get_token still reads token_; read errors apply here too.
Result<std::string> FakeTokenStore::persisted_token() {
  std::lock_guard lock(mutex_);
  if (read_error_) return tl::unexpected(*read_error_);
  const auto& value = persisted_override_ ? *persisted_override_ : token_;
  if (!value) return tl::unexpected(AppError::no_token("No token in keychain"));
  return *value;
}

std::optional<std::string> FakeTokenStore::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void FakeTokenStore::put(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void FakeTokenStore::fail_reads_with(std::optional<AppError> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void FakeTokenStore::persist_as(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  persisted_override_ = std::move(value);
}

int FakeTokenStore::deletes() const {
  std::lock_guard lock(mutex_);
  return deletes_;
}

// The call is recorded before the hook runs, so the hook can already see it; with no script, the
// reply is a default PingResponse.
Result<PingResponse> FakePingClient::send_ping(TokenKind kind, std::string_view token) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({kind, std::string(token)});
    hook = hook_;
  }
  // Runs without the lock, so the hook can call back into this client or block while the ping
  // counts as in flight.
  if (hook) hook();
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return PingResponse{};
  auto reply = replies_.front();
  // The last reply stays in the queue and repeats.
  if (replies_.size() > 1) replies_.pop_front();
  return reply;
}

// Replaces any earlier script, including one that is partly used.
void FakePingClient::script(std::vector<Result<PingResponse>> replies) {
  std::lock_guard lock(mutex_);
  replies_.assign(replies.begin(), replies.end());
}

void FakePingClient::during_ping(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FakePingClient::Call> FakePingClient::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

TokenRequestResult FakeTokenIssuanceClient::enroll(const EnrollRequest& request) {
  {
    std::lock_guard lock(mutex_);
    enrollments_.push_back(request);
  }
  return next();
}

TokenRequestResult FakeTokenIssuanceClient::exchange_legacy_token(const LegacyTokenExchangeRequest& request) {
  {
    std::lock_guard lock(mutex_);
    exchanges_.push_back(request);
  }
  return next();
}

// enroll and exchange_legacy_token both call this, so they draw from one script in call order.
TokenRequestResult FakeTokenIssuanceClient::next() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  // With no script, every request is refused with 503 and nothing more.
  if (replies_.empty()) return {TokenRequestResult::Refused{503, std::nullopt}};
  auto reply = replies_.front();
  if (replies_.size() > 1) replies_.pop_front();
  return reply;
}

void FakeTokenIssuanceClient::script(std::vector<TokenRequestResult> replies) {
  std::lock_guard lock(mutex_);
  replies_.assign(replies.begin(), replies.end());
}

void FakeTokenIssuanceClient::during_request(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<EnrollRequest> FakeTokenIssuanceClient::enrollments() const {
  std::lock_guard lock(mutex_);
  return enrollments_;
}

std::vector<LegacyTokenExchangeRequest> FakeTokenIssuanceClient::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

}  // namespace tolvin::testing
