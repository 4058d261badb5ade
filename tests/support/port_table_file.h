// The port table a test hands varnok-flash (VARNOK_TEST_PORT_TABLE): a file of
// device paths, COM0 first, rewritten as the test plugs and unplugs
// receivers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test {

class PortTableFile {
 public:
  PortTableFile() {
    path_ = (std::filesystem::temp_directory_path() / "varnok-port-table-XXXXXX").string();
    const int fd = mkstemp(path_.data());
    if (fd >= 0) close(fd);
  }
  ~PortTableFile() { unlink(path_.c_str()); }
  PortTableFile(const PortTableFile&) = delete;
  PortTableFile& operator=(const PortTableFile&) = delete;

  // Replaced whole, so a reader never sees half a table.
  void Write(const std::vector<std::string>& devices) const {
    const std::string next = path_ + ".next";
    {
      std::ofstream out(next, std::ios::trunc);
      for (const std::string& device : devices) out << device << "\n";
    }
    std::rename(next.c_str(), path_.c_str());
  }

  std::string Environment() const { return "VARNOK_TEST_PORT_TABLE=" + path_; }

 private:
  std::string path_;
};

}  // namespace test
