/*
 * Checks that each AppError kind displays as its fixed prefix, a colon and a space, then the
 * message, and that fmt formatting gives the same text as display().
 */
#include "service/error.h"

#include <gtest/gtest.h>

namespace tolvin {
namespace {

TEST(AppError, DisplayIsThePrefixFollowedByTheMessage) {
  struct Case {
    AppError error;
    std::string_view display;
  };
  // The rows with empty messages show that the prefix keeps its trailing space even when nothing
  // follows it.
  const Case cases[] = {
      {AppError::no_token(""), "No token available: "},
      {AppError::keychain(""), "Keychain error: "},
      {AppError::network(""), "Network error: "},
      {AppError::server(""), "Server error: "},
      {AppError::parse(""), "Parse error: "},
      {AppError::deauthorized(""), "Deauthorized: "},
      {AppError::no_token("No token in keychain"), "No token available: No token in keychain"},
      {AppError::deauthorized("device_revoked"), "Deauthorized: device_revoked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

}  // namespace
}  // namespace tolvin
