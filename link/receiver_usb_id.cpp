// The receiver's USB ID and what a device's identity says against it.
#include "link/receiver_usb_id.h"

#include <atomic>
#include <cctype>

#include "varnok_settings.h"

namespace {

// A test's ID in the build's place; set before the program looks at any
// device, read by the scan and the station. Sequentially consistent.
std::atomic<const char*> g_testId{nullptr};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string ReceiverUsbId() {
  if (const char* id = g_testId.load()) return id;
  if (kUsbVendorId[0] == '\0') return {};
  return std::string(kUsbVendorId) + ":" + kUsbProductId;
}

// A device with no USB identity to read is taken. The ID keeps other USB
// devices (another make's receiver, a bare USB-serial bridge) from the
// receiver's commands; a device that tells nothing on USB says nothing
// against being the receiver, and where the system cannot see through to
// the USB device (a container without sysfs, Wine's COM ports, a line relayed
// from another machine, the simulated receiver) the scan would otherwise
// never find it. On Linux every device of the scan's table (ttyACM*, ttyUSB*)
// is a USB one, so there this case is the unseeing system alone.
UsbIdVerdict ReceiverUsbIdVerdict(const PortIdentity& identity) {
  const std::string expected = ReceiverUsbId();
  if (expected.empty()) return UsbIdVerdict::kAnyDevice;
  if (identity.vendorId.empty()) return UsbIdVerdict::kNotUsb;
  return Lower(identity.vendorId + ":" + identity.productId) == expected ? UsbIdVerdict::kReceiver
                                                                         : UsbIdVerdict::kOther;
}

std::string PassedOverReason(const PortIdentity& identity) {
  std::string reason = "USB " + identity.vendorId + ":" + identity.productId;
  if (!identity.product.empty()) reason += " (" + identity.product + ")";
  return reason + ", not the Varnok's USB ID " + ReceiverUsbId();
}

void SetReceiverUsbIdForTesting(const char* id) { g_testId.store(id); }
