#include "platform/qr/qr.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <stdexcept>
#include <vector>

namespace corvane::platform::qr {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// No mode holds more characters than this in the largest symbol, so longer texts are refused
// before any segment is built from them.
constexpr size_t kMaxCharacters = 7089;

constexpr uint8_t kWhiteIndex = 0;
constexpr uint8_t kBlackIndex = 1;

// The encoder's own choice of mode (numeric, alphanumeric or byte) when it can take the text
// as a C string; raw bytes when the text holds a NUL.
std::vector<QrSegment> MakeSegments(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) {
    return QrSegment::makeSegments(std::string(text).c_str());
  }
  return {QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end()))};
}

// Rows of 1-bit palette indices, most significant bit first; pixel (x, y) shows the module
// under it when the symbol and its quiet zone are stretched over the image.
std::vector<uint8_t> Rasterize(const QrCode& code, int size_px, size_t row_bytes) {
  const int modules = code.getSize() + 2 * kQuietZoneModules;
  std::vector<int> module_of(size_px);
  for (int p = 0; p < size_px; ++p) {
    module_of[p] =
        static_cast<int>(static_cast<int64_t>(p) * modules / size_px) - kQuietZoneModules;
  }
  std::vector<uint8_t> pixels(row_bytes * size_px, 0);
  for (int y = 0; y < size_px; ++y) {
    uint8_t* row = pixels.data() + row_bytes * y;
    for (int x = 0; x < size_px; ++x) {
      // getModule is light outside the symbol, which draws the quiet zone.
      const uint8_t index = code.getModule(module_of[x], module_of[y]) ? kBlackIndex : kWhiteIndex;
      if (index) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return pixels;
}

struct PngState {
  std::string out;
  std::string error;
};

void WriteData(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  state->out.append(reinterpret_cast<const char*>(data), length);
}

void FlushData(png_structp) {}

void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  state->error = message ? message : "unknown error";
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Kept free of objects with destructors: libpng reports errors by longjmp out of it.
bool WritePng(PngState* state, png_bytep* rows, int size_px) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning);
  if (png == nullptr) {
    state->error = "cannot create the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    state->error = "cannot create the PNG header";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, state, WriteData, FlushData);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, size_px, size_px, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2];
  palette[kWhiteIndex] = {255, 255, 255};
  palette[kBlackIndex] = {0, 0, 0};
  png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> EncodePng(std::string_view text, int size_px) {
  if (size_px < 1 || size_px > kMaxSizePx) {
    return {{},
            Error("QR image size must be between 1 and " + std::to_string(kMaxSizePx) + " pixels")};
  }
  if (text.size() > kMaxCharacters) {
    return {{}, Error("text too long for a QR code: " + std::to_string(text.size()) + " bytes")};
  }
  std::optional<QrCode> code;
  try {
    // No boost of the error-correction level: the symbol is exactly level M.
    code.emplace(QrCode::encodeSegments(MakeSegments(text), QrCode::Ecc::MEDIUM,
                                        QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                        /*boostEcl=*/false));
  } catch (const std::length_error& e) {  // qrcodegen::data_too_long among them
    return {{}, Error(std::string("text too long for a QR code: ") + e.what())};
  }

  const size_t row_bytes = (static_cast<size_t>(size_px) + 7) / 8;
  std::vector<uint8_t> pixels = Rasterize(*code, size_px, row_bytes);
  std::vector<png_bytep> rows(size_px);
  for (int y = 0; y < size_px; ++y) rows[y] = pixels.data() + row_bytes * y;

  PngState state;
  if (!WritePng(&state, rows.data(), size_px)) {
    return {{}, Error("cannot write the QR image: " + state.error)};
  }
  return {std::move(state.out), {}};
}

}  // namespace corvane::platform::qr
