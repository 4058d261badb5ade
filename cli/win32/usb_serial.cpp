// Windows: the serial number would take the setup API's device tree; not
// read yet, so the station's results name the port alone there.
#include "cli/usb_serial.h"

std::string UsbSerialNumber(const std::string&) { return {}; }
