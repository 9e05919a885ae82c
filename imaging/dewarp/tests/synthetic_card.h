// Draws test pages: a card (a quadrilateral whose left and right edges may be
// bowed) with marker dots, on a uniform background, anti-aliased by 4 x 4
// supersampling.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/dewarp/edges.h"

namespace dewarp_test {

using CardDewarpLib::PointD;

struct CardLayout {
  int width = 0, height = 0, channels = 1;
  uint8_t background[3] = {40, 40, 40};
  uint8_t card[3] = {220, 220, 220};
  uint8_t marker[3] = {60, 60, 60};
  PointD corners[4] = {};  // top-left, top-right, bottom-right, bottom-left
  double bowLeft = 0, bowRight = 0;  // outward bulge at mid-height, pixels
  std::vector<PointD> markers;        // (u, v) on the flat card, 0..1
  double markerRadius = 5;
  double noise = 0;  // standard deviation of added noise
  uint32_t noiseSeed = 1;
};

// A card of w x h pixels centred on the page, turned by degrees.
void PlaceCard(CardLayout& layout, double cx, double cy, double w, double h, double degrees);
// Page position of the flat card's point (u, v).
PointD CardPoint(const CardLayout& layout, double u, double v);
std::vector<uint8_t> DrawCard(const CardLayout& layout);

}  // namespace dewarp_test
