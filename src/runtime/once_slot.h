#pragma once

#include <memory>
#include <mutex>

namespace tolvin {

// A process-wide slot that is set once; later sets are dropped.
template <class T>
class OnceSlot {
 public:
  // False, and the slot unchanged, when it was set already.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Tests only: empties the slot so that the next test starts as a new process would.
  void reset_for_tests() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace tolvin
