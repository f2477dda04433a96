/*
 * Checks that starting the device scan loop on this platform writes one info line saying detection
 * is unavailable and never requests a stop on the caller's stop source.
 */
#include "ping/device_scan_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tolvin {
namespace {

TEST(DeviceScanLoop, LogsOnceAndLeavesTheTokenUncancelled) {
  testing::LogCapture logs;
  std::stop_source source;

  device_scan_loop::start(source.get_token());

  EXPECT_FALSE(source.stop_requested());
  EXPECT_THAT(logs.lines(),
              ::testing::ElementsAre("INFO tolvin_pellarine_lib::device_scan_loop: Device detection "
                                     "is not available on this platform"));
}

}  // namespace
}  // namespace tolvin
