#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/task.h"

namespace tolvin {

// A value behind a mutex that remembers whether a holder failed while holding it (an exception
// unwound through the lock). The next locker then stops with the fixed message.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_on_entry_) owner_->poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    friend class Guarded;
    Lock(Guarded* owner, const std::string& poison_message) : owner_(owner), lock_(owner->mutex_) {
      if (owner_->poisoned_) stop(poison_message);
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_ = std::uncaught_exceptions();
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Stops the calling task with `poison_message` when an earlier holder failed.
  Lock lock(const std::string& poison_message) { return Lock(this, poison_message); }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace tolvin
