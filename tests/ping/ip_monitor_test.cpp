/*
 * Runs IpMonitor on the fixture's jthread over a FakeWatcher whose results come from a Feed queue
 * shared with the test, and records each change callback as a ping time. The test pushes results
 * into the Feed, then waits on its listen count, which rises only when the monitor asks for a
 * result with nothing queued, so each wait marks the point where the monitor has taken everything
 * pushed so far. After stop() cancels and joins the thread, the monitor's log lines and the ping
 * times are compared. The last test drives ping_on_change directly against a PingScheduler with
 * fake credentials and a fake client.
 */
#include "ping/ip_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "ping/ping_scheduler.h"
#include "support/eventually.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace tolvin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using ::testing::ElementsAre;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kTarget = "tolvin_pellarine_lib::ip_monitor";
// A fixed start for the manual clock; the expected ping times are offsets from it.
const TimePoint kStart = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h;

// kLoopback and kLinkLocal are the default results present when the watcher is created.
const NetChange kLoopback{NetChange::Direction::Up, "127.0.0.1", 8};
const NetChange kWifiUp{NetChange::Direction::Up, "192.168.1.20", 24};
const NetChange kWifiDown{NetChange::Direction::Down, "192.168.1.20", 24};
const NetChange kLinkLocal{NetChange::Direction::Up, "fe80::1", 64};

// What a fake watcher delivers, shared between the test and the watcher that the monitor owns.
class Feed {
 public:
  // The present results are queued up front, so the monitor reads them before anything the test
  // pushes.
  explicit Feed(std::vector<NetWatchResult> present) : queue_(present.begin(), present.end()) {}

  // Queues several results at once, as one burst.
  void push(std::vector<NetWatchResult> results) {
    {
      std::lock_guard lock(mutex_);
      queue_.insert(queue_.end(), results.begin(), results.end());
    }
    changed_.notify_all();
  }

  // Waits until the monitor has asked `count` times for a result while nothing was queued.
  bool wait_for_listen(int count) {
    std::unique_lock lock(mutex_);
    // The 5s limit makes a monitor that never comes back to listen fail the ASSERT instead of
    // hanging the test.
    return changed_.wait_for(lock, 5s, [&] { return listens_ >= count; });
  }

  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

  std::optional<NetWatchResult> next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
      // Only a call that finds the queue empty counts: in the burst test, listen 1 follows the two
      // present results and listen 2 follows the three-result burst.
      ++listens_;
      changed_.notify_all();
    }
    // With the stop token, the wait returns false when a stop is requested before anything is
    // queued, and nullopt then tells the monitor it was cancelled.
    if (!changed_.wait(lock, std::move(stop), [&] { return !queue_.empty(); })) return std::nullopt;
    return pop();
  }

  std::optional<NetWatchResult> try_next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return pop();
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }

 private:
  NetWatchResult pop() {
    auto result = queue_.front();
    queue_.pop_front();
    return result;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<NetWatchResult> queue_;
  int listens_ = 0;
  bool released_ = false;
};

class FakeWatcher final : public NetWatcher {
 public:
  explicit FakeWatcher(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  // Releasing in the destructor lets released() show that the monitor destroyed its watcher on
  // shutdown.
  ~FakeWatcher() override { feed_->release(); }
  std::optional<NetWatchResult> next(std::stop_token stop) override { return feed_->next(std::move(stop)); }
  std::optional<NetWatchResult> try_next() override { return feed_->try_next(); }

 private:
  std::shared_ptr<Feed> feed_;
};

class IpMonitorTest : public ::testing::Test {
 protected:
  // Runs the monitor on a thread of its own, over a watcher that holds `present` at creation.
  void start(std::vector<NetWatchResult> present = {kLoopback, kLinkLocal}) {
    feed_ = std::make_shared<Feed>(std::move(present));
    // The jthread hands its own stop token to the monitor, which stop() triggers before joining.
    monitor_ = std::jthread([this](const std::stop_token& stop) {
      IpMonitor::start(
          stop,
          [this] {
            std::lock_guard lock(mutex_);
            // Under a ScopedManualClock the recorded time is the manual clock's, which makes exact
            // ping times checkable.
            pings_.push_back(clock().now());
          },
          [feed = feed_]() -> tl::expected<std::unique_ptr<NetWatcher>, std::string> {
            return std::make_unique<FakeWatcher>(feed);
          });
    });
  }

  void stop() {
    monitor_.request_stop();
    monitor_.join();
  }

  std::vector<TimePoint> pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  std::vector<std::string> messages() const { return logs_.messages(kTarget); }

  testing::LogCapture logs_;
  std::shared_ptr<Feed> feed_;
  mutable std::mutex mutex_;
  std::vector<TimePoint> pings_;
  // Declared last so it is destroyed first: the thread is stopped and joined before the mutex and
  // ping list its callback uses go away.
  std::jthread monitor_;
};

TEST_F(IpMonitorTest, ABurstLeadsToOnePingTenSecondsAfterItsFirstChange) {
  testing::ScopedManualClock clock(kStart);
  start();
  ASSERT_TRUE(feed_->wait_for_listen(1));
  EXPECT_TRUE(pings().empty());  // the addresses present at creation cause nothing

  // The expected lines show only the burst's first change is logged; the rest are drained with it,
  // and kLinkLocal, present since creation, adds no line.
  feed_->push({kWifiDown, kWifiUp, kLinkLocal});
  ASSERT_TRUE(feed_->wait_for_listen(2));
  feed_->push({kWifiUp});  // after the drain: a new change
  ASSERT_TRUE(feed_->wait_for_listen(3));
  stop();

  // The second ping follows the first by another 10s debounce, started by the lone kWifiUp.
  const auto settled = kStart + 200ms;
  EXPECT_THAT(pings(), ElementsAre(settled + 10s, settled + 20s));
  EXPECT_THAT(messages(), ElementsAre("IP monitor started, listening for network changes",
                                      "Network change detected: Down(192.168.1.20/24), debouncing...",
                                      "Network change detected: Up(192.168.1.20/24), debouncing...",
                                      "IP monitor shutting down"));
  EXPECT_TRUE(feed_->released());
}

TEST_F(IpMonitorTest, AWatcherErrorIsLoggedWithoutAPing) {
  testing::ScopedManualClock clock(kStart);
  start();
  ASSERT_TRUE(feed_->wait_for_listen(1));
  feed_->push({tl::unexpected(std::string("netlink socket closed"))});
  ASSERT_TRUE(feed_->wait_for_listen(2));
  EXPECT_TRUE(pings().empty());

  feed_->push({kLinkLocal});
  ASSERT_TRUE(feed_->wait_for_listen(3));
  stop();

  // The error itself makes no ping; the one ping comes from the change pushed after it.
  EXPECT_EQ(pings().size(), 1u);
  EXPECT_THAT(messages(), ElementsAre("IP monitor started, listening for network changes",
                                      "IP watch error: netlink socket closed",
                                      "Network change detected: Up(fe80::1/64), debouncing...",
                                      "IP monitor shutting down"));
}

TEST_F(IpMonitorTest, CancellationWhileListening) {
  start();
  ASSERT_TRUE(feed_->wait_for_listen(1));
  stop();
  EXPECT_THAT(messages(),
              ElementsAre("IP monitor started, listening for network changes", "IP monitor shutting down"));
  EXPECT_TRUE(feed_->released());
}

TEST_F(IpMonitorTest, CancellationDuringTheDebounceMakesNoPing) {
  // Waiting on the listen count is of no use during the debounce, since the monitor does not ask
  // for a result then, so the test polls the log until the change line appears.
  start();  // the real clock: the debounce really waits
  ASSERT_TRUE(feed_->wait_for_listen(1));
  feed_->push({kWifiUp});
  ASSERT_TRUE(eventually([&] { return messages().size() == 2; }));
  stop();

  EXPECT_TRUE(pings().empty());
  EXPECT_THAT(messages(), ElementsAre("IP monitor started, listening for network changes",
                                      "Network change detected: Up(192.168.1.20/24), debouncing...",
                                      "IP monitor shutting down during debounce"));
  EXPECT_TRUE(feed_->released());
}

TEST_F(IpMonitorTest, AWatcherThatCannotBeCreatedEndsTheMonitorWithOneLine) {
  int changes = 0;
  // Called on the test thread with an empty stop token: the test relies on start returning by
  // itself once the factory fails.
  IpMonitor::start(
      {}, [&] { ++changes; },
      [] { return tl::expected<std::unique_ptr<NetWatcher>, std::string>(tl::unexpect, "EPERM"); });
  EXPECT_EQ(changes, 0);
  EXPECT_THAT(logs_.lines(),
              ElementsAre("ERROR tolvin_pellarine_lib::ip_monitor: Failed to create network watcher: EPERM"));
}

TEST(IpMonitorPing, EachChangeSpawnsOnePingThroughTheScheduler) {
  testing::FakeCredentials credentials;
  // A stored device token gives the scheduler a credential to ping with.
  credentials.device->put("device-token");
  auto client = std::make_shared<testing::FakePingClient>();
  auto scheduler = std::make_shared<PingScheduler>(client, credentials.store(), AppState{});
  const std::weak_ptr<PingScheduler> watched = scheduler;

  auto on_change = IpMonitor::ping_on_change(std::move(scheduler));
  on_change();
  on_change();
  // Dropping the callable releases its reference to the scheduler.
  on_change = nullptr;

  // The ping tasks hold the last references; they are gone once both tasks have ended.
  EXPECT_TRUE(eventually([&] { return watched.expired(); }));
  EXPECT_EQ(client->calls().size(), 2u);
}

}  // namespace
}  // namespace tolvin
