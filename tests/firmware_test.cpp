// The embedded firmware image: what the program carries is the committed
// stand-in file, and the generator still makes that file byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "update/flash_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kCommittedImage[] = VARNOK_SOURCE_DIR "/firmware/varnok-1.6.3-standin.bin";

// Reads the whole file as raw bytes. A missing file looks the same as an empty one.
Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The error_code overload reports a failed lookup as false instead of throwing.
bool ConfiguredWithTheCommittedImage() {
  std::error_code error;
  return std::filesystem::equivalent(VARNOK_EMBEDDED_FIRMWARE_FILE, kCommittedImage, error);
}

TEST(FirmwareImage, EmbeddedBytesAreTheConfiguredFile) {
  const Bytes file = ReadFile(VARNOK_EMBEDDED_FIRMWARE_FILE);
  // Stops here if the configured file could not be read, before its bytes are compared.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(Bytes(kFirmwareImage, kFirmwareImage + kFirmwareImageSize), file);
  EXPECT_EQ(g_image.data(), kFirmwareImage) << "the update programs the embedded image by default";
  EXPECT_EQ(g_image.size(), kFirmwareImageSize);
  // Checks the size of the image actually built in, whichever file was configured.
  EXPECT_LE(kFirmwareImageSize, kMaxImageSize);
}

// The size and the byte counts hold for the committed file alone, so a build with another image
// skips them.
TEST(FirmwareImage, TheCommittedStandInIs58817BytesWithBytesThatNeedStuffing) {
  if (!ConfiguredWithTheCommittedImage())
    GTEST_SKIP() << "built with another VARNOK_FIRMWARE_FILE; configure without it to check the stand-in";
  EXPECT_EQ(kFirmwareImageSize, 58817u);
  const Bytes image(kFirmwareImage, kFirmwareImage + kFirmwareImageSize);
  // The stand-in is there to exercise the line: stuffed bytes must occur.
  EXPECT_GT(std::count(image.begin(), image.end(), 0x7E), 10);
  // 0x7D and 0x7E are counted apart, so plenty of one cannot hide a lack of the other.
  EXPECT_GT(std::count(image.begin(), image.end(), 0x7D), 10);
}

// Runs the generator as a separate program on a temporary path, then compares its output with the
// committed file.
TEST(FirmwareImage, GeneratorReproducesTheCommittedFile) {
  const std::string out =
      (std::filesystem::temp_directory_path() / ("varnok-standin-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                                 ".bin"))
          .string();
  // Both paths are quoted because either may contain spaces.
  std::string command = std::string("\"") + VARNOK_STANDIN_GENERATOR + "\" \"" + out + "\"";
#ifdef _WIN32
  command = "\"" + command + "\"";  // cmd /c strips one pair of quotes around the whole line
#endif
  // A generator that fails ends the test here, before its output is read.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Bytes made = ReadFile(out);
  std::filesystem::remove(out);
  const Bytes committed = ReadFile(kCommittedImage);
  ASSERT_EQ(committed.size(), 58817u);
  // Compared inside EXPECT_TRUE so that a mismatch prints the message below and not the contents
  // of two vectors of some 58,000 bytes.
  EXPECT_TRUE(made == committed) << "make_standin_firmware wrote " << made.size()
                                 << " bytes that differ from firmware/varnok-1.6.3-standin.bin";
}

}  // namespace
