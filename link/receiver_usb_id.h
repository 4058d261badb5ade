// The receiver's USB ID, where the build names one (VARNOK_USB_ID): a device
// that says on USB that it is something else is not the receiver, whatever
// it streams, and the scan, --all and --watch pass it over. A device named
// by the user is taken whatever it says.
#pragma once

#include <string>

#include "link/port_inspect.h"

enum class UsbIdVerdict {
  kAnyDevice,  // the build names no USB ID: any device may be the receiver
  kReceiver,   // a USB device with the receiver's ID
  kOther,      // a USB device with another ID: passed over
  kNotUsb,     // no USB identity to be read: taken, see ReceiverUsbIdVerdict
};

// "1d6b:0104", or empty when the build names none.
std::string ReceiverUsbId();

UsbIdVerdict ReceiverUsbIdVerdict(const PortIdentity& identity);

// Why a kOther device is passed over: "USB 0403:6001 (FT232R USB UART), not
// the Varnok's USB ID 1d6b:0104".
std::string PassedOverReason(const PortIdentity& identity);

// Puts `id` ("vvvv:pppp", lower case) in the build's place; nullptr restores
// the build's. For tests only, which set it in their own programs; nothing a
// user sets reaches it.
void SetReceiverUsbIdForTesting(const char* id);
