// The whole-image check after the write pass: what it logs when the read-back
// and the image agree, and when they differ in few or many places.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "update/firmware_update.h"

namespace {

struct Mismatch {
  const char* name;
  std::vector<std::size_t> differing;  // positions, ascending
};

const Mismatch kMismatches[] = {
    {"None", {}},
    {"One", {0}},
    {"Nine", {0, 1, 2, 0x3FF, 0x400, 0x1234, 0x8000, 0xE5BF, 0xE5C0}},
    {"Ten", {0, 1, 2, 0x3FF, 0x400, 0x1234, 0x8000, 0xE5BF, 0xE5C0, 0x10}},
};

class WholeImage : public ::testing::TestWithParam<Mismatch> {
 protected:
  void SetUp() override { test::StartLogCapture(); }
  void TearDown() override { test::StopLogCapture(); }
};

TEST_P(WholeImage, LogsEveryDifferingByteOnlyWhenFewerThanTenDiffer) {
  constexpr std::size_t kSize = 58817;
  std::vector<uint8_t> image(kSize);
  for (std::size_t i = 0; i < kSize; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> readBack(image);
  readBack.resize(kSize + 1024, 0x5A);  // the slack after the image is never compared
  for (const std::size_t at : GetParam().differing) readBack[at] = static_cast<uint8_t>(~image[at]);

  const bool matches = WholeImageMatches(image, readBack.data(), 0xBEEF);

  const std::vector<std::size_t>& differing = GetParam().differing;
  EXPECT_EQ(matches, differing.empty());
  std::string expected;
  char line[64];
  if (differing.empty()) {
    expected = "Checksum passed for 58817 bytes. cs=beef\r\n";
  } else {
    std::snprintf(line, sizeof line, "verify failed %zu\r\n", differing.size());
    expected = line;
    if (differing.size() < 10) {
      std::vector<std::size_t> sorted(differing);
      std::sort(sorted.begin(), sorted.end());
      for (const std::size_t at : sorted) {
        std::snprintf(line, sizeof line, "err: %04zx %02x %02x\r\n", at, image[at], readBack[at]);
        expected += line;
      }
    }
    expected += "Update aborted 58817 58817\r\n";
  }
  EXPECT_EQ(test::CapturedLog(), expected);
}

INSTANTIATE_TEST_SUITE_P(ReadBack, WholeImage, ::testing::ValuesIn(kMismatches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
