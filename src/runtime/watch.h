#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tolvin {

// A latest-value channel: one writer replaces the value, any number of receivers see the newest
// one. A receiver remembers the version it has seen and waits for a newer one.
template <class T>
class Watch {
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any cv;
    T value;
    std::uint64_t version = 0;
  };

 public:
  class Receiver {
   public:
    // The newest value, marked as seen.
    T borrow_and_update() {
      std::lock_guard lock(shared_->mutex);
      seen_ = shared_->version;
      return shared_->value;
    }

    // Blocks until a value newer than the last seen one exists (then returns it, marked as
    // seen) or `stop` is requested (then returns none).
    std::optional<T> changed(std::stop_token stop) {
      std::unique_lock lock(shared_->mutex);
      if (!shared_->cv.wait(lock, stop, [&] { return shared_->version != seen_; })) return std::nullopt;
      seen_ = shared_->version;
      return shared_->value;
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t seen) : shared_(std::move(shared)), seen_(seen) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_;
  };

  explicit Watch(T initial) : shared_(std::make_shared<Shared>()) { shared_->value = std::move(initial); }

  // Replaces the value and wakes every receiver; returns the previous value.
  T send_replace(T value) {
    T previous;
    {
      std::lock_guard lock(shared_->mutex);
      previous = std::exchange(shared_->value, std::move(value));
      ++shared_->version;
    }
    shared_->cv.notify_all();
    return previous;
  }

  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A receiver that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    return Receiver(shared_, shared_->version);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvin
