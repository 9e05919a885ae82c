// Polyline models of the card's sides, fitted to the chosen groups' pixels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/dewarp/card_dewarper.h"
#include "imaging/dewarp/checked.h"
#include "imaging/dewarp/geometry.h"

namespace CardDewarpLib {

namespace {

constexpr int kSearch = 30;           // pixels on each side of a sample
constexpr double kNoMatch = 900.0;    // distance term when no sample sees a mark: the search limit squared
constexpr double kBendWeight = 200.0;
constexpr double kLengthWeight = 100.0;
constexpr int kDescentSteps = 10;
constexpr double kStopChange = 0.0005;
// A model keeps at most this many samples; pieces beyond (which only a wild
// descent step makes, far outside any working image) get none.
constexpr size_t kMaxSamples = 10000;

}  // namespace

double EdgeModel::Length() const {
  double sum = 0.0;
  for (size_t k = 0; k + 1 < points.size(); ++k)
    sum += std::hypot(points[k + 1].x - points[k].x, points[k + 1].y - points[k].y);
  return sum;
}

void EdgeModel::Centroid(double& x, double& y) const {
  x = y = 0.0;
  if (points.empty()) return;
  for (const PointD& p : points) {
    x += p.x;
    y += p.y;
  }
  x /= static_cast<double>(points.size());
  y /= static_cast<double>(points.size());
}

void EdgeModel::Scale(double factor) {
  for (PointD& p : points) {
    p.x *= factor;
    p.y *= factor;
  }
  for (double& l : pieces) l *= factor;
  for (PointD& p : samples) {
    p.x *= factor;
    p.y *= factor;
  }
}

// Lays n points evenly on the straight line from a to b, then samples them: a = (0, 0), b = (90,
// 0) and n = 4 give x = 0, 30, 60, 90 and three pieces of 30. The vertical flag later decides
// whether ModelEnergy searches along x or y.
bool CardDewarper::InitModel(EdgeModel& model, const int a[2], const int b[2], bool vertical, int n, double step) {
  if (n < 2) return false;
  model = EdgeModel();
  model.points.resize(static_cast<size_t>(n));
  model.pieces.resize(static_cast<size_t>(n - 1));
  model.count = n;
  const double dx = (static_cast<double>(b[0]) - a[0]) / (n - 1);
  const double dy = (static_cast<double>(b[1]) - a[1]) / (n - 1);
  for (int k = 0; k < n; ++k) model.points[k] = {a[0] + k * dx, a[1] + k * dy};
  const double piece = std::sqrt(dx * dx + dy * dy);
  std::fill(model.pieces.begin(), model.pieces.end(), piece);
  model.vertical = vertical ? 1 : 0;
  return SampleModel(model, step);
}

// Spreads samples over each piece by its larger coordinate difference: a piece from (0, 0) to (25,
// 10) with step 10 gets two, at (0, 0) and (12.5, 5). A piece's end is left to the next piece, so
// shared vertices are not doubled, and a piece shorter than the step in both axes gets none.
bool CardDewarper::SampleModel(EdgeModel& model, double step) {
  if (!(step > 0.0) || !std::isfinite(step) || model.points.empty()) return false;
  model.step = step;
  model.samples.clear();
  for (size_t k = 0; k + 1 < model.points.size(); ++k) {
    const PointD p = model.points[k];
    const double dx = model.points[k + 1].x - p.x, dy = model.points[k + 1].y - p.y;
    const double m = std::max(std::trunc(std::fabs(dx) / step), std::trunc(std::fabs(dy) / step));
    // One place is held back for the final point, so the size never exceeds kMaxSamples - 1 here
    // and the unsigned subtraction cannot wrap.
    if (!std::isfinite(m) || m > static_cast<double>(kMaxSamples - 1 - model.samples.size())) continue;
    const int count = static_cast<int>(m);
    for (int i = 0; i < count; ++i) model.samples.push_back({p.x + i * dx / count, p.y + i * dy / count});
  }
  model.samples.push_back(model.points.back());
  model.sampleCount = static_cast<int>(model.samples.size());
  return true;
}

// Marks a group's pixels with 255 in the map that ModelEnergy searches. Mode 1 clears the map
// first, mode 2 only clears it, and another mode adds to what is there, so several groups can be
// combined.
bool CardDewarper::DrawGroupMap(int side, int group, int mode) {
  if (!m_groupMap) {
    m_groupMap = CreateImage(m_workWidth, m_workHeight, 8, 1, 1);
    if (!m_groupMap) return false;
  }
  if (mode == 1 || mode == 2) ClearImage(m_groupMap);
  if (mode == 2) return true;
  if (group < 0 || group >= static_cast<int>(m_groups[side].size())) return false;
  for (int index : m_groups[side][group].indices) {
    const LineSegment& seg = m_sides[side][index];
    if (seg.string < 0 || seg.string >= static_cast<int>(m_strings.size())) continue;
    const EdgeString& str = m_strings[seg.string];
    for (int i = std::max(seg.first, 0); i <= seg.last && i < static_cast<int>(str.points.size()); ++i) {
      const int x = static_cast<int>(str.points[i].x), y = static_cast<int>(str.points[i].y);
      if (x >= 0 && y >= 0 && x < m_groupMap->width && y < m_groupMap->height) m_groupMap->rows[y][x] = 255;
    }
  }
  return true;
}

// Cost of a shape: mean squared distance to the marks, plus 200 times the mean squared bend angle,
// plus 100 times the mean relative change of squared piece length. The distance term reads
// model.samples and the other two read model.points, so after moving points the distance follows
// only once the model is resampled.
double CardDewarper::ModelEnergy(const EdgeModel& model, const EdgeModel& reference) const {
  // Distance of each sample to the nearest mark along the normal.
  double sum = 0.0;
  int matched = 0;
  const int w = m_groupMap ? m_groupMap->width : 0, h = m_groupMap ? m_groupMap->height : 0;
  auto marked = [&](int64_t x, int64_t y) {
    return x >= 0 && y >= 0 && x < w && y < h && m_groupMap->rows[y][x] != 0;
  };
  for (const PointD& s : model.samples) {
    int cx, cy;
    if (!TruncToInt(s.x + 0.5, cx) || !TruncToInt(s.y + 0.5, cy)) continue;
    int best = -1;
    for (int d = -kSearch; d <= kSearch; ++d) {
      const bool hit = model.vertical ? marked(int64_t{cx} + d, cy) : marked(cx, int64_t{cy} + d);
      if (hit && (best < 0 || std::abs(d) < best)) best = std::abs(d);
    }
    // Samples with no mark within 30 pixels are left out of the mean: distances 2 and 4 and one
    // miss give (4 + 16) / 2 = 10.
    if (best >= 0) {
      sum += static_cast<double>(best) * best;
      ++matched;
    }
  }
  const double D = matched ? sum / matched : kNoMatch;

  // Bend between consecutive pieces.
  const std::vector<PointD>& p = model.points;
  const size_t n = p.size();
  double B = 0.0;
  if (n > 2) {
    for (size_t k = 1; k + 1 < n; ++k) {
      const double ux = p[k - 1].x - p[k].x, uy = p[k - 1].y - p[k].y;
      const double vx = p[k].x - p[k + 1].x, vy = p[k].y - p[k + 1].y;
      const double norms = std::sqrt(vx * vx + vy * vy) * std::sqrt(ux * ux + uy * uy);
      const double ratio = std::fabs(ux * vx + uy * vy) / norms;
      if (!std::isfinite(ratio)) continue;  // a piece of no length, or none at all, has no direction
      // Rounding can push the ratio just above 1, where acos would return NaN. With three points,
      // a bend of 0.1 radian gives B = 0.01 and adds 2 to the energy.
      const double c = std::min(ratio, 1.0);
      const double a = std::acos(c);
      B += a * a;
    }
    B /= static_cast<double>(n - 2);
  }

  // Change of the squared piece lengths against the reference.
  double R = 0.0;
  const std::vector<PointD>& r = reference.points;
  if (n >= 2 && r.size() == n) {
    for (size_t k = 0; k + 1 < n; ++k) {
      const double L = (p[k + 1].x - p[k].x) * (p[k + 1].x - p[k].x) + (p[k + 1].y - p[k].y) * (p[k + 1].y - p[k].y);
      const double L0 = (r[k + 1].x - r[k].x) * (r[k + 1].x - r[k].x) + (r[k + 1].y - r[k].y) * (r[k + 1].y - r[k].y);
      if (!(L0 > 0.0) || !std::isfinite(L0)) continue;  // no reference length to compare with
      // A piece grown from 10 to 11 pixels adds (121 - 100) / 100 = 0.21; shrinking costs as well,
      // through the absolute value.
      R += std::fabs(L - L0) / L0;
    }
    R /= static_cast<double>(n - 1);
  }
  return kBendWeight * B + D + kLengthWeight * R;
}

// Forward differences with a one-pixel shift: g[2k] is the energy change for moving point k by 1
// in x, g[2k + 1] in y. The caller must size g to twice the number of points.
void CardDewarper::EnergyGradient(EdgeModel& model, const EdgeModel& reference, std::vector<double>& g) {
  ResampleModel(model);
  const double e0 = ModelEnergy(model, reference);
  for (size_t k = 0; k < model.points.size(); ++k) {
    for (int axis = 0; axis < 2; ++axis) {
      double& c = axis == 0 ? model.points[k].x : model.points[k].y;
      c += 1.0;
      ResampleModel(model);
      const double e = ModelEnergy(model, reference);
      c -= 1.0;
      g[2 * k + axis] = e - e0;
    }
  }
  // The samples still belong to the last shifted shape; this brings them back to the unshifted
  // one.
  ResampleModel(model);
}

// Gradient descent that uses the energy differences directly as pixel moves, for at most ten
// steps.
bool CardDewarper::FitModel(EdgeModel& model) {
  std::vector<double> g(2 * model.points.size(), 0.0);
  // A copy of the starting shape, so length changes are measured against it through all steps and
  // cannot creep from one step to the next.
  const EdgeModel reference = model;
  double previous = std::numeric_limits<double>::infinity();
  for (int i = 0; i < kDescentSteps; ++i) {
    EnergyGradient(model, reference, g);
    for (size_t k = 0; k < model.points.size(); ++k) {
      model.points[k].x -= g[2 * k];
      model.points[k].y -= g[2 * k + 1];
    }
    // Measured with the samples of before the move.
    const double e = ModelEnergy(model, reference);
    // Tested from the third step on: going from 400 to 399.9 is a relative change of 0.00025 and
    // ends the loop.
    if (i >= 2 && std::fabs(e - previous) / previous < kStopChange) break;
    previous = e;
  }
  return ResampleModel(model);
}

// Makes neighbouring sides share one corner point, taken from IntersectSegments on their end
// pieces. It relies on the point order: top and bottom run from left to right, left and right from
// top to bottom.
void CardDewarper::ReconnectCorners() {
  EdgeModel& top = m_models[kTop];
  EdgeModel& bottom = m_models[kBottom];
  EdgeModel& left = m_models[kLeft];
  EdgeModel& right = m_models[kRight];
  if (top.points.size() < 2 || bottom.points.size() < 2 || left.points.size() < 2 || right.points.size() < 2)
    return;
  auto meet = [](const PointD& a0, const PointD& a1, const PointD& b0, const PointD& b1) {
    const double s[4] = {a0.x, a0.y, a1.x, a1.y};
    const double t[4] = {b0.x, b0.y, b1.x, b1.y};
    Vector x(2);
    IntersectSegments(s, t, x);
    return PointD{*x.At(0), *x.At(1)};
  };
  auto first = [](EdgeModel& m, int k) -> PointD& { return m.points[k]; };
  auto last = [](EdgeModel& m, int k) -> PointD& { return m.points[m.points.size() - 1 - k]; };
  PointD x = meet(first(top, 0), first(top, 1), first(left, 0), first(left, 1));
  first(top, 0) = x;
  first(left, 0) = x;
  x = meet(last(top, 1), last(top, 0), first(right, 0), first(right, 1));
  last(top, 0) = x;
  first(right, 0) = x;
  x = meet(first(bottom, 0), first(bottom, 1), last(left, 1), last(left, 0));
  first(bottom, 0) = x;
  last(left, 0) = x;
  x = meet(last(bottom, 1), last(bottom, 0), last(right, 1), last(right, 0));
  last(bottom, 0) = x;
  last(right, 0) = x;
  // The end points have moved, so the old samples no longer lie on the models.
  for (EdgeModel& m : m_models) ResampleModel(m);
}

bool CardDewarper::ModelsOutside() const {
  for (const EdgeModel& m : m_models) {
    if (m.points.empty()) return true;
    for (const PointD& p : m.points)
      if (!(p.x >= 0 && p.x < m_workWidth && p.y >= 0 && p.y < m_workHeight)) return true;  // also NaN
  }
  return false;
}

}  // namespace CardDewarpLib
