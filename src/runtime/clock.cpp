#include "runtime/clock.h"

#include <atomic>

namespace tolvin {
namespace {

std::shared_ptr<Clock>& installed() {
  // Never destroyed: detached tasks may read the clock while the process ends.
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *slot;
}

}  // namespace

WaitResult Clock::sleep(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return wait(lock, cv, std::move(stop), duration, [] { return false; });
}

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

WaitResult SystemClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             std::stop_token stop, std::chrono::nanoseconds timeout,
                             const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (cv.wait_until(lock, stop, deadline, ready)) return WaitResult::Ready;
  return stop.stop_requested() ? WaitResult::Cancelled : WaitResult::TimedOut;
}

Clock& clock() { return *std::atomic_load(&installed()); }

void set_clock(std::shared_ptr<Clock> clock) { std::atomic_store(&installed(), std::move(clock)); }

}  // namespace tolvin
