/*
 * Tests the status text shown in the tray, the wording of the on-site venue list and debug_quote's
 * escaping. Each check compares exact output against a table of inputs.
 */
#include "service/strings.h"

#include <gtest/gtest.h>

#include "service/models.h"

namespace tolvin {
namespace {

TEST(TrayView, StatusTextFollowsTheFirstConditionThatHolds) {
  using enum AuthUiState;
  const std::vector<std::string> none;
  const std::vector<std::string> two{"Dock", "Hall"};
  struct Case {
    AppState state;
    TrayView view;
  };
  // Each AppState is brace-built from the venue names, two flags and an AuthUiState. Enrolling and
  // WaitingForInitialization decide the text whatever the other fields hold. SignedOut and
  // SignedIn show "Checking..." unless the flags allow a final text, and only SignedIn sets
  // authenticated.
  const Case cases[] = {
      {{two, true, false, Enrolling}, {"Status: Setting up...", false}},
      {{two, true, true, WaitingForInitialization}, {"Status: Waiting for setup", false}},
      {{none, false, false, WaitingForInitialization}, {"Status: Waiting for setup", false}},
      {{two, true, false, SignedOut}, {"Status: Checking...", false}},
      {{two, true, true, SignedOut}, {"Status: Not signed in", false}},
      {{two, false, false, SignedIn}, {"Status: Checking...", true}},
      {{two, false, true, SignedIn}, {"Status: Checking...", true}},
      {{none, true, true, SignedIn}, {"Not yet detected on-site today", true}},
      {{two, true, true, SignedIn}, {"Seen on-site today at Dock and Hall", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.to_tray_view(), c.view) << debug_string(c.view);
}

// One to three names are joined with ", " and " and ". With four or more, only the first two are
// named and the rest are counted, e.g. ten names give "A, B and 8 others". Names are used as
// given: surrounding spaces and duplicates stay.
TEST(StatusOnSiteAt, NamesUpToThreeVenuesAndCountsTheRest) {
  struct Case {
    std::vector<std::string_view> names;
    std::string_view text;
  };
  const Case cases[] = {
      {{" A "}, "Seen on-site today at  A "},
      {{"A", "A"}, "Seen on-site today at A and A"},
      {{"A", "B", "C"}, "Seen on-site today at A, B and C"},
      {{"A", "B", "C", "D"}, "Seen on-site today at A, B and 2 others"},
      {{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}, "Seen on-site today at A, B and 8 others"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_on_site_at(c.names), c.text);
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(debug_quote(""), R"("")");
  EXPECT_EQ(debug_quote(std::string("a\"b\\c\n\r\t\0\x1b\x7f", 11)), R"("a\"b\\c\n\r\t\0\u{1b}\u{7f}")");
  EXPECT_EQ(debug_quote("caf\xc3\xa9 \xc2\x85 '/'"), "\"caf\xc3\xa9 \\u{85} '/'\"");
}

}  // namespace
}  // namespace tolvin
