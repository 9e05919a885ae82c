// Background estimate and the warp of the card into the output.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "imaging/dewarp/card_dewarper.h"
#include "imaging/dewarp/checked.h"
#include "imaging/dewarp/geometry.h"

namespace CardDewarpLib {

// Averages pixels at random places between each side's samples and the page border facing that
// side, into m_background. A probe starts at a random sample and slides a random fraction t of the
// way out: with H = 1000, a bottom sample at y = 800 and t = 0.5 reads row 900.
void CardDewarper::EstimateBackground(const Image* input, const EdgeModel models[4]) {
  m_random.Seed(m_seed ? *m_seed : static_cast<uint32_t>(std::time(nullptr)));
  const int W = input->width, H = input->height, channels = input->channels;
  int64_t sums[3] = {0, 0, 0};
  int64_t count = 0;
  for (int side = 0; side < 4; ++side) {
    const EdgeModel& m = models[side];
    for (int draw = 0; draw < 100; ++draw) {
      // Drawn before the empty check, so each side uses up 200 numbers and a side without samples
      // does not shift the sequence for the next ones.
      const int r1 = m_random.Next();
      const int r2 = m_random.Next();
      if (m.samples.empty()) continue;
      int index = 0;
      if (!TruncToInt(r1 / 32767.0 * (static_cast<double>(m.samples.size()) - 1), index)) continue;
      index = std::clamp(index, 0, static_cast<int>(m.samples.size()) - 1);
      const double sx = m.samples[index].x, sy = m.samples[index].y;
      const double t = r2 / 32767.0;
      double px = sx, py = sy;
      switch (side) {
        case kTop: py = (1 - t) * sy; break;
        case kBottom: py = (1 - t) * sy + t * H; break;
        case kLeft: px = (1 - t) * sx; break;
        default: px = (1 - t) * sx + t * W; break;
      }
      int x, y;
      if (!TruncToInt(px, x) || !TruncToInt(py, y) || x < 0 || y < 0 || x >= W || y >= H) continue;
      const uint8_t* pixel = input->rows[y] + static_cast<size_t>(x) * channels;
      for (int c = 0; c < channels && c < 3; ++c) sums[c] += pixel[c];
      ++count;
    }
  }
  if (count == 0) {
    // No probe inside the page: take the mean of the whole page.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < channels && c < 3; ++c) sums[c] += input->rows[y][static_cast<size_t>(x) * channels + c];
    count = static_cast<int64_t>(W) * H;
  }
  // Whole-number mean; channels the page does not have become 0.
  for (int c = 0; c < 3; ++c) m_background[c] = c < channels ? static_cast<int>(sums[c] / count) : 0;
}

// Replaces model.samples with n points equally spaced along the polyline, both ends included; on
// failure the model is left as it was. For points at x = 0, 3, 10 and n = 6 the step is 2: the
// first piece yields x = 2 and leaves 1 to go, so the second yields 4, 6 and 8, and 10 is added
// last.
bool CardDewarper::ResampleEqualArc(EdgeModel& model, int n) {
  if (n < 2 || model.points.size() < 2) return false;
  const double step = model.Length() / (n - 1);
  if (!(step > 0.0) || !std::isfinite(step)) return false;
  std::vector<PointD> samples;
  samples.reserve(static_cast<size_t>(n) + 10);
  samples.push_back(model.points.front());
  // Arc length still to go from the current position to the next sample; it
  // carries over from piece to piece, however short the pieces are.
  double need = step;
  for (size_t k = 0; k + 1 < model.points.size(); ++k) {
    const PointD p = model.points[k], q = model.points[k + 1];
    const double a = std::atan2(q.y - p.y, q.x - p.x);
    const double c = std::cos(a), s = std::sin(a);
    const double piece = std::hypot(q.x - p.x, q.y - p.y);
    double at = 0.0;
    // Stops at n - 1 samples, since the exact end point is added below; rounding could otherwise
    // put one more sample on top of it.
    while (at + need <= piece && samples.size() < static_cast<size_t>(n) - 1) {
      at += need;
      need = step;
      samples.push_back({p.x + at * c, p.y + at * s});
    }
    need -= piece - at;
  }
  samples.push_back(model.points.back());
  model.samples.swap(samples);
  model.sampleCount = static_cast<int>(model.samples.size());
  model.step = step;
  return true;
}

// Takes the mean length of each pair of opposite sides, rounded: left 100.2 and right 101.2 give a
// height of 101.
bool CardDewarper::CardSize(const EdgeModel models[4], int& wc, int& hc) const {
  const double h = (models[kLeft].Length() + models[kRight].Length()) / 2 + 0.5;
  const double w = (models[kBottom].Length() + models[kTop].Length()) / 2 + 0.5;
  if (!TruncToInt(h, hc) || !TruncToInt(w, wc)) return false;
  // A card of one pixel has no spacing; one far larger than the page is no card.
  const int64_t limit = 4 * static_cast<int64_t>(std::max(m_input->width, m_input->height));
  return wc >= 2 && hc >= 2 && wc <= limit && hc <= limit;
}

DewarpResult CardDewarper::Warp(EdgeModel models[4]) {
  int wc = 0, hc = 0;
  if (!CardSize(models, wc, hc)) return kDewarpNoCard;
  EdgeModel& left = models[kLeft];
  EdgeModel& right = models[kRight];
  // Equal sample counts pair row i of the card with the i-th sample of both sides. CardSize has
  // already made hc at least 2, as the spacing needs.
  if (!ResampleEqualArc(left, hc) || !ResampleEqualArc(right, hc)) return kDewarpNoCard;
  double xl, yl, xr, yr;
  left.Centroid(xl, yl);
  right.Centroid(xr, yr);
  int cx, cy;
  if (!TruncToInt((xr + xl) / 2 + 0.5, cx) || !TruncToInt((yr + yl) / 2 + 0.5, cy)) return kDewarpNoCard;
  // Centres the card on the midpoint of the left and right centroids: cx = 500 and wc = 301 give
  // columns 350 to 650. 64 bits keep the subtraction from overflowing.
  const int64_t x0 = int64_t{cx} - wc / 2;
  const int64_t y0 = int64_t{cy} - hc / 2;
  std::vector<double> xs(static_cast<size_t>(wc)), ys(static_cast<size_t>(wc));
  const Image* in = m_input;
  Image* out = m_output;
  const bool colour = in->channels == 3;
  for (int i = 0; i < hc; ++i) {
    const int64_t y = y0 + i;
    if (y < 0 || y >= out->height) continue;
    if (static_cast<size_t>(i) >= left.samples.size() || static_cast<size_t>(i) >= right.samples.size()) break;
    Linspace(left.samples[i].x, right.samples[i].x, wc, xs.data());
    Linspace(left.samples[i].y, right.samples[i].y, wc, ys.data());
    uint8_t* row = out->rows[y];
    for (int j = 0; j < wc; ++j) {
      const int64_t x = x0 + j;
      const double sx = xs[j], sy = ys[j];
      // Written so that a NaN source position fails too. Skipped output pixels keep what they
      // held.
      if (!(sx >= 0 && sx < in->width && sy >= 0 && sy < in->height) || x < 0 || x >= out->width) continue;
      if (colour) {
        SampleBicubicRGB(in, sx, sy, row + static_cast<size_t>(x) * 3);
      } else {
        row[x] = static_cast<uint8_t>(SampleBicubicGray(in, sx, sy));
      }
    }
  }
  return kDewarpOk;
}

}  // namespace CardDewarpLib
