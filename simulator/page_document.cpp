// The pages the scanner draws where a sheet has no image: the smooth test pattern and the
// printed document page.
#include <algorithm>
#include <cstring>

#include "simulator/image_stream.h"
#include "simulator/stream_internal.h"

namespace fenro::sim {

uint8_t PatternByte(uint32_t seed, int side, uint32_t y, uint32_t i) {
  const uint32_t t = (i + 2 * y + seed * 17 + static_cast<uint32_t>(side) * 50) % 510;
  return static_cast<uint8_t>(t < 256 ? t : 510 - t);
}

namespace {

uint32_t Hash(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

}  // namespace

// The document page: a margin of half an inch, a heading, paragraphs of ragged lines of
// word-like marks, on the front a photograph-like block beside the text. Line y in RGB.
void DocumentLine(uint32_t seed, int side, uint32_t width, uint32_t lines, uint32_t dpi, uint32_t y, uint8_t* rgb) {
  constexpr uint8_t kPaper[3] = {248, 247, 242};
  constexpr uint8_t kInk[3] = {34, 34, 42};
  constexpr uint8_t kHeadingInk[3] = {24, 44, 96};
  for (uint32_t x = 0; x < width; ++x) std::memcpy(&rgb[3 * x], kPaper, 3);
  const uint32_t d = std::max<uint32_t>(dpi, 50);
  const uint32_t margin = d / 2;
  if (width <= 2 * margin + 8 || lines <= 2 * margin || y < margin || y >= lines - margin) return;
  const uint32_t x0 = margin, x1 = width - margin, y1 = lines - margin;
  const uint32_t pitch = std::max<uint32_t>(6, d * 14 / 72);  // 12-point type, 14-point lines
  const uint32_t advance = std::max<uint32_t>(3, d * 6 / 72);
  const uint32_t stroke = std::max<uint32_t>(1, d / 150);

  // The photograph: the right 45 per cent of the text column, from the fifth line, 4:3.
  const bool photo = side == 0;
  const uint32_t px0 = x0 + (x1 - x0) * 55 / 100, px1 = x1;
  const uint32_t py0 = margin + 4 * pitch, py1 = std::min(y1, py0 + (px1 - px0) * 3 / 4);
  if (photo && y >= py0 && y < py1) {
    const uint32_t pw = px1 - px0, ph = py1 - py0;
    const uint32_t v = (y - py0) * 256 / ph;
    const uint32_t tint = Hash(seed, 7, 0) % 40;
    for (uint32_t x = px0; x < px1; ++x) {
      const uint32_t u = (x - px0) * 256 / pw;
      uint8_t* p = &rgb[3 * x];
      const int du = static_cast<int>(u) - 180, dv = static_cast<int>(v) - 70;
      const uint32_t hill = 150 + (u < 128 ? u : 256 - u) / 4;
      if (x < px0 + stroke || x >= px1 - stroke || y < py0 + stroke || y >= py1 - stroke) {
        p[0] = p[1] = p[2] = 60;
      } else if (du * du + dv * dv < 26 * 26) {
        p[0] = 255, p[1] = static_cast<uint8_t>(210 + tint), p[2] = 120;
      } else if (v < hill) {
        p[0] = static_cast<uint8_t>(80 + u / 5), p[1] = static_cast<uint8_t>(130 + v / 4),
        p[2] = static_cast<uint8_t>(225 - v / 3);
      } else {
        p[0] = static_cast<uint8_t>(50 + u / 6 + tint), p[1] = static_cast<uint8_t>(150 - (v - hill) / 2),
        p[2] = static_cast<uint8_t>(40 + (v - hill) / 4);
      }
    }
  }

  // The text: a heading of double size on lines 0-1, then paragraphs of 3 to 7 lines with a
  // blank line after each; the back side holds less.
  const uint32_t row = (y - margin) / pitch;
  const bool heading = row < 2;
  uint32_t scale = 1, rowInBlock = 0, blockRows = 1, block = 0;
  if (heading) {
    scale = 2;
    rowInBlock = 0;
  } else if (row == 2) {
    return;
  } else {
    uint32_t r = 3;
    for (block = 1;; ++block) {
      blockRows = 3 + Hash(seed, static_cast<uint32_t>(side), block) % 5;
      if (row < r + blockRows) break;
      if (row == r + blockRows) return;  // the blank line after a paragraph
      r += blockRows + 1;
    }
    rowInBlock = row - r;
  }
  const uint32_t lastRow = (y1 - margin) / pitch;
  if (side == 1 && row > lastRow / 2) return;
  const uint32_t top = margin + (heading ? 0 : row * pitch);
  const uint32_t rel = y - top;  // line of the text row
  const uint32_t base = (heading ? 2 * pitch : pitch) * 3 / 4;
  const int ty = static_cast<int>(base) - static_cast<int>(rel) - 1;  // height above the baseline
  const int xh = static_cast<int>(pitch * 32 / 100 * scale), asc = static_cast<int>(pitch * 52 / 100 * scale);
  const int desc = static_cast<int>(pitch * 18 / 100 * scale);
  if (ty >= asc || ty < -desc) return;
  const uint32_t adv = advance * scale, sw = stroke * scale;
  const uint32_t gw = std::max<uint32_t>(2, adv * 70 / 100);
  const bool besidePhoto = photo && top + pitch * scale > py0 && top < py1 + pitch;
  uint32_t right = besidePhoto ? (px0 > x0 + 3 * adv ? px0 - 2 * adv : x0) : x1;
  if (!heading && rowInBlock + 1 == blockRows) right = x0 + (right - x0) * (40 + Hash(seed, row, 3) % 50) / 100;
  if (heading) right = x0 + (right - x0) * (50 + Hash(seed, 0, 9) % 30) / 100;
  const uint8_t* ink = heading ? kHeadingInk : kInk;
  uint32_t x = x0 + (!heading && rowInBlock == 0 ? 3 * adv : 0);
  for (uint32_t word = 0;; ++word) {
    const uint32_t letters = 2 + Hash(seed ^ static_cast<uint32_t>(side) << 16, row, word) % 8;
    if (x + letters * adv > right) break;
    for (uint32_t c = 0; c < letters; ++c, x += adv) {
      const uint32_t g = Hash(seed, row * 64 + word, c);
      const bool ascL = g & 1, descL = (g >> 1 & 7) == 0, stemR = g >> 4 & 1, barTop = (g >> 5 & 3) != 0;
      const bool barBottom = g >> 7 & 1, barMid = (g >> 8 & 3) == 0;
      const int stemTop = ascL ? asc : xh, stemBottom = descL ? -desc : 0;
      const int isw = static_cast<int>(sw);
      for (uint32_t cx = 0; cx < gw; ++cx) {
        const bool left = cx < sw, rightStem = stemR && cx + sw >= gw;
        const bool dark = (left && ty < stemTop && ty >= stemBottom) || (rightStem && ty < xh && ty >= 0) ||
                          (barTop && ty < xh && ty >= xh - isw) || (barBottom && ty >= 0 && ty < isw) ||
                          (barMid && ty >= xh / 2 - isw / 2 && ty < xh / 2 - isw / 2 + isw);
        if (dark && x + cx < width) std::memcpy(&rgb[3 * (x + cx)], ink, 3);
      }
    }
    x += adv;  // the space between words
  }
}

}  // namespace fenro::sim
