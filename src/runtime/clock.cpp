#include "runtime/clock.h"

#include <vector>

namespace tolvin {
namespace {

struct Installed {
  std::mutex mutex;
  Clock* current;
  // Every clock ever installed stays alive: a task may still be inside a wait on a clock that a
  // test has since replaced.
  std::vector<std::shared_ptr<Clock>> kept;
};

Installed& installed() {
  // Never destroyed: detached tasks may read the clock while the process ends.
  static auto* slot = [] {
    auto* created = new Installed;
    created->kept.push_back(std::make_shared<SystemClock>());
    created->current = created->kept.back().get();
    return created;
  }();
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

Clock& clock() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  return *slot.current;
}

void set_clock(std::shared_ptr<Clock> clock) {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.current = clock.get();
  slot.kept.push_back(std::move(clock));
}

}  // namespace tolvin
