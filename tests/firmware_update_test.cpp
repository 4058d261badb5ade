// The whole-image check after the write pass: what it logs when the read-back
// and the image agree, and when they differ in few or many places.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "update/firmware_update.h"

namespace {

struct Mismatch {
  const char* name;
  std::vector<std::size_t> differing;  // positions whose read-back byte is the image's inverted
  const char* log;                     // what the check logs, written out
};

// The image's byte at i is i * 7 + 3 (mod 256).
const Mismatch kMismatches[] = {
    {"None", {}, "Checksum passed for 58817 bytes. cs=beef\r\n"},
    {"One", {0}, "verify failed 1\r\nerr: 0000 03 fc\r\nUpdate aborted 58817 58817\r\n"},
    {"Nine",
     {0xE5C0, 0, 1, 2, 0x3FF, 0x400, 0x1234, 0x8000, 0xE5BF},
     "verify failed 9\r\n"
     "err: 0000 03 fc\r\nerr: 0001 0a f5\r\nerr: 0002 11 ee\r\nerr: 03ff fc 03\r\nerr: 0400 03 fc\r\n"
     "err: 1234 6f 90\r\nerr: 8000 03 fc\r\nerr: e5bf 3c c3\r\nerr: e5c0 43 bc\r\n"
     "Update aborted 58817 58817\r\n"},
    {"Ten",
     {0, 1, 2, 0x3FF, 0x400, 0x1234, 0x8000, 0xE5BF, 0xE5C0, 0x10},
     "verify failed 10\r\nUpdate aborted 58817 58817\r\n"},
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

  EXPECT_EQ(matches, GetParam().differing.empty());
  EXPECT_EQ(test::CapturedLog(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(ReadBack, WholeImage, ::testing::ValuesIn(kMismatches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
