// The USB serial number of the device behind a serial port, so that a
// station's results name each receiver and not only the port it was on. One
// implementation per platform (cli/posix/, cli/win32/).
#pragma once

#include <string>

// The number, or empty where it is not known (not a USB device, or a
// platform that does not say).
std::string UsbSerialNumber(const std::string& device);
