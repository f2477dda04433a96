/*
 * Simulated time for tests: now_ is guarded by a mutex, and wait never blocks but answers at once,
 * recording each unmet wait's timeout and jumping now_ forward by it. ScopedManualClock installs
 * its clock through set_clock and swaps in a SystemClock on destruction.
 */
#include "support/manual_clock.h"

namespace tolvin::testing {

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WaitResult ManualClock::wait(std::unique_lock<std::mutex>&, std::condition_variable_any&, std::stop_token stop,
                             std::chrono::nanoseconds timeout, const std::function<bool()>& ready) {
  // The condition is checked before cancellation, so a met condition returns Ready even when stop
  // is requested.
  if (ready()) return WaitResult::Ready;
  if (stop.stop_requested()) return WaitResult::Cancelled;
  std::lock_guard lock(mutex_);
  waits_.push_back(timeout);
  // duration_cast truncates, so any part of the timeout finer than a system_clock tick is dropped.
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  return WaitResult::TimedOut;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

void ManualClock::set(std::chrono::system_clock::time_point to) {
  std::lock_guard lock(mutex_);
  now_ = to;
}

std::vector<std::chrono::nanoseconds> ManualClock::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

ScopedManualClock::ScopedManualClock(std::chrono::system_clock::time_point start)
    : clock_(std::make_shared<ManualClock>(start)) {
  set_clock(clock_);
}

// A new SystemClock is installed, not whichever clock was active before construction.
ScopedManualClock::~ScopedManualClock() { set_clock(std::make_shared<SystemClock>()); }

}  // namespace tolvin::testing
