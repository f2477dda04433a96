/*
 * Checks that parse_rfc3339 turns text into system_clock instants, covering offsets, fractions, a
 * lowercase z, instants before the epoch and both ends of the clock's range. Text with a space in
 * place of T gives nullopt.
 */
#include "runtime/rfc3339.h"

#include <gtest/gtest.h>

namespace tolvin {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using std::chrono::seconds;

TEST(Rfc3339, ReadsInstantsAcrossTheClocksRange) {
  struct Case {
    const char* text;
    std::optional<TimePoint> instant;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:01.5Z", TimePoint{std::chrono::milliseconds(1500)}},
      {"1970-01-01T01:00:00+01:00", TimePoint{}},
      // Before the epoch: once an overflow while the fraction was added.
      {"1795-05-01T12:00:00Z", TimePoint{seconds(-5512017600)}},
      {"1795-05-01T12:00:00.25z", TimePoint{seconds(-5512017600) + std::chrono::milliseconds(250)}},
      {"0001-01-01T00:00:00Z", TimePoint::min()},
      {"9999-12-31T23:59:59.999999999Z", TimePoint::max()},
      {"1970-01-01 00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.instant) << c.text;
}

}  // namespace
}  // namespace tolvin
