// The worker's abandon flag.
#include "protocol/abandon.h"

std::atomic<bool> g_portAbandoned{false};
