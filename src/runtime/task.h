#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace tolvin {

// A "stop": the fixed-message end of the task that raised it. The rest of the program goes on.
class Stop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void stop(const std::string& message);

// Names the calling thread for thread listings (Linux keeps the first 15 bytes).
void name_this_thread(const std::string& name);

// Runs `task` on the calling thread as one task named `name`: a Stop or any other exception that
// escapes it ends that task only; its message goes to standard error.
void run_task(const std::string& name, const std::function<void()>& task);

// Runs `task` on a detached thread named `name`. A Stop or any other exception that escapes it
// ends that task only; its message goes to standard error.
void spawn(std::string name, std::function<void()> task);

}  // namespace tolvin
