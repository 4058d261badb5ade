// A sysfs tree of the test's own that puts pseudo-terminals on USB devices
// (vendor and product, serial number) at USB ports of its choosing, laid out
// as the kernel lays out a CDC ACM device: the tty below the device's
// interface. A device plugged again is moved to what it says then.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace test {

class FakeUsbPorts {
 public:
  FakeUsbPorts() {
    std::string dir = (std::filesystem::temp_directory_path() / "varnok-sysfs-XXXXXX").string();
    if (mkdtemp(dir.data()) != nullptr) root_ = dir;
  }
  ~FakeUsbPorts() { std::filesystem::remove_all(root_); }
  FakeUsbPorts(const FakeUsbPorts&) = delete;
  FakeUsbPorts& operator=(const FakeUsbPorts&) = delete;

  // The device `tty` is now the USB device at `port` ("1-2"), with `serial`
  // and the USB ID `vendor`:`product`.
  void Plug(const std::string& tty, const std::string& port, const std::string& serial,
            const std::string& vendor = "1d6b", const std::string& product = "0104") const {
    namespace fs = std::filesystem;
    struct stat info {};
    ASSERT_EQ(stat(tty.c_str(), &info), 0) << tty;
    const fs::path usb = root_ / "devices/pci0000:00/usb1" / port;
    const fs::path interface = usb / (port + ":1.0");
    const std::string name = "ttyACM" + std::to_string(minor(info.st_rdev));
    fs::create_directories(interface / "tty" / name);
    std::ofstream(usb / "idVendor") << vendor << "\n";
    std::ofstream(usb / "idProduct") << product << "\n";
    std::ofstream(usb / "serial") << serial << "\n";
    const fs::path byNumber =
        root_ / "dev/char" / (std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)));
    fs::create_directories(byNumber.parent_path());
    fs::create_directories(root_ / "class/tty" / name);
    for (const auto& [link, target] :
         {std::pair{byNumber, interface / "tty" / name}, {root_ / "class/tty" / name / "device", interface}}) {
      fs::remove(link);
      fs::create_directory_symlink(target, link);
    }
  }
  std::string Root() const { return root_.string(); }
  std::string Environment() const { return "VARNOK_TEST_SYSFS_ROOT=" + root_.string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace test
