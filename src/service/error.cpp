/*
 * Renders an AppError as a prefix chosen by its kind, followed by its message.
 */
#include "service/error.h"

namespace tolvin {

std::string_view display_prefix(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::NoToken: return "No token available: ";
    case AppError::Kind::Keychain: return "Keychain error: ";
    case AppError::Kind::Network: return "Network error: ";
    case AppError::Kind::Server: return "Server error: ";
    case AppError::Kind::Parse: return "Parse error: ";
    case AppError::Kind::Deauthorized: return "Deauthorized: ";
  }
  // Reached only for a value outside the enumerators; the message is then shown with no prefix.
  return "";
}

std::string AppError::display() const {
  std::string text(display_prefix(kind));
  text += message;
  return text;
}

}  // namespace tolvin
