#include "runtime/utf8.h"

#include <gtest/gtest.h>

namespace tolvin::utf8 {
namespace {

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one subpart; the byte after it starts anew.
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      // Surrogates and overlong forms are ill-formed byte by byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8, CountsAndTakesCharactersNotBytes) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(last_chars("abcdef", 3), "def");
  EXPECT_EQ(last_chars("ab", 3), "ab");
  EXPECT_EQ(last_chars("x\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace tolvin::utf8
