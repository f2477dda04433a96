#include "ping/device_scan_loop.h"

#include "runtime/log.h"

namespace tolvin::device_scan_loop {

// The token is taken by value so that the caller's copy ends here; nothing cancels it.
void start(std::stop_token /*stop*/) {  // NOLINT(performance-unnecessary-value-param)
  log::info("tolvin_pellarine_lib::device_scan_loop", "Device detection is not available on this platform");
}

}  // namespace tolvin::device_scan_loop
