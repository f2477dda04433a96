#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "platform/net_watcher.h"

namespace tolvin {

class PingScheduler;

// Has the scheduler ping once after the machine's interface addresses change: 10 seconds after
// the first change of a burst, the rest of the burst discarded. Addresses present at the start
// cause no ping.
class IpMonitor {
 public:
  // Runs until `stop` is requested, or returns at once when no watcher can be created.
  // `on_change` is called on this task once per settled change and must not wait.
  static void start(const std::stop_token& stop, const std::function<void()>& on_change,
                    const NetWatcherFactory& create_watcher = create_net_watcher);

  // The change callback: each call spawns a detached task that pings once through `scheduler`.
  static std::function<void()> ping_on_change(std::shared_ptr<PingScheduler> scheduler);
};

}  // namespace tolvin
