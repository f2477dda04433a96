/*
 * Exercises the runtime's concurrency primitives through their visible behaviour. A guarded
 * value's lock stops after a holder threw, and a slot keeps its first value. A notifier wakes only
 * earlier listeners or ends on cancellation, a watch hands receivers the newest value, and spawned
 * tasks outlive a sibling's escaping stop. The threaded tests order listening, notifying and
 * cancelling with a latch or a stop source rather than with timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "runtime/guarded.h"
#include "runtime/notify.h"
#include "runtime/once_slot.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, AHolderThatFailedPoisonsTheLock) {
  Guarded<int> guarded(1);
  EXPECT_EQ(*guarded.lock("poisoned"), 1);
  EXPECT_THROW(
      {
        auto lock = guarded.lock("poisoned");
        *lock = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // Once the lock is poisoned, lock raises Stop carrying the message given to that call, not the
  // message given to the earlier calls.
  try {
    guarded.lock("token cache mutex poisoned");
    FAIL() << "expected a stop";
  } catch (const Stop& stop) {
    EXPECT_STREQ(stop.what(), "token cache mutex poisoned");
  }
}

TEST(OnceSlot, LaterSetsAreDropped) {
  OnceSlot<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(std::make_shared<int>(1)));
  EXPECT_FALSE(slot.set(std::make_shared<int>(2)));
  EXPECT_EQ(*slot.get(), 1);
}

TEST(Notifier, WakesOnlyThoseWhoListenedBefore) {
  Notifier notifier;
  notifier.notify_waiters();  // nobody listening: lost
  const auto ticket = notifier.listen();
  EXPECT_EQ(notifier.wait(ticket, {}, 1ms), WaitResult::TimedOut);

  // The latch holds back the notify until the waiter has a ticket; otherwise the notify could come
  // first and be lost, like the call at the top.
  std::latch listening(1);
  std::atomic<WaitResult> result{WaitResult::TimedOut};
  std::thread waiter([&] {
    const auto mine = notifier.listen();
    listening.count_down();
    result = notifier.wait(mine, {}, 10s);
  });
  listening.wait();
  notifier.notify_waiters();
  waiter.join();
  EXPECT_EQ(result, WaitResult::Ready);
}

TEST(Notifier, CancellationEndsTheWait) {
  Notifier notifier;
  std::stop_source source;
  std::thread waiter([&] { EXPECT_EQ(notifier.wait(notifier.listen(), source.get_token(), 10s), WaitResult::Cancelled); });
  source.request_stop();
  waiter.join();
}

TEST(Watch, ReceiversSeeTheLatestValue) {
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  watch.send_replace(1);
  EXPECT_EQ(watch.send_replace(2), 1);
  EXPECT_EQ(receiver.changed({}), 2);  // intermediate values may be skipped

  std::stop_source source;
  std::thread waiter([&] { EXPECT_EQ(receiver.changed(source.get_token()), std::nullopt); });
  source.request_stop();
  waiter.join();
}

TEST(Spawn, AnEscapingExceptionEndsOnlyThatTask) {
  std::latch done(2);
  spawn("failing", [&] {
    done.count_down();
    stop("fixed message");
  });
  spawn("fine", [&] { done.count_down(); });
  // Getting past this wait needs both tasks to run; the stop raised in the first must end only
  // that task.
  done.wait();
}

}  // namespace
}  // namespace tolvin
