#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace tolvin::testing {

// A clock whose time moves only when told to or when a timed wait runs out: a wait whose
// condition does not hold passes at once, advancing "now" by its timeout. Every requested
// timeout is recorded.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start);

  std::chrono::system_clock::time_point now() const override;
  WaitResult wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                  std::chrono::nanoseconds timeout, const std::function<bool()>& ready) override;

  void advance(std::chrono::nanoseconds by);
  void set(std::chrono::system_clock::time_point to);
  std::vector<std::chrono::nanoseconds> waits() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// Installs a ManualClock for the life of the scope, then the system clock again.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(std::chrono::system_clock::time_point start);
  ~ScopedManualClock();
  ManualClock& operator*() { return *clock_; }
  ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace tolvin::testing
