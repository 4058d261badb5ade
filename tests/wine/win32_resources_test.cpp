// The Windows executable's resources, read back from the compiled resource
// script (linked into this test as into varnok-updater.exe): dialog template
// 102 byte by byte against the expected layout, the icon's images, the
// picture, and the version; and varnok-flash.exe's version.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expected_dialog.h"
#include "varnok_settings.h"

namespace {

// Copies the resource's bytes out of the module, so the result stays valid after the module is
// freed. A null module means the running executable itself. A resource that is not found gives an
// empty vector, which callers test for first.
std::vector<uint8_t> Resource(int id, LPCSTR type, HMODULE module = nullptr) {
  const HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), type);
  if (found == nullptr) return {};
  // LockResource gives a pointer into the mapped module: there is nothing to unlock or free, and
  // the length has to come from SizeofResource.
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
  return {data, data + SizeofResource(module, found)};
}

// A version resource's fixed part and texts, against the build's version.
void ExpectVersion(const std::vector<uint8_t>& bytes, const std::string& originalName) {
  // A failed ASSERT returns from this helper only; the calling test goes on with its next
  // statement.
  ASSERT_FALSE(bytes.empty()) << "no version resource";
  // VS_FIXEDFILEINFO starts with its signature, DWORD-aligned.
  const uint32_t signature = 0xFEEF04BD;
  const VS_FIXEDFILEINFO* fixed = nullptr;
  // Steps by four because the signature lies on a DWORD boundary, and the bound makes sure a whole
  // VS_FIXEDFILEINFO fits behind any match. The signature is compared as it lies in memory, low
  // byte first: BD 04 EF FE.
  for (std::size_t at = 0; at + sizeof(VS_FIXEDFILEINFO) <= bytes.size(); at += 4) {
    if (std::memcmp(bytes.data() + at, &signature, 4) == 0) {
      fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(bytes.data() + at);
      break;
    }
  }
  ASSERT_NE(fixed, nullptr);
  const auto& v = expected::kVersion;
  // Each DWORD packs two version parts, the earlier one in the high word: parts 1, 2, 3, 4 would
  // give 0x00010002 here and 0x00030004 in the LS field.
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(v[0] << 16 | v[1]));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(v[2] << 16 | v[3]));
  EXPECT_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(v[0] << 16 | v[1]));
  EXPECT_EQ(fixed->dwProductVersionLS, static_cast<DWORD>(v[2] << 16 | v[3]));
  // The texts are UTF-16; ASCII ones are found byte by byte.
  const auto wide = [](const std::string& text) {
    std::string bytes;
    // Every character is followed by a zero byte, so "AB" becomes 41 00 42 00. The braces build a
    // two-character string; the zero is content, not a terminator.
    for (char c : text) bytes += std::string{c, '\0'};
    return bytes;
  };
  const std::string all(bytes.begin(), bytes.end());
  EXPECT_NE(all.find(wide("OriginalFilename")), std::string::npos);
  EXPECT_NE(all.find(wide(originalName)), std::string::npos) << originalName;
  EXPECT_NE(all.find(wide(kUpdaterVersion)), std::string::npos) << "FileVersion " << kUpdaterVersion;
}

// Reads a dialog template in order; any read past the end marks it broken.
class TemplateReader {
 public:
  // Keeps a reference, not a copy: the vector must outlive the reader, so a temporary must not be
  // passed.
  explicit TemplateReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  uint16_t Word() { return static_cast<uint16_t>(Take(2)); }
  uint32_t Dword() { return static_cast<uint32_t>(Take(4)); }
  uint8_t Byte() { return static_cast<uint8_t>(Take(1)); }
  int16_t Short() { return static_cast<int16_t>(Word()); }

  // A name-or-ordinal field: the ordinal, or 0 and the text.
  uint16_t NameOrOrdinal(std::string& text) {
    text.clear();
    const uint16_t first = Word();
    if (first == 0xFFFF) return Word();
    for (uint16_t c = first; c != 0 && !broken_; c = Word()) text += static_cast<char>(c);
    return 0;
  }

  std::string String() {
    std::string text;
    for (uint16_t c = Word(); c != 0 && !broken_; c = Word()) text += static_cast<char>(c);
    return text;
  }

  // Rounds up to the next multiple of four counted from the start of the template: 5 becomes 8, 8
  // stays 8. This may step past the end of the data, which is why AtEnd compares with >=.
  void AlignToDword() { position_ = (position_ + 3) & ~std::size_t{3}; }
  bool Broken() const { return broken_; }
  bool AtEnd() const { return position_ >= bytes_.size(); }

 private:
  // Reads little-endian, so bytes 34 12 give 0x1234. A read that does not fit takes nothing and
  // returns 0, which also ends the string loops; the broken mark is never cleared, so one check
  // after the last read covers them all.
  uint64_t Take(std::size_t size) {
    if (position_ + size > bytes_.size()) {
      broken_ = true;
      return 0;
    }
    uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= uint64_t{bytes_[position_ + i]} << (8 * i);
    position_ += size;
    return value;
  }

  const std::vector<uint8_t>& bytes_;
  std::size_t position_ = 0;
  bool broken_ = false;
};

TEST(Win32Resources, DialogTemplateMatchesTheLayout) {
  const std::vector<uint8_t> bytes = Resource(expected::kDialogId, RT_DIALOG);
  ASSERT_FALSE(bytes.empty()) << "no dialog resource 102";
  TemplateReader in(bytes);
  // Version 1 followed by 0xFFFF marks the extended template. The older form orders its fields
  // differently, so the test stops here rather than misread everything after.
  ASSERT_EQ(in.Word(), 1) << "not an extended dialog template";
  ASSERT_EQ(in.Word(), 0xFFFF);
  in.Dword();  // help id
  EXPECT_EQ(in.Dword(), expected::kDialogExStyle);
  const uint32_t style = in.Dword();
  EXPECT_EQ(style, expected::kDialogStyle);
  EXPECT_FALSE(style & WS_SYSMENU) << "a system menu brings a close box";
  // The count comes before the position and size in the header, so it is kept until the controls
  // are reached.
  const uint16_t count = in.Word();
  EXPECT_EQ(in.Short(), 0);
  EXPECT_EQ(in.Short(), 0);
  EXPECT_EQ(in.Short(), expected::kDialogWidth);
  EXPECT_EQ(in.Short(), expected::kDialogHeight);
  std::string text;
  // Return value and text are both checked, since an ordinal would leave the text empty too.
  EXPECT_EQ(in.NameOrOrdinal(text), 0);
  EXPECT_EQ(text, "") << "menu";
  EXPECT_EQ(in.NameOrOrdinal(text), 0);
  EXPECT_EQ(text, "") << "window class";
  EXPECT_EQ(in.String(), expected::kCaption);
  // The font fields follow the caption only when the dialog style includes DS_SETFONT; these reads
  // count on the style compared above having it.
  EXPECT_EQ(in.Word(), expected::kFontPoints);
  in.Word();  // weight
  EXPECT_EQ(in.Byte(), 0) << "italic";
  in.Byte();  // character set
  std::string face;
  for (const wchar_t c : expected::kFontFace) face += static_cast<char>(c);
  // The loop also copied the array's closing zero, which String() does not return.
  face.pop_back();
  EXPECT_EQ(in.String(), face);

  // The loop below consumes one template entry per expected control, so a different count would
  // put the reads out of step.
  ASSERT_EQ(count, std::size(expected::kControls));
  for (const expected::Control& want : expected::kControls) {
    SCOPED_TRACE(testing::Message() << "control " << (&want - expected::kControls));
    in.AlignToDword();
    in.Dword();  // help id
    EXPECT_EQ(in.Dword(), want.exStyle) << "extended style";
    EXPECT_EQ(in.Dword(), want.style) << "style";
    EXPECT_EQ(in.Short(), want.x);
    EXPECT_EQ(in.Short(), want.y);
    EXPECT_EQ(in.Short(), want.width);
    EXPECT_EQ(in.Short(), want.height);
    // An extended template stores the id as a DWORD, but only the low word is compared: 0xFFFFFFFF
    // counts as 0xFFFF.
    EXPECT_EQ(in.Dword() & 0xFFFF, want.id);
    // Predefined classes are stored as ordinals, so the text in the message is empty unless the
    // class is given by name.
    EXPECT_EQ(in.NameOrOrdinal(text), want.windowClass) << "class '" << text << "'";
    const uint16_t ordinal = in.NameOrOrdinal(text);
    // A control without expected text carries an ordinal as its title, such as the id of an icon
    // or bitmap.
    if (want.text == nullptr) {
      EXPECT_EQ(ordinal, want.textOrdinal);
    } else if (want.text == expected::kBanner && std::strcmp(kFirmwareVersion, "1.6.3") != 0) {
      // A build for another firmware spells its own version.
      EXPECT_NE(text.find("V a r n o k   F i r m w a r e  V e r s i o n  "), std::string::npos);
    } else {
      EXPECT_EQ(text, want.text);
    }
    const uint16_t extra = in.Word();
    // Creation data is counted in bytes and skipped, so that the next control is read from its
    // proper start.
    for (uint16_t i = 0; i < extra; ++i) in.Byte();
  }
  EXPECT_FALSE(in.Broken()) << "template ends early";
  // Allows up to three bytes of padding after the last control; anything more fails the check.
  in.AlignToDword();
  EXPECT_TRUE(in.AtEnd()) << "bytes after the last control";
}

// GRPICONDIR: reserved, type 1, count; then 14-byte entries. Every size a
// small or large icon has at 100 % to 200 %, and Explorer's 256; all in full
// colour with an alpha channel, smoothed at the edges above 16 pixels.
TEST(Win32Resources, IconHasEverySizeWindowsAsksForIn32Bits) {
  const std::vector<uint8_t> group = Resource(expected::kIconId, RT_GROUP_ICON);
  ASSERT_GE(group.size(), 6u) << "no icon group 128";
  const int count = group[4] | group[5] << 8;
  // The directory must hold exactly its entries: eight images make 6 + 8 * 14 = 118 bytes.
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const uint8_t* entry = group.data() + 6 + 14 * i;
    // One byte cannot hold 256, so the directory writes it as 0.
    const int width = entry[0] == 0 ? 256 : entry[0], height = entry[1] == 0 ? 256 : entry[1];
    const int bits = entry[6] | entry[7] << 8;
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    EXPECT_EQ(width, height);
    EXPECT_EQ(bits, 32);
    sizes.push_back(width);
    // In a resource the entry ends in the 16-bit id of the image's own RT_ICON resource, where an
    // .ico file has a 32-bit offset.
    const int imageId = entry[12] | entry[13] << 8;
    const std::vector<uint8_t> image = Resource(imageId, RT_ICON);
    ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
    if (std::memcmp(image.data(), "\x89PNG", 4) == 0) continue;  // Windows reads these as they are
    BITMAPINFOHEADER header;
    std::memcpy(&header, image.data(), sizeof header);
    EXPECT_EQ(header.biWidth, width);
    // The header counts the colour image and the mask stacked on it: a 16-pixel icon says 32.
    EXPECT_EQ(header.biHeight, 2 * height) << "image and mask";
    ASSERT_EQ(header.biBitCount, 32);
    ASSERT_GE(image.size(), header.biSize + 4u * width * height);
    bool opaque = false, clear = false, softEdge = false;
    // Pixels are stored blue, green, red, alpha, so the alpha values start at offset 3 and come
    // every four bytes. The loop ends before the mask.
    for (std::size_t at = header.biSize + 3; at < header.biSize + 4u * width * height; at += 4) {
      opaque = opaque || image[at] == 255;
      clear = clear || image[at] == 0;
      softEdge = softEdge || (image[at] != 0 && image[at] != 255);
    }
    EXPECT_TRUE(opaque && clear) << "the alpha channel draws no shape";
    // The 16-pixel image is the art's hinted drawing, on whole pixels.
    if (width > 16) {
      EXPECT_TRUE(softEdge) << "no pixel of partial alpha";
    }
  }
  // Compares order as well as content: a size added, repeated or moved in the icon has to be
  // changed here too.
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}));
  // Also has Windows pick and decode the images. The icons are loaded without LR_SHARED, so each
  // is destroyed here.
  for (const int size : {16, 24, 48, 256}) {
    const auto icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(expected::kIconId), IMAGE_ICON, size, size, 0));
    EXPECT_NE(icon, nullptr) << size;
    if (icon != nullptr) DestroyIcon(icon);
  }
}

// The picture drawn again for 150 % and 200 % displays, at those sizes, each
// on a transparent ground: the corners clear, the receiver in the middle opaque.
TEST(Win32Resources, PictureAtEachScaling) {
  const struct {
    int id, width, height;
  } pictures[] = {{expected::kBitmapId, 120, 72}, {130, 180, 108}, {131, 240, 144}};
  // The sizes are 120 by 72 times 1.5 and times 2.
  for (const auto& picture : pictures) {
    const std::vector<uint8_t> bytes = Resource(picture.id, RT_BITMAP);
    ASSERT_GE(bytes.size(), sizeof(BITMAPINFOHEADER)) << "no bitmap " << picture.id;
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.biWidth, picture.width) << picture.id;
    EXPECT_EQ(header.biHeight, picture.height) << picture.id;
    ASSERT_EQ(header.biBitCount, 32) << picture.id;
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB)) << picture.id;
    // Rows of 32-bit pixels need no padding and there is no colour table, so the size is exact:
    // with a 40-byte header, 120 by 72 takes 40 + 34,560 = 34,600 bytes.
    ASSERT_EQ(bytes.size(), header.biSize + 4u * picture.width * picture.height) << picture.id;
    // A positive height means rows are stored from the bottom up: row 0 is the lowest, so the two
    // corners checked are bottom left and top right.
    const auto alpha = [&](int x, int row) { return bytes[header.biSize + 4u * (row * picture.width + x) + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << picture.id;
    EXPECT_EQ(alpha(picture.width - 1, picture.height - 1), 0) << picture.id;
    // The fractions hit the same spot of the drawing at each size: (50, 36), (75, 54) and (100,
    // 72).
    EXPECT_EQ(alpha(picture.width * 5 / 12, picture.height / 2), 255) << picture.id;
  }
}

TEST(Win32Resources, PictureIs120By72At32Bits) {
  const std::vector<uint8_t> bytes = Resource(expected::kBitmapId, RT_BITMAP);
  ASSERT_GE(bytes.size(), sizeof(BITMAPINFOHEADER)) << "no bitmap 129";
  BITMAPINFOHEADER header;
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(header.biWidth, expected::kPictureWidth);
  EXPECT_EQ(header.biHeight, expected::kPictureHeight);
  EXPECT_EQ(header.biBitCount, expected::kPictureBits);
  EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
  // Width and height 0 without LR_DEFAULTSIZE load the bitmap at its own size, so the dimensions
  // checked below are the resource's.
  const HANDLE loaded = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(expected::kBitmapId), IMAGE_BITMAP,
                                   0, 0, LR_DEFAULTCOLOR);
  ASSERT_NE(loaded, nullptr);
  BITMAP bitmap;
  ASSERT_NE(GetObjectW(loaded, sizeof bitmap, &bitmap), 0);
  EXPECT_EQ(bitmap.bmWidth, expected::kPictureWidth);
  EXPECT_EQ(bitmap.bmHeight, expected::kPictureHeight);
  DeleteObject(loaded);
}

TEST(Win32Resources, FileAndProductVersionAre1001) {
  ExpectVersion(Resource(1, RT_VERSION), "varnok-updater.exe");
}

#ifdef VARNOK_FLASH_EXE
// varnok-flash.exe carries the window's version numbers in its own resource.
TEST(Win32Resources, FlashExecutableCarriesTheSameVersion) {
  std::string path = VARNOK_FLASH_EXE;
  // Wine maps drive Z: to the root of the Unix file system by default.
  if (path.starts_with("/")) path = "Z:" + path;  // a build path under Wine
  // Mapped as data only: none of the executable's code runs, yet its resources can be found
  // through the handle.
  const HMODULE flash =
      LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(flash, nullptr) << path << ": error " << GetLastError();
  ExpectVersion(Resource(1, RT_VERSION, flash), "varnok-flash.exe");
  FreeLibrary(flash);
}
#endif

}  // namespace
