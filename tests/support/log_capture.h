#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace tolvin::testing {

// Captures every log line while it lives, as "LEVEL target: message".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Only the messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  bool contains(std::string_view needle) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace tolvin::testing
