// Writes the stand-in receiver image: deterministic bytes shaped like a small
// Cortex-M application (vector table, code, strings, tables, erased padding),
// with plenty of 0x7E and 0x7D so that byte stuffing is exercised on the wire.
// The real receiver image is not ours to ship; any image of the same size
// serves for building and trying the updater.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kImageSize = 58817;
constexpr uint32_t kLoadAddress = 0x11800;

struct Lcg {  // fixed generator so the image is the same on every machine
  uint32_t state = 0x1632u;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text) + 1);
  while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 64;
  }
  Lcg rng;
  std::vector<uint8_t> image;
  image.reserve(kImageSize);

  Put32(image, 0x20008000u);  // initial stack pointer
  for (int i = 1; i < 48; ++i) Put32(image, kLoadAddress + 0x400 + 4 * (rng.Next() % 0x2000) + 1);

  PutText(image, "Varnok GPS/ADS-B receiver application 1.6.3");
  PutText(image, "(c) Morvane Electronics Corp. Stand-in image for development");

  // Code: Thumb-2 shaped half-words, with frame and escape bytes mixed in now
  // and then as immediates and literal-pool words.
  static const uint16_t kOpcodes[] = {0xB580, 0xAF00, 0x4B7E, 0x681B, 0x2B00, 0xD07D, 0x6878, 0xF7FF, 0xBD80,
                                      0x4770, 0x2200, 0x4618, 0x3001, 0x6003, 0xE7F0, 0x9B01, 0x0052, 0x1C5B};
  const std::size_t codeEnd = 44000;
  while (image.size() < codeEnd) {
    const uint32_t r = rng.Next();
    uint16_t op = kOpcodes[r % (sizeof kOpcodes / sizeof kOpcodes[0])];
    if (r % 5 == 0) op = static_cast<uint16_t>(r >> 4);
    image.push_back(static_cast<uint8_t>(op));
    image.push_back(static_cast<uint8_t>(op >> 8));
    if (r % 97 == 0) Put32(image, kLoadAddress + (r % 0xE000));
  }

  // Tables: a CRC table and a sine table, as receiver firmware carries.
  for (uint32_t i = 0; i < 256 && image.size() + 2 <= 52000; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    image.push_back(static_cast<uint8_t>(crc));
    image.push_back(static_cast<uint8_t>(crc >> 8));
  }
  while (image.size() < 56000) image.push_back(static_cast<uint8_t>(rng.Next()));  // constant data

  PutText(image, "GDL90 heartbeat ownship traffic uplink");
  while (image.size() < kImageSize - 16) image.push_back(0xFF);  // erased padding
  while (image.size() < kImageSize) image.push_back(static_cast<uint8_t>(rng.Next()));
  image.resize(kImageSize);

  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size() ||
      std::fclose(file) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
