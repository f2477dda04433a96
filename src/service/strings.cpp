#include "service/strings.h"

// Placeholder until the tray texts are implemented.
