// USB serial devices through a fake sysfs tree: which USB device a tty is on
// and what it says it is, and the latency set-up of USB-serial bridges,
// through a stand-in for the driver's ioctl.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "link/posix/usb_serial.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

// A sysfs tree laid out as the kernel lays it out: a bridge (ttyUSB0) whose
// port device sits below the USB interface, a CDC ACM device (ttyACM0) whose
// tty hangs on the interface, a built-in UART (ttyS0) on no USB device.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/varnok-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    const fs::path bus = root_ / "devices/pci0000:00/0000:00:14.0/usb1";
    const fs::path bridge = bus / "1-2";
    WriteFile(bridge / "idVendor", "0403\n");
    WriteFile(bridge / "idProduct", "6001\n");
    WriteFile(bridge / "manufacturer", "FTDI\n");
    WriteFile(bridge / "product", "FT232R USB UART\n");
    WriteFile(bridge / "serial", "A10K3XYZ\n");
    WriteFile(bridge / "1-2:1.0/ttyUSB0/latency_timer", "16\n");
    Link("ttyUSB0", bridge / "1-2:1.0/ttyUSB0");

    const fs::path acm = bus / "1-3";
    WriteFile(acm / "idVendor", "1d6b\n");
    WriteFile(acm / "idProduct", "0104\n");
    WriteFile(acm / "product", "Varnok\n");  // no manufacturer, no serial number
    fs::create_directories(acm / "1-3:1.0");
    Link("ttyACM0", acm / "1-3:1.0");

    fs::create_directories(root_ / "devices/platform/serial8250");
    Link("ttyS0", root_ / "devices/platform/serial8250");
    SetSysfsRoot(root_.c_str());
  }
  void TearDown() override {
    SetSysfsRoot(nullptr);
    SetSerialFlagsCall(nullptr);
    fs::remove_all(root_);
  }
  void Link(const std::string& tty, const fs::path& device) {
    fs::create_directories(root_ / "class/tty" / tty);
    fs::create_directory_symlink(device, root_ / "class/tty" / tty / "device");
  }
  fs::path LatencyFile() const {
    return root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer";
  }
  fs::path root_;
};

TEST_F(FakeSysfs, EachTtyHasTheIdentityOfItsUsbDevice) {
  struct Case {
    const char* tty;
    UsbIdentity expected;
    int latency;
    bool bridge;
  } cases[] = {
      {"ttyUSB0", {"0403", "6001", "FTDI", "FT232R USB UART", "A10K3XYZ"}, 16, true},
      {"ttyACM0", {"1d6b", "0104", "", "Varnok", ""}, -1, false},
      {"ttyS0", {}, -1, false},
      {"ttyUSB9", {}, -1, true},  // unplugged: sysfs has no trace of it
      {"..", {}, -1, false},
      {"", {}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tty);
    const UsbIdentity got = ReadUsbIdentity(c.tty);
    EXPECT_EQ(got.vendorId, c.expected.vendorId);
    EXPECT_EQ(got.productId, c.expected.productId);
    EXPECT_EQ(got.manufacturer, c.expected.manufacturer);
    EXPECT_EQ(got.product, c.expected.product);
    EXPECT_EQ(got.serial, c.expected.serial);
    EXPECT_EQ(ReadLatencyTimer(c.tty), c.latency);
    EXPECT_EQ(IsUsbSerialBridge(c.tty), c.bridge);
  }
}

TEST_F(FakeSysfs, TtyNameComesFromTheDevicesNumbersWhateverTheLinkIsCalled) {
  // /dev/null is character device 1:3; here sysfs says it is ttyUSB0.
  fs::create_directories(root_ / "dev/char");
  fs::create_directory_symlink(root_ / "class/tty/ttyUSB0", root_ / "dev/char/1:3");
  const fs::path link = root_ / "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
  fs::create_symlink("/dev/null", link);
  EXPECT_EQ(TtyName(link.string()), "ttyUSB0");
  EXPECT_EQ(TtyName("/dev/null"), "ttyUSB0");
  fs::create_symlink("/dev/zero", root_ / "zero");  // 1:5, unknown to this sysfs
  EXPECT_EQ(TtyName((root_ / "zero").string()), "zero");
  EXPECT_EQ(TtyName("/dev/ttyUSB7"), "ttyUSB7");  // absent: the name as given
}

// The driver's serial flags as the stand-in ioctl keeps them.
int g_flags = 0;
int g_setCalls = 0;
bool g_refuse = false;  // the driver knows no TIOCGSERIAL (a pseudo-terminal)

int FakeFlagsCall(int, unsigned long request, void* argument) {
  auto* serial = static_cast<serial_struct*>(argument);
  if (g_refuse) return -1;
  if (request == TIOCGSERIAL) {
    *serial = serial_struct{};
    serial->flags = g_flags;
    return 0;
  }
  if (request == TIOCSSERIAL) {
    ++g_setCalls;
    g_flags = serial->flags;
    return 0;
  }
  return -1;
}

TEST_F(FakeSysfs, BridgeRunsAtLowLatencyWhileOpenAndIsPutBackOnClose) {
  SetSerialFlagsCall(FakeFlagsCall);
  struct Case {
    const char* name;
    const char* tty;
    int flagsBefore;
    bool refuse;
    int latencyOpen, setCallsOpen, setCallsAll;
  } cases[] = {
      {"bridge", "ttyUSB0", ASYNC_SKIP_TEST, false, 1, 1, 2},
      {"flag already on", "ttyUSB0", ASYNC_LOW_LATENCY, false, 1, 0, 0},
      {"driver without the flag", "ttyUSB0", 0, true, 1, 0, 0},
      {"CDC ACM", "ttyACM0", 0, false, 16, 0, 0},
      {"built-in UART", "ttyS0", 0, false, 16, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(LatencyFile(), "16\n");
    g_flags = c.flagsBefore;
    g_refuse = c.refuse;
    g_setCalls = 0;
    const LowLatencyChange change = EnterLowLatency(-1, c.tty);
    EXPECT_EQ(ReadFile(LatencyFile()), c.latencyOpen == 1 ? "1" : "16");
    EXPECT_EQ(g_setCalls, c.setCallsOpen);
    if (!c.refuse && IsUsbSerialBridge(c.tty)) {
      EXPECT_TRUE(g_flags & ASYNC_LOW_LATENCY);
    }
    LeaveLowLatency(-1, c.tty, change);
    EXPECT_EQ(ReadFile(LatencyFile()), "16");
    EXPECT_EQ(g_flags, c.flagsBefore);
    EXPECT_EQ(g_setCalls, c.setCallsAll);
  }
}

TEST_F(FakeSysfs, LatencyTimerAlreadyAtOneIsLeftAlone) {
  SetSerialFlagsCall(FakeFlagsCall);
  WriteFile(LatencyFile(), "1\n");
  const LowLatencyChange change = EnterLowLatency(-1, "ttyUSB0");
  EXPECT_EQ(change.oldLatency, -1);
  WriteFile(LatencyFile(), "4\n");  // changed by someone else meanwhile
  LeaveLowLatency(-1, "ttyUSB0", change);
  EXPECT_EQ(ReadFile(LatencyFile()), "4");
}

}  // namespace
