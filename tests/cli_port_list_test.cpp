// The port list on Linux against a fake sysfs, /dev/serial/by-id and /proc:
// what exists with its other names and USB identity, who holds a busy device
// and how to free it, the summary line when nothing exists, and the --port
// names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/json_output.h"
#include "cli/station/child_lines.h"
#include "cli/port_argument.h"
#include "cli/port_list.h"
#include "link/port_names.h"
#include "link/posix/usb_serial.h"
#include "link/receiver_usb_id.h"
#include "support/pty_peer.h"
#include "support/text.h"
#include "varnok_settings.h"

namespace {

namespace fs = std::filesystem;

// Parent directories are made first, so a test can name a leaf deep in the fake tree; an existing
// file is overwritten.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Global because TestPorts is a plain function with no access to the fixture. SetUp fills all
// three entries anew for each test, so one that alters them leaves nothing behind.
std::string g_ports[3];

// Stands in for the program's own port table. A false return means the number has no device path,
// which is why COM3 appears as "no device path" under --all; a true return says nothing about
// whether the device exists.
bool TestPorts(int number, char* name, std::size_t size) {
  if (number < 0 || number > 2) return false;
  std::snprintf(name, size, "%s", g_ports[number].c_str());
  return true;
}

// COM0 is a USB-serial bridge (a pseudo-terminal that sysfs calls ttyUSB0),
// COM1 does not exist, COM2 is a CDC ACM device that ModemManager holds.
class PortList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bridge_.Ok() && acm_.Ok());
    char dir[] = "/tmp/varnok-portlist-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    const fs::path sys = root_ / "sys";
    const fs::path bus = sys / "devices/pci0000:00/usb1";
    WriteFile(bus / "1-2/idVendor", "0403\n");
    WriteFile(bus / "1-2/idProduct", "6001\n");
    WriteFile(bus / "1-2/manufacturer", "FTDI\n");
    WriteFile(bus / "1-2/product", "FT232R USB UART\n");
    WriteFile(bus / "1-2/serial", "A10K3XYZ\n");
    WriteFile(bus / "1-2/1-2:1.0/ttyUSB0/latency_timer", "16\n");
    TtyInSysfs(bridge_.DevicePath(), "ttyUSB0", bus / "1-2/1-2:1.0/ttyUSB0");
    WriteFile(bus / "1-3/idVendor", "1d6b\n");
    WriteFile(bus / "1-3/idProduct", "0104\n");
    WriteFile(bus / "1-3/product", "Varnok\x1b]0;x\n");  // a device's string may hold anything
    WriteFile(bus / "1-3/manufacturer",
              "M\xc3\xbcller\xc2\x9b"
              "2J\x9d"
              "0;t\n");  // C1 as UTF-8 and raw
    WriteFile(bus / "1-3/serial",
              "\xe2\x80\xae"
              "42\xe2\x81\xa6"
              "7\n");  // bidi override, isolate
    fs::create_directories(bus / "1-3/1-3:1.0");
    TtyInSysfs(acm_.DevicePath(), "ttyACM0", bus / "1-3/1-3:1.0");
    SetSysfsRoot(sys.c_str());

    const fs::path byId = root_ / "by-id";
    fs::create_directories(byId);
    fs::create_symlink(bridge_.DevicePath(), byId / "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0");
    fs::create_symlink(acm_.DevicePath(), byId / "usb-Varnok\x1b[2J-if00");  // a link's name too
    const fs::path proc = root_ / "proc";
    WriteFile(proc / "812/comm", "ModemManager\n");
    fs::create_directories(proc / "812/fd");
    fs::create_symlink("/dev/null", proc / "812/fd/0");
    fs::create_symlink(fs::canonical(acm_.DevicePath()), proc / "812/fd/9");
    // The looking program itself has the device open too, as /proc/self says.
    WriteFile(proc / "99/comm", "varnok-flash\n");
    fs::create_directories(proc / "99/fd");
    fs::create_symlink(fs::canonical(acm_.DevicePath()), proc / "99/fd/3");
    fs::create_directory_symlink("99", proc / "self");
    // The receiver's udev rule is installed unless a test takes it away.
    WriteFile(root_ / "usr/lib/udev/rules.d/70-varnok.rules", "# the rule\n");
    SetInspectRoots(byId.c_str(), proc.c_str(), root_.c_str());

    g_ports[0] = bridge_.DevicePath();
    g_ports[1] = (root_ / "ttyACM1").string();
    g_ports[2] = acm_.DevicePath();
    SetPortNameTable(TestPorts);
    SetReceiverUsbIdForTesting("");  // whatever the build names, unless a test names one
  }
  void TearDown() override {
    SetReceiverUsbIdForTesting(nullptr);
    SetPortNameTable(nullptr);
    SetInspectRoots(nullptr, nullptr);
    SetSysfsRoot(nullptr);
    if (held_ >= 0) close(held_);
    fs::remove_all(root_);
  }
  void TtyInSysfs(const std::string& device, const std::string& tty, const fs::path& parent) {
    struct stat info {};
    ASSERT_EQ(stat(device.c_str(), &info), 0);
    const fs::path sys = root_ / "sys";
    fs::create_directories(sys / "class/tty" / tty);
    fs::create_directory_symlink(parent, sys / "class/tty" / tty / "device");
    fs::create_directories(sys / "dev/char");
    fs::create_directory_symlink(
        sys / "class/tty" / tty,
        sys / "dev/char" / (std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev))));
  }
  // Another program has the device: the updater's own open finds it locked.
  void Hold(const std::string& device) {
    held_ = open(device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held_, 0);
    ASSERT_EQ(flock(held_, LOCK_EX | LOCK_NB), 0);
  }
  std::string LatencyTimer() {
    std::ifstream file(root_ / "sys/devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer");
    std::string text;
    std::getline(file, text);
    return text;
  }
  test::PtyPeer bridge_, acm_;
  fs::path root_;
  int held_ = -1;
};

TEST_F(PortList, ShowsWhatExistsWithItsNamesIdentityAndHolder) {
  Hold(acm_.DevicePath());
  const std::string list = PortTable();
  const std::string indent = "       ";
  char com0[256], com2[256];
  std::snprintf(com0, sizeof com0, "%-6s %-16s %s\n", "COM0", bridge_.DevicePath().c_str(), "can be opened");
  std::snprintf(com2, sizeof com2, "%-6s %-16s %s\n", "COM2", acm_.DevicePath().c_str(),
                "cannot be opened: Device or resource busy");
  const std::string expected =
      "port   device           state\n" + std::string(com0) + indent + root_.string() +
      "/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0\n" + indent +
      "USB 0403:6001, FTDI, FT232R USB UART, serial number A10K3XYZ\n" + indent + "latency timer 16 ms\n" + com2 +
      indent + "held by ModemManager (pid 812)\n" + indent +
      "fix: sudo systemctl stop ModemManager while updating, or keep it off this device: echo "
      "'ATTRS{idVendor}==\"1d6b\", ATTRS{idProduct}==\"0104\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' | "
      "sudo tee /etc/udev/rules.d/99-varnok.rules, then unplug and plug the Varnok in\n" +
      indent + root_.string() + "/by-id/usb-Varnok?[2J-if00\n" + indent +
      "USB 1d6b:0104, M\xc3\xbcller?2J?0;t, Varnok?]0;x, serial number ?42?7\n";
  EXPECT_EQ(list, expected);
  EXPECT_EQ(LatencyTimer(), "16") << "the open to look put the latency timer back";
}

// Other users' open files are hidden: with none to be seen, a running
// ModemManager is named as the likely holder. Root's file rights are dropped
// on the looking thread alone, so the case means the same under root.
TEST_F(PortList, HiddenHoldersLeaveModemManagerAsTheLikelyOne) {
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "proc/812/fd", fs::perms::none);
  struct Seen {
    std::vector<PortHolder> holders;
    bool likely = false;
  };
  const auto look = [](const std::string& device) {
    Seen seen;
    std::thread looker([&] {
      if (geteuid() == 0) {
        setfsgid(65534);
        setfsuid(65534);
      }
      seen.holders = PortHolders(device, seen.likely);
    });
    looker.join();
    return seen;
  };
  const Seen acm = look(acm_.DevicePath());
  EXPECT_TRUE(acm.likely);
  EXPECT_EQ(HolderText(acm.holders, acm.likely), "probably held by ModemManager (pid 812)");
  // No ModemManager: nobody is named. A normal user lists the directory only
  // once its rights are back.
  fs::permissions(root_ / "proc/812/fd", fs::perms::owner_all);
  fs::remove_all(root_ / "proc/812");
  const Seen none = look(acm_.DevicePath());
  EXPECT_TRUE(none.holders.empty());
  EXPECT_EQ(HolderText(none.holders, none.likely), "");
}

TEST_F(PortList, AllKeepsEveryRowOfTheTable) {
  // COM1's path is longer than its column, so the row's start and its state are looked for
  // separately.
  const std::string list = PortTable(true);
  EXPECT_NE(list.find("\nCOM1   " + g_ports[1]), std::string::npos) << list;
  EXPECT_NE(list.find(" not present\n"), std::string::npos) << list;
  EXPECT_NE(list.find("\nCOM3   -                no device path\n"), std::string::npos) << list;
}

TEST_F(PortList, NoDeviceIsOneSummaryLine) {
  // All three rows now name the path that was never created.
  g_ports[0] = g_ports[2] = g_ports[1];
  EXPECT_EQ(PortTable(),
            "no serial devices found; plug the Varnok into a USB port, wait a few seconds and run "
            "varnok-flash --list-ports again\n");
}

// --list-ports --json: the same devices and facts as the text, one object
// each, and the closing count with the udev rule.
TEST_F(PortList, JsonListsTheSameDevicesWithTheirFacts) {
  Hold(acm_.DevicePath());
  std::vector<JsonFields> rows;
  const std::string lines = PortTableJson();
  for (const std::string& line : test::Lines(lines)) {
    JsonFields fields;
    ASSERT_TRUE(ParseJsonObject(line, fields)) << lines;
    EXPECT_EQ(fields["v"], "1");
    EXPECT_TRUE(fields.contains("elapsed"));
    rows.push_back(fields);
  }
  ASSERT_TRUE(test::EndsWithWholeLine(lines));
  ASSERT_EQ(rows.size(), 3u) << lines;
  JsonFields& bridge = rows[0];
  EXPECT_EQ(bridge["event"], "port");
  EXPECT_EQ(bridge["port"], "COM0");
  EXPECT_EQ(bridge["device"], bridge_.DevicePath());
  EXPECT_EQ(bridge["present"], "true");
  EXPECT_EQ(bridge["opens"], "true");
  EXPECT_FALSE(bridge.contains("open_failure"));
  EXPECT_EQ(bridge["alias"], (root_ / "by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0").string());
  EXPECT_EQ(bridge["latency_timer_ms"], "16");
  JsonFields usb;
  ASSERT_TRUE(ParseJsonObject(bridge["usb"], usb)) << bridge["usb"];
  EXPECT_EQ(usb, (JsonFields{{"vendor_id", "0403"},
                             {"product_id", "6001"},
                             {"manufacturer", "FTDI"},
                             {"product", "FT232R USB UART"},
                             {"serial", "A10K3XYZ"}}));
  JsonFields& held = rows[1];
  EXPECT_EQ(held["port"], "COM2");
  EXPECT_EQ(held["opens"], "false");
  EXPECT_EQ(held["open_failure"], "busy");
  EXPECT_EQ(held["reason"], "Device or resource busy");
  EXPECT_EQ(held["holders"], R"([{"pid":812,"name":"ModemManager"}])");
  EXPECT_EQ(held["holders_likely"], "false");
  EXPECT_TRUE(held["fix"].starts_with("fix: sudo systemctl stop ModemManager")) << held["fix"];
  EXPECT_EQ(rows[2]["event"], "ports");
  EXPECT_EQ(rows[2]["count"], "2");
  EXPECT_EQ(rows[2]["udev_rule"], "/usr/lib/udev/rules.d/70-varnok.rules");

  // Every row of the table with --all, present or not; no rule installed.
  fs::remove(root_ / "usr/lib/udev/rules.d/70-varnok.rules");
  const std::string all = PortTableJson(true);
  EXPECT_NE(all.find(R"({"event":"port","port":"COM1","device":")" + g_ports[1] + R"(","present":false,"v":1,)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"({"event":"port","port":"COM3","present":false,"v":1,)"), std::string::npos);
  EXPECT_NE(all.find(R"({"event":"ports","count":60,"udev_rule":null,"v":1,)"), std::string::npos)
      << all.substr(all.rfind("{"));
}

// With the receiver's USB ID in the build, the list marks the devices that
// have it and those that the scan, --all and --watch pass over, as text and
// as JSON; without one it marks none.
TEST_F(PortList, MarksTheDevicesWithTheReceiversUsbId) {
  const std::string indent = "       ";
  const std::string before = PortTable(), beforeJson = PortTableJson();
  EXPECT_EQ(before.find("USB ID"), std::string::npos) << before;
  EXPECT_EQ(beforeJson.find("usb_id"), std::string::npos) << beforeJson;

  SetReceiverUsbIdForTesting("1d6b:0104");
  const std::string list = PortTable();
  EXPECT_NE(list.find("serial number A10K3XYZ\n" + indent + "latency timer 16 ms\n" + indent +
                      "not the Varnok's USB ID (1d6b:0104): the scan, --all and --watch pass it over\n"),
            std::string::npos)
      << list;
  // The receiver's, last in the list, under its USB line.
  EXPECT_TRUE(list.ends_with("\n" + indent + "the Varnok's USB ID\n")) << list;
  EXPECT_EQ(list.rfind("\n" + indent + "USB "), list.find("\n" + indent + "USB 1d6b:0104, ")) << list;
  std::vector<JsonFields> rows;
  const std::string lines = PortTableJson();
  for (const std::string& line : test::Lines(lines)) {
    JsonFields fields;
    ASSERT_TRUE(ParseJsonObject(line, fields)) << lines;
    rows.push_back(fields);
  }
  ASSERT_EQ(rows.size(), 3u) << lines;
  EXPECT_EQ(rows[0]["usb_id_is_varnok"], "false");
  EXPECT_EQ(rows[1]["usb_id_is_varnok"], "true");
  EXPECT_EQ(rows[2]["varnok_usb_id"], "1d6b:0104");
}

// Without the receiver's udev rule the list says so on its last line.
TEST_F(PortList, SaysWhenTheUdevRuleIsNotInstalled) {
  const std::string with = PortTable();
  EXPECT_EQ(with.find("udev"), std::string::npos) << with;
  fs::remove(root_ / "usr/lib/udev/rules.d/70-varnok.rules");
  const std::string without = PortTable();
  ASSERT_TRUE(without.starts_with(with));
  const std::string note = without.substr(with.size());
  EXPECT_EQ(note.find('\n'), note.size() - 1) << note;
  EXPECT_NE(note.find("udev rule"), std::string::npos) << note;
  EXPECT_EQ(note.find("cmake"), std::string::npos) << "a package user cannot rebuild: " << note;
  EXPECT_NE(note.find(kUsbVendorId[0] == '\0' ? "join it (sudo usermod -aG dialout" : "is not installed"),
            std::string::npos)
      << note;
  fs::create_directories(root_ / "etc/udev/rules.d");
  WriteFile(root_ / "etc/udev/rules.d/70-varnok.rules", "# the administrator's own\n");
  EXPECT_EQ(PortTable(), with) << "a rule in /etc counts as well";
}

// Each device is looked at by a probe that starts no reader thread, so no
// close waits for one: the list costs no reader, and no pause, however many
// devices there are. An open and close through a channel is counted, so the
// count is known to see a reader where there is one.
std::vector<std::string> g_many;

bool ManyPorts(int number, char* name, std::size_t size) {
  if (number < 0 || static_cast<std::size_t>(number) >= g_many.size()) return false;
  std::snprintf(name, size, "%s", g_many[static_cast<std::size_t>(number)].c_str());
  return true;
}

TEST(PortListProbe, StartsNoReaderForAnyDevice) {
  std::vector<std::unique_ptr<test::PtyPeer>> devices(8);
  g_many.clear();
  for (auto& device : devices) {
    device = std::make_unique<test::PtyPeer>();
    ASSERT_TRUE(device->Ok()) << device->Error();
    g_many.push_back(device->DevicePath());
  }
  SetPortNameTable(ManyPorts);
  const long before = SerialReadersStartedForTesting();
  const std::string text = PortTable();
  const std::string all = PortTable(true);
  const std::string json = PortTableJson();
  const long after = SerialReadersStartedForTesting();
  SetPortNameTable(nullptr);
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++found;
    return found;
  };
  EXPECT_EQ(count(text, " can be opened\n"), devices.size()) << text;
  EXPECT_EQ(count(all, " can be opened\n"), devices.size()) << all;
  EXPECT_EQ(count(json, "\"opens\":true"), devices.size()) << json;
  EXPECT_EQ(after, before) << "the list started a reader";

  SerialChannel* channel = SerialOpen(g_many[0].c_str(), kLineBaud);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  SerialClose(channel);
  EXPECT_EQ(SerialReadersStartedForTesting(), after + 1);
}

TEST(PortArgument, ComNamesInAnyCaseAndNothingOutsideTheTable) {
  struct Case {
    const char* argument;
    bool accepted;
    const char* device;
  } cases[] = {
      {"COM3", true, "/dev/ttyACM3"},
      {"com3", true, "/dev/ttyACM3"},
      {"Com31", true, "/dev/ttyUSB1"},
      {"COM59", true, "/dev/ttyUSB29"},
      {"COM60", false, ""},
      {"COM-1", false, ""},
      {"com-1", false, ""},
      {"COM", false, ""},
      {"COM03", false, ""},
      {"COM3x", false, ""},
      {"COM+3", false, ""},
      {"COM 3", false, ""},
      {"/dev/ttyS0", true, "/dev/ttyS0"},
      {"./COM3", true, "./COM3"},
      {"comfy", false, ""},
  };
  for (const Case& c : cases) {
    std::string device;
    EXPECT_EQ(DeviceForPortArgument(c.argument, device), c.accepted) << c.argument;
    if (c.accepted) {
      EXPECT_EQ(device, c.device) << c.argument;
    }
  }
}

}  // namespace
