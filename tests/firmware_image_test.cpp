// The embedded firmware image: what the program carries is the committed
// stand-in file, the generator still makes that file byte for byte, and the
// embed step refuses an image the receiver's flash window cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// VARNOK_SOURCE_DIR has to expand to a string literal, since the compiler joins it to the path
// that follows.
const char kCommittedImage[] = VARNOK_SOURCE_DIR "/firmware/varnok-1.6.3-standin.bin";

// A file that cannot be opened reads as empty rather than failing here, so callers check for that
// before trusting a comparison. Binary mode keeps Windows from translating line ends.
Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Compares the files themselves, not the spelling of their paths. With the error_code overload a
// missing file gives false instead of throwing.
bool ConfiguredWithTheCommittedImage() {
  std::error_code error;
  return std::filesystem::equivalent(VARNOK_EMBEDDED_FIRMWARE_FILE, kCommittedImage, error);
}

TEST(FirmwareImage, EmbeddedBytesAreTheConfiguredFile) {
  const Bytes file = ReadFile(VARNOK_EMBEDDED_FIRMWARE_FILE);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(Bytes(kFirmwareImage, kFirmwareImage + kFirmwareImageSize), file);
  // Compares addresses, not contents: g_image must view the embedded array itself, so a test that
  // points it elsewhere has to put it back.
  EXPECT_EQ(g_image.data(), kFirmwareImage) << "the update programs the embedded image by default";
  EXPECT_EQ(g_image.size(), kFirmwareImageSize);
}

// `embedded` stands for both signs of success: a zero exit status and an output file left behind.
struct EmbedCase {
  std::size_t bytes;
  bool embedded;
};

TEST(FirmwareImage, EmbedStepRefusesAnImageTheFlashWindowCannotHold) {
#ifdef _WIN32
  GTEST_SKIP() << "the embed step runs on the build machine";
#else
  EXPECT_EQ(VARNOK_MAX_IMAGE_SIZE, kMaxImageSize) << "the build's limit is the updater's";
  // The clock's tick count in the name keeps one run's directory apart from another's.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("varnok-embed-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  // Both edges of the accepted range: 0 and 59393 bytes are refused, 1 and 59392 are taken.
  const EmbedCase cases[] = {{0, false}, {1, true}, {kMaxImageSize, true}, {kMaxImageSize + 1, false}};
  for (const EmbedCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::filesystem::path in = dir / "image.bin", out = dir / "image.cpp", err = dir / "err.txt";
    // Without this, the output of the 59392-byte case would still be there when the 59393-byte
    // case checks that none was written.
    std::filesystem::remove(out);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the command reads them.
    std::ofstream(in, std::ios::binary) << std::string(c.bytes, '\x7E');
    // CMake needs the -D definitions ahead of -P for the script to see them. The quotes keep paths
    // with spaces whole, and stderr goes to a file so that the refusal can be read back.
    const std::string command =
        std::string("\"") + VARNOK_CMAKE_COMMAND + "\" -DINPUT=\"" + in.string() + "\" -DOUTPUT=\"" +
        out.string() + "\" -DMAX_SIZE=" + std::to_string(VARNOK_MAX_IMAGE_SIZE) +
        " -P \"" VARNOK_SOURCE_DIR "/cmake/EmbedFile.cmake\" >/dev/null 2>\"" + err.string() + "\"";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status == 0, c.embedded) << command;
    EXPECT_EQ(std::filesystem::exists(out), c.embedded);
    const Bytes said = ReadFile(err.string());
    std::string text;  // cmake wraps its messages: one space for each run of white space
    for (const uint8_t b : said)
      if (!std::isspace(b))
        text += static_cast<char>(b);
      else if (!text.ends_with(' '))
        text += ' ';
    // Only the oversized case has its message checked; the empty image need only be refused.
    if (c.bytes > kMaxImageSize) {
      EXPECT_NE(text.find("is 59393 bytes; the receiver's flash window holds at most 59392"), std::string::npos)
          << text;
    }
  }
  std::filesystem::remove_all(dir);
#endif
}

TEST(FirmwareImage, TheCommittedStandInIs58817BytesWithBytesThatNeedStuffing) {
  if (!ConfiguredWithTheCommittedImage())
    GTEST_SKIP() << "built with another VARNOK_FIRMWARE_FILE; configure without it to check the stand-in";
  EXPECT_EQ(kFirmwareImageSize, 58817u);
  const Bytes image(kFirmwareImage, kFirmwareImage + kFirmwareImageSize);
  // The stand-in is there to exercise the line: stuffed bytes must occur.
  EXPECT_GT(std::count(image.begin(), image.end(), 0x7E), 10);
  EXPECT_GT(std::count(image.begin(), image.end(), 0x7D), 10);
}

TEST(FirmwareImage, GeneratorReproducesTheCommittedFile) {
  const std::string out =
      (std::filesystem::temp_directory_path() /
       ("varnok-standin-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bin"))
          .string();
  std::string command = std::string("\"") + VARNOK_STANDIN_GENERATOR + "\" \"" + out + "\"";
#ifdef _WIN32
  command = "\"" + command + "\"";  // cmd /c strips one pair of quotes around the whole line
#endif
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Bytes made = ReadFile(out);
  std::filesystem::remove(out);
  const Bytes committed = ReadFile(kCommittedImage);
  // Stops an unreadable committed file, which reads as empty, from matching an equally empty
  // output.
  ASSERT_EQ(committed.size(), 58817u);
  EXPECT_TRUE(made == committed) << "make_standin_firmware wrote " << made.size()
                                 << " bytes that differ from firmware/varnok-1.6.3-standin.bin";
}

}  // namespace
