#pragma once

#include <stop_token>

namespace tolvin::device_scan_loop {

// Logs that device detection is unavailable and returns; the token is released, not cancelled.
void start(std::stop_token stop);

}  // namespace tolvin::device_scan_loop
