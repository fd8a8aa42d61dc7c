/*
 * Checks the PNG images that EncodePng makes of QR codes, in two independent ways. One writes the
 * image to a temporary file and has the zbarimg program read the text back; that test is skipped
 * where the program is not installed. The other decodes the PNG with libpng into palette indices
 * and compares pixels with a symbol built directly by qrcodegen. The remaining tests cover the
 * capacity limit, text with NUL bytes and refused sizes, where an error must come with empty image
 * data.
 */
#include "platform/qr/qr.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <vector>

namespace corvane::platform::qr {
namespace {

// A realistic long text with line feeds, one of them at the very end, which the round trip has to
// preserve.
constexpr char kClientConfig[] =
    "[Interface]\n"
    "Address = fd9f:6666::1/128, 10.6.6.2/32\n"
    "PrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\n"
    "DNS = fd9f::10:0:0:2, 10.0.0.2\n"
    "\n"
    "[Peer]\n"
    "PublicKey = hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n"
    "PresharedKey = 3q7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = wireguard.example.com:123\n"
    "PersistentKeepalive = 16\n";

// What DecodePng found. The depth and colour type describe the file as stored, while the indices
// are already unpacked to a byte per pixel. The palette stays empty if the file has none.
struct Image {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::vector<png_color> palette;
  std::vector<std::vector<uint8_t>> indices;  // one palette index per pixel
};

// Read position in a PNG held in memory. It borrows the string, which must outlive the decoding.
struct Reader {
  const std::string* data;
  size_t offset = 0;
};

// The read callback for libpng, which asks for exact lengths. png_error does not return but jumps
// back to the setjmp in DecodePng, so the copy below never runs past the end of the data.
void ReadData(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (reader->offset + length > reader->data->size()) png_error(png, "truncated");
  std::memcpy(out, reader->data->data() + reader->offset, length);
  reader->offset += length;
}

// Reads the PNG with libpng, expanding the packed pixels to one index each.
bool DecodePng(const std::string& data, Image* image) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Reader reader{&data};
  // Returns zero when first called and nonzero when libpng reports an error later, so it has to
  // come before the calls that read the image.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, ReadData);
  png_read_info(png, info);
  image->width = png_get_image_width(png, info);
  image->height = png_get_image_height(png, info);
  image->bit_depth = png_get_bit_depth(png, info);
  image->color_type = png_get_color_type(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  // The palette returned here belongs to libpng and goes away with the read struct, so its entries
  // are copied.
  if (png_get_PLTE(png, info, &palette, &entries) == PNG_INFO_PLTE) {
    image->palette.assign(palette, palette + entries);
  }
  // Must be set before the update below for the rows to come out unpacked. A row of 250 one-bit
  // pixels takes 32 bytes packed and 250 unpacked, which is what the row buffers hold.
  png_set_packing(png);
  png_read_update_info(png, info);
  image->indices.assign(image->height, std::vector<uint8_t>(image->width));
  for (auto& row : image->indices) png_read_row(png, row.data(), nullptr);
  // Reads on to the end of the file, so data cut off after the last row fails as well.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool IsBlack(const png_color& c) { return c.red == 0 && c.green == 0 && c.blue == 0; }
bool IsWhite(const png_color& c) { return c.red == 255 && c.green == 255 && c.blue == 255; }

// The data zbarimg reads from the image; *ok tells whether it found a QR code.
std::string ZbarDecode(const std::string& png, bool* ok) {
  // mkstemps replaces the six X characters in place, which is why it gets a writable pointer into
  // this string. The 4 passed to it is the length of the ".png" suffix that it must leave alone.
  std::string path_text = testing::TempDir() + "corvane-qr-XXXXXX.png";
  char* path = path_text.data();
  const int fd = mkstemps(path, 4);
  if (fd < 0) {
    *ok = false;
    return "";
  }
  // A partial write counts as a failure, and the file is closed before zbarimg opens it.
  const bool written = write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  close(fd);
  std::string output;
  // Stays nonzero if the write fails or the command cannot be started, so those cases report no
  // code found.
  int status = -1;
  if (written) {
    // Only QR codes are searched for, and --raw leaves out the symbol type that would otherwise
    // precede the data.
    const std::string command =
        std::string("zbarimg --nodbus --raw -q -Sdisable -Sqrcode.enable ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
      status = pclose(pipe);
    }
  }
  unlink(path);
  *ok = status == 0;
  // zbarimg ends each symbol's data with a line feed of its own.
  if (*ok && !output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

bool HaveZbar() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

TEST(EncodePngTest, DecodesBackToTheExactText) {
  if (!HaveZbar()) GTEST_SKIP() << "zbarimg not installed";
  struct Case {
    const char* name;
    std::string text;
    int size;
  };
  // Digits and upper-case text can use denser encoding modes than bytes, so the cases cover the
  // different modes. "a\n\n" is printed with a third line feed, and only that one is removed.
  const std::vector<Case> cases = {
      {"client configuration at 250", kClientConfig, 250},
      {"client configuration at 280", kClientConfig, 280},
      {"short text", "hello", 250},
      {"digits", "0123456789012345678901234567890123456789", 250},
      {"upper case", "HELLO WORLD $%*+-./:", 250},
      {"UTF-8", "Zoé ☃ — ça marche", 250},
      {"trailing line breaks", "a\n\n", 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [png, err] = EncodePng(c.text, c.size);
    ASSERT_FALSE(err) << err.message();
    bool ok = false;
    const std::string decoded = ZbarDecode(png, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(decoded, c.text);
  }
}

TEST(EncodePngTest, TwoColourPaletteImageOfTheRequestedSize) {
  // The smallest symbol with its quiet zone is 29 modules wide, so images of 1 and 21 pixels
  // cannot show all modules. They must still have exactly the size asked for.
  for (int size : {250, 280, 1, 21}) {
    SCOPED_TRACE(size);
    auto [png, err] = EncodePng(kClientConfig, size);
    ASSERT_FALSE(err) << err.message();
    Image image;
    ASSERT_TRUE(DecodePng(png, &image));
    EXPECT_EQ(image.width, static_cast<png_uint_32>(size));
    EXPECT_EQ(image.height, static_cast<png_uint_32>(size));
    EXPECT_EQ(image.color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(image.bit_depth, 1);
    ASSERT_EQ(image.palette.size(), 2u);
    // Either order of the two colours is accepted, so other tests look a pixel's colour up in the
    // palette instead of relying on its index.
    EXPECT_TRUE((IsBlack(image.palette[0]) && IsWhite(image.palette[1])) ||
                (IsWhite(image.palette[0]) && IsBlack(image.palette[1])));
  }
}

// Every pixel shows the module under it when the symbol (level M, smallest version, no
// boost of the level) and its four-module quiet zone are stretched over the image.
TEST(EncodePngTest, EachPixelTakesTheModuleUnderIt) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  struct Case {
    const char* name;
    std::string text;
    int size;
    // The version the symbol must have, or 0 to leave it unchecked.
    int version;
  };
  const std::vector<Case> cases = {
      // Five bytes would fit level H in version 1: the level must stay M.
      {"short text", "hello", 250, 1},
      {"14 bytes fill version 1", std::string(14, 'a'), 250, 1},
      {"15 bytes need version 2", std::string(15, 'a'), 250, 2},
      {"client configuration", kClientConfig, 250, 0},
      {"client configuration for e-mail", kClientConfig, 280, 0},
      {"more pixels than a multiple", "hello", 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference symbol: one byte segment, any version from 1 to 40, an automatic mask (-1) and
    // no raising of the level (false). EncodePng has to make the same choices, the mask included,
    // for the pixels to agree.
    const QrCode expected = QrCode::encodeSegments(
        {QrSegment::makeBytes(std::vector<uint8_t>(c.text.begin(), c.text.end()))},
        QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    if (c.version != 0) {
      ASSERT_EQ(expected.getVersion(), c.version);
    }
    ASSERT_EQ(expected.getErrorCorrectionLevel(), QrCode::Ecc::MEDIUM);

    auto [png, err] = EncodePng(c.text, c.size);
    ASSERT_FALSE(err) << err.message();
    Image image;
    ASSERT_TRUE(DecodePng(png, &image));
    ASSERT_EQ(image.width, static_cast<png_uint_32>(c.size));
    ASSERT_EQ(image.palette.size(), 2u);

    const int modules = expected.getSize() + 8;
    // Counted and checked once after the loops, since a wrong image could otherwise report up to a
    // million failures at size 1000.
    int mismatches = 0;
    for (int y = 0; y < c.size; ++y) {
      for (int x = 0; x < c.size; ++x) {
        // Multiplying before dividing spreads the rounding over the image. With 29 modules on 250
        // pixels, x = 34 gives 3 - 4 = -1, still quiet zone, and x = 35 gives 4 - 4 = 0, the first
        // module. Outside the symbol getModule returns false, so the quiet zone is expected to be
        // light.
        const int mx = x * modules / c.size - 4;
        const int my = y * modules / c.size - 4;
        const bool dark = expected.getModule(mx, my);
        const bool black = IsBlack(image.palette[image.indices[y][x]]);
        if (dark != black) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0);
    // The quiet zone: the first and last four modules' worth of rows are white.
    const int border_px = 4 * c.size / modules;
    // For 29 modules on 250 pixels border_px is 34, and row 33 is the last one wholly in the quiet
    // zone.
    for (int x = 0; x < c.size; ++x) {
      EXPECT_TRUE(IsWhite(image.palette[image.indices[0][x]]));
      EXPECT_TRUE(IsWhite(image.palette[image.indices[border_px - 1][x]]));
      EXPECT_TRUE(IsWhite(image.palette[image.indices[c.size - 1][x]]));
    }
  }
}

TEST(EncodePngTest, CapacityOfVersion40AtLevelM) {
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  // Each pair sits on both sides of the limit for one mode. 5596 digits or 3391 alphanumerics fit
  // only in their own modes, as byte mode stops at 2331, so these cases also show that the denser
  // modes are used.
  const std::vector<Case> cases = {
      {"2331 bytes", std::string(2331, 'a'), true},
      {"2332 bytes", std::string(2332, 'a'), false},
      {"5596 digits", std::string(5596, '7'), true},
      {"5597 digits", std::string(5597, '7'), false},
      {"3391 alphanumerics", std::string(3391, 'A'), true},
      {"3392 alphanumerics", std::string(3392, 'A'), false},
      {"a megabyte", std::string(1 << 20, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [png, err] = EncodePng(c.text, 250);
    if (c.fits) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_FALSE(png.empty());
    } else {
      EXPECT_TRUE(err);
      EXPECT_TRUE(png.empty());
    }
  }
}

TEST(EncodePngTest, HoldsTextWithNulBytes) {
  // The explicit length keeps both NULs; without it the string would end after the first letter.
  const std::string text("a\0b\0", 4);
  auto [png, err] = EncodePng(text, 250);
  ASSERT_FALSE(err) << err.message();
  Image image;
  ASSERT_TRUE(DecodePng(png, &image));
  // Four bytes in a symbol of version 1; a text cut at the NUL would still be version 1, so
  // compare with the full four bytes' symbol.
  const qrcodegen::QrCode expected = qrcodegen::QrCode::encodeSegments(
      {qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end()))},
      qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  const int modules = expected.getSize() + 8;
  int mismatches = 0;
  for (int y = 0; y < 250; ++y) {
    for (int x = 0; x < 250; ++x) {
      // The same mapping from pixel to module as in the test above. A shortened text would encode
      // a different length and different data, and so show up as mismatches.
      const bool dark = expected.getModule(x * modules / 250 - 4, y * modules / 250 - 4);
      if (dark != IsBlack(image.palette[image.indices[y][x]])) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(EncodePngTest, RefusesImpossibleSizes) {
  // The text itself encodes without error at valid sizes, so a refusal here can only come from the
  // size.
  for (int size : {0, -1, -250, kMaxSizePx + 1}) {
    SCOPED_TRACE(size);
    auto [png, err] = EncodePng("hello", size);
    EXPECT_TRUE(err);
    EXPECT_TRUE(png.empty());
  }
}

}  // namespace
}  // namespace corvane::platform::qr
