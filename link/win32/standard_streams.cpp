// Standard streams on Windows: nothing to do. A serial port is a handle
// there, never one of the C runtime's descriptors, so a closed standard
// stream cannot pass its text to the port.
#include "link/standard_streams.h"

void OpenStandardStreams() {}
