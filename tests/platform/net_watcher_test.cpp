#include "platform/net_watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// The watcher in a process of its own, so that the test can hold it still (SIGSTOP) and read what
// it reports, one line each.
class WatcherProcess {
 public:
  WatcherProcess() {
    std::array<int, 2> pipe_ends{};
    if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) return;
    output_ = pipe_ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    char* const argv[] = {const_cast<char*>(TOLVIN_NET_WATCHER_HELPER), nullptr};
    if (::posix_spawn(&pid_, TOLVIN_NET_WATCHER_HELPER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
  }
  ~WatcherProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  WatcherProcess(const WatcherProcess&) = delete;
  WatcherProcess& operator=(const WatcherProcess&) = delete;

  bool running() const { return pid_ > 0; }

  // Stops the process and returns once it is stopped; continues it.
  bool hold() {
    int status = 0;
    return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  bool release() const { return ::kill(pid_, SIGCONT) == 0; }

  // The next line, waiting at most ten seconds; none on a time-out or the end of the output.
  std::optional<std::string> next_line() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        auto line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::array<char, 4096> chunk{};
      const auto size = ::read(output_, chunk.data(), chunk.size());
      if (size <= 0) return std::nullopt;
      pending_.append(chunk.data(), static_cast<std::size_t>(size));
    }
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

// 3,000 addresses added, or deleted, by one `ip -batch` each.
std::filesystem::path write_flood_batch(const std::string& verb) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tolvin-net-flood-" + std::to_string(::getpid()) + "-" + verb);
  std::ofstream batch(path);
  for (int i = 0; i < 3000; ++i) {
    batch << "address " << verb << " 10.77." << i / 250 << "." << i % 250 + 1 << "/32 dev lo\n";
  }
  return path;
}

TEST(NetWatcher, AfterItsSocketOverflowsReportsOnlyWhatChangedAndFollowsOn) {
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "cannot make a private network namespace (" << std::strerror(errno)
                 << "); this test needs root or CAP_SYS_ADMIN";
  }
  ASSERT_EQ(ip("link set lo up"), 0) << "iproute2's ip is needed";
  const auto add_all = write_flood_batch("add");
  const auto delete_all = write_flood_batch("del");

  WatcherProcess watcher;
  ASSERT_TRUE(watcher.running());
  ASSERT_EQ(watcher.next_line(), "ready");

  // Its reader held still, the watcher's socket overflows: far more events than it can hold.
  ASSERT_TRUE(watcher.hold());
  const int added = ip("-batch " + add_all.string());
  const int deleted = ip("-batch " + delete_all.string());
  ASSERT_TRUE(watcher.release());
  std::filesystem::remove(add_all);
  std::filesystem::remove(delete_all);
  ASSERT_EQ(added, 0);
  ASSERT_EQ(deleted, 0);

  // Nothing of the flood is left, so nothing of it may be reported; a change after it comes once.
  ASSERT_EQ(ip("addr add 10.78.0.1/32 dev lo"), 0);
  std::vector<std::string> before_it;
  std::optional<std::string> line;
  while ((line = watcher.next_line()) && *line != "Up(10.78.0.1/32)") before_it.push_back(*line);
  ASSERT_EQ(line, "Up(10.78.0.1/32)") << "the address added after the flood was not reported";
  EXPECT_TRUE(before_it.empty()) << before_it.size()
                                 << " reports of the flood, the first: " << before_it.front();
  ASSERT_EQ(ip("addr del 10.78.0.1/32 dev lo"), 0);
  EXPECT_EQ(watcher.next_line(), "Down(10.78.0.1/32)");
}

}  // namespace
}  // namespace tolvin
