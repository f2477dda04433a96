#include "ping/device_scan.h"

// The records have no behaviour of their own on this platform.
