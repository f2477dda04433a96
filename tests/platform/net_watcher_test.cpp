#include "platform/net_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tolvin {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using Direction = NetChange::Direction;

// Runs an `ip` command (fixed text) in this thread's network namespace.
int ip(const std::string& arguments) {
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str());
}

// The next result, waiting at most five seconds.
std::optional<NetWatchResult> next_within_five_seconds(NetWatcher& watcher) {
  std::stop_source give_up;
  std::jthread timer([&](const std::stop_token& done) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    if (!never.wait_for(lock, done, 5s, [] { return false; }) && !done.stop_requested())
      give_up.request_stop();
  });
  return watcher.next(give_up.get_token());
}

std::vector<NetWatchResult> everything_ready(NetWatcher& watcher) {
  std::vector<NetWatchResult> results;
  while (auto result = watcher.try_next()) results.push_back(std::move(*result));
  return results;
}

TEST(NetChange, DiagnosticForm) {
  EXPECT_EQ(debug_string(NetChange{Direction::Up, "192.168.1.20", 24}), "Up(192.168.1.20/24)");
  EXPECT_EQ(debug_string(NetChange{Direction::Down, "fe80::1", 64}), "Down(fe80::1/64)");
}

// Runs in a private network namespace, so that the test sees only its own addresses and
// changes nothing on the machine. This thread (and every thread and process it starts) moves
// into the namespace.
TEST(NetWatcher, ReportsPresentAddressesThenEveryAppearanceAndRemoval) {
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "cannot make a private network namespace (" << std::strerror(errno)
                 << "); this test needs root or CAP_SYS_ADMIN";
  }
  ASSERT_EQ(ip("link set lo up"), 0) << "iproute2's ip is needed";
  const bool ipv6 = std::filesystem::exists("/proc/sys/net/ipv6");

  auto watcher = create_net_watcher();
  ASSERT_TRUE(watcher) << watcher.error();

  const auto present = everything_ready(**watcher);
  EXPECT_THAT(present, Contains(NetWatchResult(NetChange{Direction::Up, "127.0.0.1", 8})));
  if (ipv6) {
    EXPECT_THAT(present, Contains(NetWatchResult(NetChange{Direction::Up, "::1", 128})));
  }

  struct Step {
    std::string command;
    NetChange expected;
  };
  std::vector<Step> steps = {{"addr add 10.20.30.40/24 dev lo", {Direction::Up, "10.20.30.40", 24}},
                             {"addr del 10.20.30.40/24 dev lo", {Direction::Down, "10.20.30.40", 24}}};
  if (ipv6) {
    steps.push_back({"-6 addr add fd00::40/64 dev lo nodad", {Direction::Up, "fd00::40", 64}});
    steps.push_back({"-6 addr del fd00::40/64 dev lo", {Direction::Down, "fd00::40", 64}});
  }
  for (const auto& step : steps) {
    ASSERT_EQ(ip(step.command), 0) << step.command;
    const auto result = next_within_five_seconds(**watcher);
    ASSERT_TRUE(result) << "no event after: ip " << step.command;
    EXPECT_EQ(*result, NetWatchResult(step.expected)) << step.command;
  }

  // A change while nobody asks stays queued until asked for.
  ASSERT_EQ(ip("addr add 10.20.30.41/24 dev lo"), 0);
  std::this_thread::sleep_for(50ms);
  const auto queued = next_within_five_seconds(**watcher);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, NetWatchResult(NetChange{Direction::Up, "10.20.30.41", 24}));
  EXPECT_EQ(watcher->get()->try_next(), std::nullopt);
}

}  // namespace
}  // namespace tolvin
