#include "service/models.h"

// Placeholder until the records are implemented.
