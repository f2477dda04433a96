#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace tolvin {

// The one error type of the program's own operations. `NoToken` means absent, not broken.
struct AppError {
  enum class Kind { NoToken, Keychain, Network, Server, Parse, Deauthorized };

  Kind kind;
  std::string message;

  static AppError no_token(std::string message) { return {Kind::NoToken, std::move(message)}; }
  static AppError keychain(std::string message) { return {Kind::Keychain, std::move(message)}; }
  static AppError network(std::string message) { return {Kind::Network, std::move(message)}; }
  static AppError server(std::string message) { return {Kind::Server, std::move(message)}; }
  static AppError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static AppError deauthorized(std::string message) { return {Kind::Deauthorized, std::move(message)}; }

  // The display text: the kind's prefix followed directly by the message.
  std::string display() const;

  bool operator==(const AppError&) const = default;
};

std::string_view display_prefix(AppError::Kind kind);

}  // namespace tolvin

template <>
struct fmt::formatter<tolvin::AppError> : fmt::formatter<std::string_view> {
  auto format(const tolvin::AppError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
