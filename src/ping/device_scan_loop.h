#pragma once

#include <stop_token>

namespace tolvin {

// Device detection does not exist on this platform: these records are declared for the
// platforms that have it, and nothing here creates or reads them.
struct DetectedDevice {};
struct SkippedDevice {};

namespace device_scan_loop {

// Logs that device detection is unavailable and returns; the token is released, not cancelled.
void start(std::stop_token stop);

}  // namespace device_scan_loop
}  // namespace tolvin
