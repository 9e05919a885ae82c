// A side as the scan takes it: the lines of the sheet's image, its document page or its test
// pattern, in the scan's format.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simulator/image_stream.h"
#include "simulator/stream_internal.h"

namespace fenro::sim {

SideFormat FormatOf(const ScanParameterBlock& sp) {
  return {sp[kSpWidthBytes], sp[kSpLines], sp[kSpPixelBits], sp[kSpXResolution], sp[kSpWindowX], sp[kSpWindowY]};
}

namespace {

// `n` bytes from bit `bit` of a line of `size` bytes on; bits past its end are 0.
void CopyBits(const uint8_t* line, uint32_t size, uint64_t bit, uint8_t* out, uint32_t n) {
  const uint64_t first = bit / 8;
  const unsigned shift = static_cast<unsigned>(bit % 8);
  if (first >= size) return;
  const uint32_t have = static_cast<uint32_t>(std::min<uint64_t>(n, size - first));
  if (shift == 0) {
    std::memcpy(out, line + first, have);
    return;
  }
  for (uint32_t i = 0; i < have; ++i) {
    const uint64_t k = first + i;
    const uint8_t next = k + 1 < size ? line[k + 1] : 0;
    out[i] = static_cast<uint8_t>(line[k] << shift | next >> (8 - shift));
  }
}

}  // namespace

void RenderLine(const Sheet& sheet, int side, const SideFormat& f, uint32_t y, uint8_t* out) {
  const uint32_t L = f.lineBytes;
  const std::shared_ptr<const PageImage>& img = side == 0 ? sheet.front : sheet.back;
  if (img) {
    std::memset(out, f.pixelBits == 1 ? 0x00 : 0xFF, L);  // white where the image ends
    const uint64_t row = static_cast<uint64_t>(f.top) + y;
    if (row >= img->lines) return;
    const uint64_t bit = static_cast<uint64_t>(f.left) * (img->pixelBits != 0 ? img->pixelBits : f.pixelBits);
    if (!img->file) {
      if (img->data.size() / std::max<uint32_t>(img->lineBytes, 1) > row)  // an image short of its lines ends
        CopyBits(&img->data[static_cast<size_t>(row) * img->lineBytes], img->lineBytes, bit, out, L);
      return;
    }
    std::vector<uint8_t> line(img->lineBytes);
    if (img->file->Line(static_cast<uint32_t>(row), line.data())) CopyBits(line.data(), img->lineBytes, bit, out, L);
    return;
  }
  if (!sheet.document) {
    for (uint32_t i = 0; i < L; ++i) out[i] = PatternByte(sheet.seed, side, y, i);
    return;
  }
  // The document in RGB on a page that reaches to the window's right and bottom edge, then the
  // window's part as the scan's samples: grey, 16-bit little-endian, or bits with 1 for dark,
  // the first pixel in the top bit.
  const uint32_t bits = f.pixelBits;
  const uint32_t width = bits == 1 ? L * 8 : bits == 16 ? L / 2 : bits == 24 ? L / 3 : bits == 48 ? L / 6 : L;
  std::memset(out, 0xFF, L);
  const uint64_t pageWidth = static_cast<uint64_t>(f.left) + width;
  const uint64_t pageLines = static_cast<uint64_t>(f.top) + f.lines;
  if (pageWidth > std::max<uint64_t>(width, kMaxSidePixels) || pageLines > UINT32_MAX) {  // past the bed
    if (bits == 1) std::memset(out, 0, L);
    return;
  }
  std::vector<uint8_t> rgb(3 * static_cast<size_t>(pageWidth));
  DocumentLine(sheet.seed, side, static_cast<uint32_t>(pageWidth), static_cast<uint32_t>(pageLines), f.dpi, f.top + y,
               rgb.data());
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = &rgb[3 * (static_cast<size_t>(f.left) + x)];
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
