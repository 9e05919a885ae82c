/*
 * Renders a test page whose geometry is known exactly. PlaceCard sets the four corners, CardPoint
 * maps flat card coordinates to the page, and DrawCard uses that same mapping for the outline and
 * the marker centres, so the two agree. Painting goes in a fixed order: card coverage, blend over
 * the background, markers, then noise and rounding to bytes.
 */
#include "synthetic_card.h"

#include <algorithm>
#include <cmath>

namespace dewarp_test {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kSub = 4;

}  // namespace

// Turns the corner offsets about (cx, cy). y grows down the page, so positive degrees turn the
// card clockwise as seen.
void PlaceCard(CardLayout& layout, double cx, double cy, double w, double h, double degrees) {
  const double a = degrees * kPi / 180.0, c = std::cos(a), s = std::sin(a);
  const double corners[4][2] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
  for (int k = 0; k < 4; ++k)
    layout.corners[k] = {cx + corners[k][0] * c - corners[k][1] * s, cy + corners[k][0] * s + corners[k][1] * c};
}

// Blends the top and bottom edges by v, then adds the bow along page x only, even on a turned
// card. The sine vanishes at v = 0 and 1, so the corners stay put, and the weights 1 - u and u
// fade each bow towards the opposite side.
PointD CardPoint(const CardLayout& layout, double u, double v) {
  const PointD* k = layout.corners;
  const double tx = k[0].x + u * (k[1].x - k[0].x), ty = k[0].y + u * (k[1].y - k[0].y);
  const double bx = k[3].x + u * (k[2].x - k[3].x), by = k[3].y + u * (k[2].y - k[3].y);
  const double bow = std::sin(kPi * v);
  return {tx + v * (bx - tx) - layout.bowLeft * bow * (1 - u) + layout.bowRight * bow * u, ty + v * (by - ty)};
}

std::vector<uint8_t> DrawCard(const CardLayout& layout) {
  const int W = layout.width, H = layout.height, C = layout.channels;
  // Outline polygon.
  std::vector<PointD> poly;
  constexpr int kSteps = 64;  // chord error of a bow stays far below a pixel
  // Each side stops short of its end point because the next side starts there.
  for (int i = 0; i < kSteps; ++i) poly.push_back(CardPoint(layout, double(i) / kSteps, 0));
  for (int i = 0; i < kSteps; ++i) poly.push_back(CardPoint(layout, 1, double(i) / kSteps));
  for (int i = 0; i < kSteps; ++i) poly.push_back(CardPoint(layout, 1 - double(i) / kSteps, 1));
  for (int i = 0; i < kSteps; ++i) poly.push_back(CardPoint(layout, 0, 1 - double(i) / kSteps));

  std::vector<int> cover(static_cast<size_t>(W) * H, 0);
  std::vector<double> cross;
  for (int sy = 0; sy < H * kSub; ++sy) {
    const double y = (sy + 0.5) / kSub;
    cross.clear();
    const size_t count = poly.size();
    const PointD* pts = poly.data();
    for (size_t i = 0; i < count; ++i) {
      const PointD a = pts[i], b = pts[i + 1 == count ? 0 : i + 1];
      // The half-open test counts a shared vertex once where the outline passes through and skips
      // level edges, so the divisor is never zero.
      if ((a.y <= y && y < b.y) || (b.y <= y && y < a.y)) cross.push_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y));
    }
    std::sort(cross.begin(), cross.end());
    for (size_t i = 0; i + 1 < cross.size(); i += 2) {
      // First sample centre at or right of the crossing: 2.3 gives ceil(8.7) = 9, centred at
      // 2.375.
      const int i0 = std::max(0, static_cast<int>(std::ceil(cross[i] * kSub - 0.5)));
      const int i1 = std::min(W * kSub - 1, static_cast<int>(std::floor(cross[i + 1] * kSub - 0.5)));
      for (int sx = i0; sx <= i1; ++sx) ++cover[static_cast<size_t>(sy / kSub) * W + sx / kSub];
    }
  }

  std::vector<double> value(static_cast<size_t>(W) * H * C);
  for (size_t p = 0; p < cover.size(); ++p)
    for (int c = 0; c < C; ++c)
      value[p * C + c] = layout.background[c] + cover[p] / 16.0 * (layout.card[c] - layout.background[c]);

  for (const PointD& m : layout.markers) {
    const PointD centre = CardPoint(layout, m.x, m.y);
    const double r = layout.markerRadius;
    for (int y = std::max(0, int(centre.y - r - 1)); y <= std::min(H - 1, int(centre.y + r + 1)); ++y)
      for (int x = std::max(0, int(centre.x - r - 1)); x <= std::min(W - 1, int(centre.x + r + 1)); ++x) {
        int in = 0;
        for (int j = 0; j < kSub; ++j)
          for (int i = 0; i < kSub; ++i) {
            const double dx = x + (i + 0.5) / kSub - centre.x, dy = y + (j + 0.5) / kSub - centre.y;
            if (dx * dx + dy * dy <= r * r) ++in;
          }
        const size_t p = static_cast<size_t>(y) * W + x;
        for (int c = 0; c < C; ++c) value[p * C + c] += in / 16.0 * (layout.marker[c] - value[p * C + c]);
      }
  }

  std::vector<uint8_t> page(value.size());
  uint32_t state = layout.noiseSeed;
  auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    // The added half keeps the result strictly between 0 and 1, so the logarithm below stays
    // finite.
    return ((state >> 8) + 0.5) / 16777216.0;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    double v = value[i];
    // Box-Muller: two uniform values make one normal deviate.
    if (layout.noise > 0) v += layout.noise * std::sqrt(-2 * std::log(uniform())) * std::cos(2 * kPi * uniform());
    page[i] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  }
  return page;
}

}  // namespace dewarp_test
