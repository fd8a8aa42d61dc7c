// QR codes of a text drawn as square two-colour PNG images.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvane::platform::qr {

// A PNG of size_px by size_px pixels showing the QR code of the text's bytes at
// error-correction level M in the smallest version that holds them, with a quiet zone of four
// modules: black modules on white, stretched over the whole image, stored with a two-colour
// 1-bit palette at the highest compression level. An error when the text does not fit
// version 40 at level M, or when size_px is not in 1..kMaxSizePx.
Result<std::string> EncodePng(std::string_view text, int size_px);

inline constexpr int kMaxSizePx = 4096;
inline constexpr int kQuietZoneModules = 4;

}  // namespace corvane::platform::qr
