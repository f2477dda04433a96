/*
 * Captures log output during a test by adding a Recorder sink for the object's lifetime and
 * keeping every entry under the recorder's mutex. Each query copies or filters what was recorded
 * so far: lines() formats entries as "level target: message", messages() selects one exact target,
 * and contains() searches the formatted lines for a substring.
 */
#include "support/log_capture.h"

#include <fmt/format.h>

namespace tolvin::testing {

class LogCapture::Recorder : public log::Sink {
 public:
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex);
    entries.push_back({std::string(log::level_name(level)), std::string(target), std::string(message)});
  }

  struct Entry {
    std::string level;
    std::string target;
    std::string message;
  };
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

// The sink is registered through the shared pointer, so the recorder lives as long as either side
// holds it.
LogCapture::LogCapture() : recorder_(std::make_shared<Recorder>()) { log::add_sink(recorder_); }

LogCapture::~LogCapture() { log::remove_sink(recorder_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(recorder_->mutex);
  std::vector<std::string> out;
  for (const auto& entry : recorder_->entries) {
    out.push_back(fmt::format("{} {}: {}", entry.level, entry.target, entry.message));
  }
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::lock_guard lock(recorder_->mutex);
  std::vector<std::string> out;
  for (const auto& entry : recorder_->entries) {
    if (entry.target == target) out.push_back(entry.message);
  }
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  // lines() returns a copy taken under the lock, so the search runs with the lock released.
  for (const auto& line : lines()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(recorder_->mutex);
  recorder_->entries.clear();
}

}  // namespace tolvin::testing
