// USB serial devices through a fake sysfs tree: which USB device a tty is on
// and what it says it is, and the latency set-up of USB-serial bridges,
// through a stand-in for the driver's ioctl, put back by the next run after
// one that was killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "link/port_inspect.h"
#include "link/posix/bridge_tuning.h"
#include "link/posix/usb_serial.h"
#include "link/serial_port.h"
#include "sim/sim_receiver.h"
#include "update/firmware_update.h"
#include "update/update_worker.h"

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
    std::string dir = (fs::temp_directory_path() / "varnok-sysfs-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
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
    // The tuning records of this test's bridges, away from every other test's.
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  }
  void TearDown() override {
    SetSysfsRoot(nullptr);
    SetSerialFlagsCall(nullptr);
    unsetenv("XDG_STATE_HOME");
    fs::remove_all(root_);
  }
  // Makes the tty device at `device` (by its numbers) the bridge's ttyUSB0.
  void NameTtyUsb0(const std::string& device) {
    struct stat info {};
    ASSERT_EQ(stat(device.c_str(), &info), 0);
    fs::create_directories(root_ / "dev/char");
    const fs::path link =
        root_ / "dev/char" / (std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)));
    fs::remove(link);  // a pseudo-terminal's numbers are used again once it is gone
    fs::create_directory_symlink(root_ / "class/tty/ttyUSB0", link);
  }
  fs::path Record() const { return root_ / "state/varnok/bridge-0403-6001-A10K3XYZ-at-1-2.state"; }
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

// What tells the unit at a device from the one before: the same at every
// look while it stays; another USB serial number, USB port or bus address
// (given anew at each plug-in), or another node, is another unit.
TEST_F(FakeSysfs, DeviceInstanceChangesWithTheUnitBehindTheDevice) {
  fs::create_directories(root_ / "dev/char");
  fs::create_directory_symlink(root_ / "class/tty/ttyUSB0", root_ / "dev/char/1:3");  // /dev/null
  const fs::path bridge = root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  WriteFile(bridge / "busnum", "1\n");
  WriteFile(bridge / "devnum", "4\n");
  const std::string first = DeviceInstance("/dev/null");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(DeviceInstance("/dev/null"), first);
  EXPECT_NE(first.find("A10K3XYZ"), std::string::npos) << first;
  WriteFile(bridge / "devnum", "5\n");
  const std::string replugged = DeviceInstance("/dev/null");
  EXPECT_NE(replugged, first) << "the same unit plugged in again has a new bus address";
  WriteFile(bridge / "serial", "B20Q1ABC\n");
  EXPECT_NE(DeviceInstance("/dev/null"), replugged);
  const std::string notUsb = DeviceInstance("/dev/zero");  // 1:5, on no USB device here
  EXPECT_FALSE(notUsb.empty());
  EXPECT_NE(notUsb, first);
  EXPECT_EQ(DeviceInstance((root_ / "absent").string()), "");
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

// A run that never gets to put the bridge back (killed, crashed) leaves its
// record; the next run puts the bridge back before tuning it again, so that
// its own end leaves the bridge as it was before either run.
TEST_F(FakeSysfs, ARunThatNeverPutTheBridgeBackLeavesItToTheNext) {
  SetSerialFlagsCall(FakeFlagsCall);
  g_refuse = false;
  g_flags = ASYNC_SKIP_TEST;
  EXPECT_EQ(TuningRecordPath("ttyUSB0"), Record().string());
  (void)EnterLowLatency(-1, "ttyUSB0");  // and no LeaveLowLatency: the run ended there
  EXPECT_EQ(ReadFile(LatencyFile()), "1");
  EXPECT_TRUE(g_flags & ASYNC_LOW_LATENCY);
  EXPECT_TRUE(fs::exists(Record()));

  const LowLatencyChange next = EnterLowLatency(-1, "ttyUSB0");
  EXPECT_EQ(ReadFile(LatencyFile()), "1") << "tuned again";
  EXPECT_TRUE(g_flags & ASYNC_LOW_LATENCY);
  LeaveLowLatency(-1, "ttyUSB0", next);
  EXPECT_EQ(ReadFile(LatencyFile()), "16");
  EXPECT_EQ(g_flags, ASYNC_SKIP_TEST);
  EXPECT_FALSE(fs::exists(Record())) << "a clean end leaves no record";

  // A bridge with nothing to tune leaves no record. Two bridges of one kind
  // that give the same serial number are told apart by their USB ports, as
  // are those without one.
  g_flags = ASYNC_LOW_LATENCY;
  WriteFile(LatencyFile(), "1\n");
  LeaveLowLatency(-1, "ttyUSB0", EnterLowLatency(-1, "ttyUSB0"));
  EXPECT_FALSE(fs::exists(Record()));
  const fs::path twin = root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-4";
  fs::create_directories(twin / "1-4:1.0/ttyUSB1");
  for (const char* attribute : {"idVendor", "idProduct", "serial"})
    fs::copy_file(root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-2" / attribute, twin / attribute);
  Link("ttyUSB1", twin / "1-4:1.0/ttyUSB1");
  EXPECT_EQ(fs::path(TuningRecordPath("ttyUSB1")).filename(), "bridge-0403-6001-A10K3XYZ-at-1-4.state");
  fs::remove(root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-2/serial");
  EXPECT_EQ(fs::path(TuningRecordPath("ttyUSB0")).filename(), "bridge-0403-6001-at-1-2.state");
  EXPECT_EQ(TuningRecordPath("ttyS0"), "");
}

// The driver's serial flags kept in a file of the fake tree, so that they
// outlive the process that set them, as the driver's do.
std::string g_flagsFile;

int FileFlagsCall(int, unsigned long request, void* argument) {
  auto* serial = static_cast<serial_struct*>(argument);
  if (request == TIOCGSERIAL) {
    *serial = serial_struct{};
    std::ifstream(g_flagsFile) >> serial->flags;
    return 0;
  }
  if (request == TIOCSSERIAL) {
    std::ofstream(g_flagsFile, std::ios::trunc) << serial->flags;
    return 0;
  }
  return -1;
}

int FileFlags() {
  int flags = -1;
  std::ifstream(g_flagsFile) >> flags;
  return flags;
}

int g_progressPipe = -1;

void SayProgress(std::size_t done, std::size_t) {
  if (done >= 8 * 1024) (void)!write(g_progressPipe, "x", 1);
}

// The whole road: an update on a bridge killed with SIGKILL halfway leaves
// the bridge tuned; the next run that opens it puts it back on close.
TEST_F(FakeSysfs, AnUpdateKilledMidwayLeavesTheBridgeToBePutBackByTheNextRun) {
  g_flagsFile = (root_ / "serial-flags").string();
  std::ofstream(g_flagsFile) << ASYNC_SKIP_TEST;
  SetSerialFlagsCall(FileFlagsCall);
  int progress[2];
  ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
  const pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    // The receiver and the update in one process, killed together.
    sim::SimReceiver receiver;
    if (!receiver.Start()) _exit(2);
    NameTtyUsb0(receiver.DevicePath());
    g_progressPipe = progress[1];
    static const WorkerEvents events{nullptr, SayProgress, nullptr, nullptr};
    SetWorkerEvents(&events);
    AllowStandInUpdates();
    (void)ClaimWorker();
    UpdateWorkerOnDevice(receiver.DevicePath().c_str());
    _exit(3);  // it should never have got here
  }
  close(progress[1]);
  char byte = 0;
  const bool midway = read(progress[0], &byte, 1) == 1;
  kill(run, SIGKILL);
  int status = 0;
  waitpid(run, &status, 0);
  close(progress[0]);
  ASSERT_TRUE(midway) << "the update never got going";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadFile(LatencyFile()), "1") << "the killed run left the bridge tuned";
  EXPECT_TRUE(FileFlags() & ASYNC_LOW_LATENCY);
  std::ifstream record(Record());
  std::stringstream kept;
  kept << record.rdbuf();
  EXPECT_EQ(kept.str(), "low_latency 0\nlatency_timer 16\n");

  // The next run, on the bridge plugged in again.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string device = ptsname(master);
  NameTtyUsb0(device);
  SerialChannel* channel = SerialOpen(device.c_str(), 115200);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  EXPECT_EQ(ReadFile(LatencyFile()), "1");
  EXPECT_TRUE(fs::exists(Record()));
  SerialClose(channel);
  close(master);
  EXPECT_EQ(ReadFile(LatencyFile()), "16");
  EXPECT_EQ(FileFlags(), ASYNC_SKIP_TEST);
  EXPECT_FALSE(fs::exists(Record()));
}

// Whatever else is found under the record's names is no record, and is
// followed nowhere: a link to another file (which keeps its bytes), a link to
// a device that never ends, a FIFO no one writes, a file too large to be a
// record, another user's file; and a link under the name the record is first
// written to. Each that can hold text says 200 ms, so a record read would
// leave the bridge at 200 instead of its own 16 ms.
TEST_F(FakeSysfs, NothingButASmallFileOfOurOwnIsTakenForARecord) {
  SetSerialFlagsCall(FakeFlagsCall);
  g_refuse = false;
  const std::string said = "low_latency 0\nlatency_timer 200\n";
  const fs::path victim = root_ / "victim";
  const fs::path record = TuningRecordPath("ttyUSB0");
  const fs::path part = record.string() + ".new-" + std::to_string(getpid());
  fs::create_directories(record.parent_path());
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void()> plant;
  } cases[] = {
      {"a link to another file", false, [&] { fs::create_symlink(victim, record); }},
      {"a link to /dev/zero", false, [&] { fs::create_symlink("/dev/zero", record); }},
      {"a FIFO", false, [&] { ASSERT_EQ(mkfifo(record.c_str(), 0644), 0); }},
      {"a large file", false, [&] { WriteFile(record, said + std::string(1 << 20, ' ')); }},
      {"another user's file", true,
       [&] {
         WriteFile(record, said);
         ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
       }},
      {"a link under the new record's name", false, [&] { fs::create_symlink(victim, part); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to give a file to another user\n", c.name);
      continue;
    }
    WriteFile(victim, said);
    WriteFile(LatencyFile(), "16\n");
    g_flags = ASYNC_SKIP_TEST;
    c.plant();
    const LowLatencyChange change = EnterLowLatency(-1, "ttyUSB0");
    EXPECT_EQ(ReadFile(LatencyFile()), "1");
    EXPECT_EQ(change.record, record.string()) << "the record is written in its place";
    LeaveLowLatency(-1, "ttyUSB0", change);
    EXPECT_EQ(ReadFile(LatencyFile()), "16");
    EXPECT_EQ(g_flags, ASYNC_SKIP_TEST);
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), said) << "the linked file is untouched";
    EXPECT_FALSE(fs::exists(fs::symlink_status(record))) << "a clean end leaves nothing under the name";
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    fs::remove(record);
    fs::remove(part);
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
