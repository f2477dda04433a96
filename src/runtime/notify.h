#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "runtime/clock.h"

namespace tolvin {

// Wakes the tasks that are waiting now, and only those: a notification with nobody listening is
// lost. A waiter calls listen() before it reads the state it waits on, so that a change made
// between the read and the wait still wakes it.
class Notifier {
 public:
  using Ticket = std::uint64_t;

  Ticket listen() const;
  void notify_waiters();

  // Ready once notify_waiters() ran after `ticket` was taken.
  WaitResult wait(Ticket ticket, std::stop_token stop, std::chrono::nanoseconds timeout);
  // The same without a deadline: Ready or Cancelled. No time passes into it, so no clock is read.
  WaitResult wait(Ticket ticket, std::stop_token stop);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t generation_ = 0;
};

}  // namespace tolvin
