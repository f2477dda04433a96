#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Records exchanged with the service (JSON bodies with lower camel case keys) and the
// application state that the ping engine publishes and the tray shows.
namespace tolvin {

// The kind of credential a ping is made with.
enum class TokenKind : std::uint8_t { Device, Legacy };

// ---- Requests (written by the program) ----

struct UserActivityPingPayload {
  std::optional<std::string> data_protected_user_id;  // "dataProtectedUserId", the legacy token
  std::optional<std::string> device_token;            // "deviceToken"

  // Exactly one field set: `deviceToken` for Device, `dataProtectedUserId` for Legacy.
  static UserActivityPingPayload for_credential(TokenKind kind, std::string_view token);
};

struct EnrollRequest {
  std::string enrollment_key;  // "enrollmentKey"
  std::string user_email;      // "userEmail"
  std::string device_id;       // "deviceId"
};

struct LegacyTokenExchangeRequest {
  std::string data_protected_user_id;  // "dataProtectedUserId"
  std::string device_id;               // "deviceId"
};

// Compact JSON, keys in declaration order, escaped exactly as RFC 8259 requires and no further.
std::string to_json(const UserActivityPingPayload& payload);
std::string to_json(const EnrollRequest& request);
std::string to_json(const LegacyTokenExchangeRequest& request);

// ---- Replies (read by the program) ----

struct VenueStatus {
  std::int32_t venue_id;   // "venueId"
  std::string venue_name;  // "venueName"
  bool is_on_site;         // "isOnSite"
  bool operator==(const VenueStatus&) const = default;
};

struct PingResponse {
  std::optional<std::string> mobile_background_task_execution_time;  // null or missing: none
  std::vector<VenueStatus> venue_statuses;                           // missing: empty
  bool operator==(const PingResponse&) const = default;
};

struct TokenIssuanceResponse {
  std::string device_token;  // "deviceToken"; may be empty here
  bool operator==(const TokenIssuanceResponse&) const = default;
};

struct ErrorCodeResponse {
  std::string error;  // "error"
  bool operator==(const ErrorCodeResponse&) const = default;
};

// A reply text read as a record, or a one-line description of the fault with its line and
// column. Objects and arrays of field values are accepted; unknown keys are skipped.
tl::expected<PingResponse, std::string> read_ping_response(std::string_view text);
tl::expected<TokenIssuanceResponse, std::string> read_token_issuance_response(std::string_view text);
tl::expected<ErrorCodeResponse, std::string> read_error_code_response(std::string_view text);

// ---- Application state ----

enum class AuthUiState : std::uint8_t { SignedOut, SignedIn, Enrolling, WaitingForInitialization };

struct TrayView {
  std::string status_text;
  bool authenticated = false;
  bool operator==(const TrayView&) const = default;
};

struct AppState {
  std::vector<std::string> venues;
  bool has_successful_ping = false;
  bool initialized = false;
  AuthUiState auth = AuthUiState::SignedOut;

  TrayView to_tray_view() const;
  bool operator==(const AppState&) const = default;
};

// ---- Debug forms for log lines ----

std::string_view debug_name(TokenKind kind);
std::string_view debug_name(AuthUiState state);
std::string debug_string(const VenueStatus& venue);
std::string debug_string(const std::vector<VenueStatus>& venues);
std::string debug_string(const TrayView& view);

}  // namespace tolvin

template <>
struct fmt::formatter<tolvin::TokenKind> : fmt::formatter<std::string_view> {
  auto format(tolvin::TokenKind kind, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tolvin::debug_name(kind), ctx);
  }
};

template <>
struct fmt::formatter<tolvin::AuthUiState> : fmt::formatter<std::string_view> {
  auto format(tolvin::AuthUiState state, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tolvin::debug_name(state), ctx);
  }
};
