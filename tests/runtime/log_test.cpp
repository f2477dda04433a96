/*
 * Checks which level and target pairs the default filter lets through, and that a message's
 * arguments are formatted only when a sink exists and the filter wants the line. The Counted
 * formatter increments a counter through its pointer on each call, so a test can see exactly when
 * formatting happened.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tolvin::log {
namespace {

// Carries a pointer to a counter outside the log call, so the formatter can report each run even
// though Counted is passed by value.
struct Counted {
  int* formats;
};

}  // namespace
}  // namespace tolvin::log

template <>
struct fmt::formatter<tolvin::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const tolvin::log::Counted& counted, fmt::format_context& ctx) const {
    ++*counted.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tolvin::log {
namespace {

TEST(Log, LibraryTargetsLogDebugOthersFromInfo) {
  struct Case {
    Level level;
    std::string_view target;
    bool enabled;
  };
  // The second row shows that a child target after :: counts as the library; the third shows that
  // a shared prefix alone does not.
  const Case cases[] = {
      {Level::Debug, "tolvin_pellarine_lib", true},
      {Level::Debug, "tolvin_pellarine_lib::ping_scheduler", true},
      {Level::Debug, "tolvin_pellarine_library", false},
      {Level::Debug, "qt", false},
      {Level::Info, "qt", true},
      {Level::Error, "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(default_filter(c.level, c.target), c.enabled) << c.target;
}

TEST(Log, FormatsOnlyWhenALineIsWanted) {
  int formats = 0;
  debug("qt", "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);  // no sink at all

  testing::LogCapture capture;
  debug("qt", "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);  // filtered out
  info("tolvin_pellarine_lib::x", "a {} b", Counted{&formats});
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO tolvin_pellarine_lib::x: a counted b"});
}

}  // namespace
}  // namespace tolvin::log
