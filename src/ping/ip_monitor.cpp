#include "ping/ip_monitor.h"

#include <chrono>
#include <utility>

#include "ping/ping_scheduler.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/task.h"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tolvin_pellarine_lib::ip_monitor";
constexpr auto kSettle = 200ms;
constexpr auto kDebounce = 10s;

// Discards everything the watcher has ready, without waiting.
void drain(NetWatcher& watcher) {
  while (watcher.try_next()) {
  }
}

}  // namespace

void IpMonitor::start(const std::stop_token& stop, const std::function<void()>& on_change,
                      const NetWatcherFactory& create_watcher) {
  auto watcher = create_watcher();
  if (!watcher) {
    log::error(kTarget, "Failed to create network watcher: {}", watcher.error());
    return;
  }
  // The addresses present at creation are reported as changes; let them arrive, then drop them.
  // Cancellation is not looked at here: the wait is short and the listen below notices it.
  clock().sleep({}, kSettle);
  drain(**watcher);
  log::info(kTarget, "IP monitor started, listening for network changes");

  while (true) {
    const auto result = (*watcher)->next(stop);
    if (!result) {
      log::info(kTarget, "IP monitor shutting down");
      return;
    }
    if (!*result) {
      log::error(kTarget, "IP watch error: {}", result->error());
      continue;
    }
    log::info(kTarget, "Network change detected: {}, debouncing...", debug_string(**result));
    if (clock().sleep(stop, kDebounce) == WaitResult::Cancelled) {
      log::info(kTarget, "IP monitor shutting down during debounce");
      return;
    }
    drain(**watcher);
    on_change();
  }
}

std::function<void()> IpMonitor::ping_on_change(std::shared_ptr<PingScheduler> scheduler) {
  return [scheduler = std::move(scheduler)] {
    spawn("ip-change-ping", [scheduler] { (void)scheduler->do_ping(); });  // do_ping logs its outcome
  };
}

}  // namespace tolvin
