/*
 * Keeps the process-wide list of sinks and hands each line to all of them. Writes and flushes
 * share the lock and may run together, while adding or removing a sink takes it exclusively. An
 * atomic flag mirrors whether any sink exists, so enabled() can turn a line away before it is
 * formatted, without locking.
 */
#include "runtime/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tolvin::log {
namespace {

struct Registry {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Read by enabled() without the lock; set in step with sinks under the exclusive lock.
  std::atomic<bool> any{false};
};

Registry& registry() {
  // Never destroyed: tasks may still log while the process ends.
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

bool default_filter(Level level, std::string_view target) {
  if (level != Level::Debug) return true;
  if (!target.starts_with(kLibraryTarget)) return false;
  // Debug passes for "tolvin_pellarine_lib" itself or "tolvin_pellarine_lib::x", but not for a
  // longer name such as "tolvin_pellarine_libx".
  return target.size() == kLibraryTarget.size() || target.substr(kLibraryTarget.size()).starts_with("::");
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  reg.sinks.push_back(std::move(sink));
  reg.any = true;
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  std::erase(reg.sinks, sink);
  reg.any = !reg.sinks.empty();
}

void flush() {
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  for (const auto& sink : reg.sinks) sink->flush();
}

bool enabled(Level level, std::string_view target) {
  return registry().any.load(std::memory_order_relaxed) && default_filter(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  for (const auto& sink : reg.sinks) sink->write(level, target, message);
}

}  // namespace tolvin::log
