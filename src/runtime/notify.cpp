/*
 * Implements Notifier with a generation counter: a ticket is the counter's value when taken, and
 * any later notify_waiters() makes them differ, so a notification between listen() and wait() is
 * not missed.
 */
#include "runtime/notify.h"

namespace tolvin {

Notifier::Ticket Notifier::listen() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Notifier::notify_waiters() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

WaitResult Notifier::wait(Ticket ticket, std::stop_token stop, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // The timed wait goes through clock(), so an installed manual clock decides when the timeout
  // passes.
  return clock().wait(lock, cv_, std::move(stop), timeout, [&] { return generation_ != ticket; });
}

WaitResult Notifier::wait(Ticket ticket, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return cv_.wait(lock, std::move(stop), [&] { return generation_ != ticket; }) ? WaitResult::Ready
                                                                                : WaitResult::Cancelled;
}

}  // namespace tolvin
