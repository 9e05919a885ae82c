// The whole engine on synthetic cards with known corners and markers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "imaging/dewarp/card_dewarper.h"
#include "synthetic_card.h"

using namespace CardDewarpLib;
using namespace dewarp_test;

namespace {

struct CardCase {
  const char* name;
  int width, height, channels;
  double degrees;
  double bowLeft, bowRight;
  double noise;
  int halvings;
};

CardLayout LayoutFor(const CardCase& c) {
  CardLayout s;
  s.width = c.width;
  s.height = c.height;
  s.channels = c.channels;
  if (c.channels == 3) {
    const uint8_t bg[3] = {30, 60, 90}, card[3] = {230, 220, 200}, marker[3] = {20, 40, 160};
    std::copy(bg, bg + 3, s.background);
    std::copy(card, card + 3, s.card);
    std::copy(marker, marker + 3, s.marker);
  }
  // The card fills 80 % of the page height and 81 % of its width.
  PlaceCard(s, c.width / 2.0, c.height / 2.0, c.width * 0.81, c.height * 0.8, c.degrees);
  s.bowLeft = c.bowLeft;
  s.bowRight = c.bowRight;
  s.noise = c.noise;
  s.markers = {{0.25, 0.3}, {0.7, 0.5}, {0.4, 0.8}};
  s.markerRadius = 2.5 * (1 << c.halvings);
  return s;
}

// Distance of an output pixel from the card and background colours decides.
bool IsCard(const CardLayout& s, const uint8_t* px) {
  int dc = 0, db = 0;
  for (int c = 0; c < s.channels; ++c) {
    dc += std::abs(px[c] - s.card[c]);
    db += std::abs(px[c] - s.background[c]);
  }
  return dc < db;
}

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive
};

class DewarpCards : public ::testing::TestWithParam<CardCase> {};

TEST_P(DewarpCards, FlattensTheCard) {
  const CardCase& c = GetParam();
  const CardLayout layout = LayoutFor(c);
  const std::vector<uint8_t> page = DrawCard(layout);
  CardDewarper engine;
  engine.SetRandomSeed(7);
  ASSERT_EQ(engine.SetInput(page.data(), c.width, c.height, c.channels), kDewarpOk);
  ASSERT_EQ(engine.Dewarp(), kDewarpOk);
  const double scale = engine.ScaleFactor();
  EXPECT_EQ(scale, double(1 << c.halvings));

  // Corners in working pixels: those of the fitted, reconnected models, and
  // the first estimate from the segment groups, whose pieces may run up to the
  // split deviation (3) round a corner.
  const PointD fitted[4] = {engine.Model(kTop).points.front(), engine.Model(kTop).points.back(),
                            engine.Model(kBottom).points.back(), engine.Model(kBottom).points.front()};
  const int* k = engine.Corners();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(fitted[i].x / scale, layout.corners[i].x / scale, 2.0) << "corner " << i;
    EXPECT_NEAR(fitted[i].y / scale, layout.corners[i].y / scale, 2.0) << "corner " << i;
    EXPECT_NEAR(k[2 * i], layout.corners[i].x / scale, 2.0 + 3.0) << "corner " << i;
    EXPECT_NEAR(k[2 * i + 1], layout.corners[i].y / scale, 2.0 + 3.0) << "corner " << i;
  }

  const uint8_t* out = engine.GetOutput();
  ASSERT_NE(out, nullptr);
  const int W = c.width, H = c.height, C = c.channels;
  auto pixel = [&](int x, int y) { return out + (static_cast<size_t>(y) * W + x) * C; };
  Box box;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (IsCard(layout, pixel(x, y))) {
        box.x0 = std::min(box.x0, x);
        box.x1 = std::max(box.x1, x);
        box.y0 = std::min(box.y0, y);
        box.y1 = std::max(box.y1, y);
      }
  ASSERT_GE(box.x1, 0) << "no card in the output";

  // Upright with straight edges: the rows (columns) away from the top and
  // bottom (left and right) start and end at the box. Straight sides come out
  // within a working pixel; bowed ones keep what the descent leaves, up to two.
  const bool bowed = c.bowLeft != 0 || c.bowRight != 0;
  const int straightTolerance = static_cast<int>((bowed ? 2 : 1) * scale + (c.noise > 0 ? 1 : 0)) + (bowed ? 1 : 0);
  const int margin = static_cast<int>(2 * scale + 2);
  int worst = 0;
  for (int y = box.y0 + margin; y <= box.y1 - margin; ++y) {
    int first = -1, last = -1;
    for (int x = box.x0; x <= box.x1; ++x)
      if (IsCard(layout, pixel(x, y))) {
        if (first < 0) first = x;
        last = x;
      }
    worst = std::max({worst, first - box.x0, box.x1 - last});
  }
  for (int x = box.x0 + margin; x <= box.x1 - margin; ++x) {
    int first = -1, last = -1;
    for (int y = box.y0; y <= box.y1; ++y)
      if (IsCard(layout, pixel(x, y))) {
        if (first < 0) first = y;
        last = y;
      }
    worst = std::max({worst, first - box.y0, box.y1 - last});
  }
  EXPECT_LE(worst, straightTolerance) << "edges not straight";

  // Size: the mean side lengths of the drawn card.
  auto dist = [](PointD a, PointD b) { return std::hypot(a.x - b.x, a.y - b.y); };
  auto arc = [&](double u) {
    double sum = 0;
    for (int i = 0; i < 1000; ++i) sum += dist(CardPoint(layout, u, i / 1000.0), CardPoint(layout, u, (i + 1) / 1000.0));
    return sum;
  };
  const double wantW = (dist(layout.corners[0], layout.corners[1]) + dist(layout.corners[3], layout.corners[2])) / 2;
  const double wantH = (arc(0) + arc(1)) / 2;
  const double sizeTolerance = 2 * scale + 1;
  EXPECT_NEAR(box.x1 - box.x0 + 1, wantW, sizeTolerance);
  EXPECT_NEAR(box.y1 - box.y0 + 1, wantH, sizeTolerance);
  // Placed where the card was: at the centroid of the side models' control
  // points, which the descent moves along the sides by up to about eight
  // working pixels.
  const PointD centre = CardPoint(layout, 0.5, 0.5);
  EXPECT_NEAR((box.x0 + box.x1) / 2.0, centre.x, 8 * scale + 1);
  EXPECT_NEAR((box.y0 + box.y1) / 2.0, centre.y, 8 * scale + 1);

  // Markers where the flat card puts them.
  const double markerTolerance = 3 * scale + 1;
  for (const PointD& m : layout.markers) {
    const double ex = box.x0 + m.x * (box.x1 - box.x0), ey = box.y0 + m.y * (box.y1 - box.y0);
    const double reach = 3 * layout.markerRadius;
    double sw = 0, sx = 0, sy = 0;
    for (int y = int(ey - reach); y <= int(ey + reach); ++y)
      for (int x = int(ex - reach); x <= int(ex + reach); ++x) {
        const int g = pixel(x, y)[C == 3 ? 1 : 0];
        const double w = std::max(0, layout.card[C == 3 ? 1 : 0] - g);
        sw += w;
        sx += w * x;
        sy += w * y;
      }
    ASSERT_GT(sw, 0) << "marker " << m.x << "," << m.y << " missing";
    // Within three working pixels: the fit's residual plus the half-pixel
    // offsets of the reduction.
    EXPECT_NEAR(sx / sw, ex, markerTolerance) << "marker " << m.x << "," << m.y;
    EXPECT_NEAR(sy / sw, ey, markerTolerance) << "marker " << m.x << "," << m.y;
  }

  // Around the card: exactly the estimated background.
  const int* bg = engine.Background();
  for (int ch = 0; ch < C; ++ch) EXPECT_NEAR(bg[ch], layout.background[ch], c.noise > 0 ? 3 : 1) << "channel " << ch;
  size_t wrongOutside = 0, wrongInside = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t* p = pixel(x, y);
      // The warp's frame lies within the fit's residual of the card's box.
      const int reach = straightTolerance + 2;
      const bool outside = x < box.x0 - reach || x > box.x1 + reach || y < box.y0 - reach || y > box.y1 + reach;
      if (outside) {
        for (int ch = 0; ch < C; ++ch) wrongOutside += p[ch] != bg[ch];
        continue;
      }
      // Flat card away from its edges and markers: exactly the card colour.
      const int inset = straightTolerance + static_cast<int>(2 * scale + 4);
      if (c.noise > 0 || x < box.x0 + inset || x > box.x1 - inset || y < box.y0 + inset || y > box.y1 - inset)
        continue;
      bool nearMarker = false;
      for (const PointD& m : layout.markers) {
        const double ex = box.x0 + m.x * (box.x1 - box.x0), ey = box.y0 + m.y * (box.y1 - box.y0);
        nearMarker |= std::hypot(x - ex, y - ey) < layout.markerRadius + markerTolerance + 3;
      }
      if (nearMarker) continue;
      for (int ch = 0; ch < C; ++ch) wrongInside += p[ch] != layout.card[ch];
    }
  EXPECT_EQ(wrongOutside, 0u);
  EXPECT_EQ(wrongInside, 0u);
}

const CardCase kCards[] = {
    {"grey_upright", 420, 300, 1, 0.0, 0, 0, 0, 0},
    {"grey_skew_3_5", 420, 300, 1, 3.5, 0, 0, 0, 0},
    {"grey_skew_minus_4", 420, 300, 1, -4.0, 0, 0, 0, 0},
    {"colour_skew_1_5_bowed", 420, 300, 3, 1.5, 3, 3, 0, 0},
    {"colour_bowed_inwards", 420, 300, 3, 0.0, -3, -2, 0, 0},
    {"colour_halved_skew_minus_2_5_bowed", 760, 520, 3, -2.5, 6, 6, 0, 1},
    {"grey_halved_skew_4_noisy", 760, 520, 1, 4.0, 0, 0, 2.0, 1},
    {"grey_quartered_skew_2_bowed", 1300, 900, 1, 2.0, 6, 6, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Table, DewarpCards, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<CardCase>& i) { return std::string(i.param.name); });

}  // namespace
