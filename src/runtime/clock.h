#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tolvin {

enum class WaitResult { Ready, Cancelled, TimedOut };

// The one seam through which the program reads the time and waits. Tests install a manual
// clock so that "now" is fixed and timed waits pass without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point now() const = 0;

  // Waits, with `lock` held on entry and exit, until `ready()` holds (re-checked whenever `cv`
  // is notified), `stop` is requested, or `timeout` has passed. When several hold at once any
  // may be reported.
  virtual WaitResult wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::stop_token stop, std::chrono::nanoseconds timeout,
                          const std::function<bool()>& ready) = 0;

  // A plain cancellable sleep: Cancelled or TimedOut.
  WaitResult sleep(std::stop_token stop, std::chrono::nanoseconds duration);
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  WaitResult wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                  std::chrono::nanoseconds timeout, const std::function<bool()>& ready) override;
};

// The process-wide clock: the system clock unless a test installed another.
Clock& clock();
void set_clock(std::shared_ptr<Clock> clock);

}  // namespace tolvin
