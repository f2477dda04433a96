#pragma once

namespace tolvin {

// Device detection does not exist on this platform: these records are declared for the
// platforms that have it, and nothing here creates or reads them.
struct DetectedDevice {};
struct SkippedDevice {};

}  // namespace tolvin
