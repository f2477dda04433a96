/*
 * Runs named tasks, on detached threads or the caller's. Any exception that escapes, including the
 * Stop that stop() throws, is caught and reported on standard error.
 */
#include "runtime/task.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>

namespace tolvin {

void stop(const std::string& message) {
  throw Stop(message);
}

void name_this_thread(const std::string& name) {
  // Cut to 15 bytes because the call refuses longer names on Linux.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void run_task(const std::string& name, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "task '%s' stopped: %s\n", name.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "task '%s' stopped\n", name.c_str());
  }
}

void spawn(std::string name, std::function<void()> task) {
  std::thread([name = std::move(name), task = std::move(task)] {
    name_this_thread(name);
    run_task(name, task);
  }).detach();
}

}  // namespace tolvin
