// A side as the scan takes it: the lines of the sheet's image, its document page or its test
// pattern, in the scan's format.
#include <algorithm>
#include <cstring>
#include <vector>

#include "simulator/image_stream.h"
#include "simulator/stream_internal.h"

namespace fenro::sim {

SideFormat FormatOf(const ScanParameterBlock& sp) {
  return {sp[kSpWidthBytes], sp[kSpLines], sp[kSpPixelBits], sp[kSpXResolution]};
}

void RenderLine(const Sheet& sheet, int side, const SideFormat& f, uint32_t y, uint8_t* out) {
  const uint32_t L = f.lineBytes;
  const std::shared_ptr<const PageImage>& img = side == 0 ? sheet.front : sheet.back;
  if (img) {
    std::memset(out, f.pixelBits == 1 ? 0x00 : 0xFF, L);  // white where the image ends
    if (y < img->lines) std::memcpy(out, &img->data[static_cast<size_t>(y) * img->lineBytes], std::min(L, img->lineBytes));
    return;
  }
  if (!sheet.document) {
    for (uint32_t i = 0; i < L; ++i) out[i] = PatternByte(sheet.seed, side, y, i);
    return;
  }
  // The document in RGB, then as the scan's samples: grey, 16-bit little-endian, or bits
  // with 1 for dark, the first pixel in the top bit.
  const uint32_t bits = f.pixelBits;
  const uint32_t width = bits == 1 ? L * 8 : bits == 16 ? L / 2 : bits == 24 ? L / 3 : bits == 48 ? L / 6 : L;
  std::vector<uint8_t> rgb(3 * static_cast<size_t>(width));
  DocumentLine(sheet.seed, side, width, f.lines, f.dpi, y, rgb.data());
  std::memset(out, 0xFF, L);
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = &rgb[3 * static_cast<size_t>(x)];
    const uint8_t grey = static_cast<uint8_t>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
    switch (bits) {
      case 1:
        if (x % 8 == 0) out[x / 8] = 0;
        if (grey < 128) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        break;
      case 16: out[2 * x] = grey, out[2 * x + 1] = grey; break;
      case 24: std::memcpy(&out[3 * x], p, 3); break;
      case 48:
        for (int c = 0; c < 3; ++c) out[6 * x + 2 * c] = out[6 * x + 2 * c + 1] = p[c];
        break;
      default: out[x] = grey; break;
    }
  }
}

PageImage RenderSide(const Sheet& sheet, int side, const SideFormat& f) {
  PageImage p;
  p.lineBytes = f.lineBytes;
  p.lines = f.lines;
  p.data.resize(static_cast<size_t>(f.lineBytes) * f.lines);
  for (uint32_t y = 0; y < f.lines; ++y) RenderLine(sheet, side, f, y, &p.data[static_cast<size_t>(y) * f.lineBytes]);
  return p;
}

PageImage RenderSide(const Sheet& sheet, int side, uint32_t lineBytes, uint32_t lines) {
  return RenderSide(sheet, side, SideFormat{lineBytes, lines, 8, 300});
}

}  // namespace fenro::sim
