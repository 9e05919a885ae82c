// Straight pieces of the edge strings and the four side tables.
#include <algorithm>
#include <cmath>
#include <new>

#include "imaging/dewarp/card_dewarper.h"
#include "imaging/dewarp/geometry.h"

namespace CardDewarpLib {

namespace {

// Side tables keep at most this many segments (the first ones in table order).
constexpr size_t kSideCapacity = 1000;

}  // namespace

// Works along each string greedily: it tries a chord from start to the last point, pulls the end
// back to just before the farthest point while that lies beyond m_splitDeviation, then goes on
// behind the piece. Neighbouring pieces share no point.
void CardDewarper::SplitStrings() {
  m_segments.clear();
  const double limit = static_cast<double>(m_splitDeviation);
  const double minLength2 = static_cast<double>(m_minSegmentLength) * m_minSegmentLength;
  Vector line(3), far(2), p(2), q(2);
  for (size_t s = 0; s < m_strings.size(); ++s) {
    const EdgeString& str = m_strings[s];
    // An open string stores its far end after the counted points, and this bound leaves it out.
    const int n = std::min(str.count, static_cast<int>(str.points.size()));
    if (n < m_minStringPoints) continue;
    Vector xs(n), ys(n);
    for (int i = 0; i < n; ++i) {
      *xs.At(i) = str.points[i].x;
      *ys.At(i) = str.points[i].y;
    }
    int start = 0, end = n - 1;
    while (start < end) {
      *p.At(0) = *xs.At(start);
      *p.At(1) = *ys.At(start);
      *q.At(0) = *xs.At(end);
      *q.At(1) = *ys.At(end);
      LineThroughPoints(p, q, line);
      FarthestPointFromLine(line, xs, ys, start, end, far);
      while (*far.At(1) > limit) {
        const int f = static_cast<int>(*far.At(0));
        if (f <= start) break;  // cannot happen for a chord through the start
        // With 40 points and the farthest at 25, end becomes 24; if that piece fits, the next one
        // starts at 25 and tries 39 again. When end falls to start, the chord has length 0 and
        // fails the strict length test below.
        end = f - 1;
        *p.At(0) = std::trunc(*xs.At(start));
        *p.At(1) = std::trunc(*ys.At(start));
        *q.At(0) = std::trunc(*xs.At(end));
        *q.At(1) = std::trunc(*ys.At(end));
        LineThroughPoints(p, q, line);
        FarthestPointFromLine(line, xs, ys, start, end, far);
      }
      const double dx = *q.At(0) - *p.At(0), dy = *q.At(1) - *p.At(1);
      if (dy * dy + dx * dx > minLength2) {
        LineSegment seg{};
        seg.x1 = static_cast<int>(*p.At(0));
        seg.y1 = static_cast<int>(*p.At(1));
        seg.x2 = static_cast<int>(*q.At(0));
        seg.y2 = static_cast<int>(*q.At(1));
        seg.seg[0] = seg.x1;
        seg.seg[1] = seg.y1;
        seg.seg[2] = seg.x2;
        seg.seg[3] = seg.y2;
        seg.string = static_cast<int>(s);
        // first and last are inclusive and stay in string order, even when OrderSideSegments later
        // swaps the two ends.
        seg.first = start;
        seg.last = end;
        seg.flag = 1;
        seg.length = PointDistance(p, q);
        m_segments.push_back(seg);
      }
      start = end + 1;
      end = n - 1;
    }
  }
}

void CardDewarper::SelectSideSegments() {
  const double W = m_workWidth, H = m_workHeight;
  const double cosLimit = std::cos(m_sideAngle);
  struct Band {
    double x1min, y1min, x2max, y2max;
    int ax, ay;
  };
  const Band bands[4] = {
      {0, 0, W, m_topBand * H, 1, 0},
      {0, (1 - m_topBand) * H, W, H, 1, 0},
      {0, 0, m_sideBand * W, H, 0, 1},
      {(1 - m_sideBand) * W, 0, W, H, 0, 1},
  };
  for (int side = 0; side < 4; ++side) {
    std::vector<LineSegment>& table = m_sides[side];
    table.clear();
    const Band& b = bands[side];
    for (const LineSegment& s : m_segments) {
      if (table.size() >= kSideCapacity) break;
      if (!(s.x1 >= b.x1min && s.y1 >= b.y1min && s.x2 < b.x2max && s.y2 < b.y2max)) continue;
      const double dx = s.x2 - s.x1, dy = s.y2 - s.y1;
      // The quotient is the cosine of the angle to the side's axis, and fabs makes the direction
      // of travel irrelevant. For dx 30, dy 4 on a horizontal side it is about 0.991, or 7.6
      // degrees. Zero length gives NaN, which fails the comparison.
      if (std::fabs(dx * b.ax + dy * b.ay) / std::sqrt(dx * dx + dy * dy) > cosLimit) table.push_back(s);
    }
  }
}

// Returns 0, 3 when the sort fails, or 2 when memory runs out. On failure the segments keep their
// places, but their ends are already turned to run by rising x, or rising y if vertical.
int CardDewarper::OrderSideSegments(std::vector<LineSegment>& table, bool vertical) {
  for (LineSegment& s : table) {
    if (vertical ? s.y1 > s.y2 : s.x1 > s.x2) {
      std::swap(s.x1, s.x2);
      std::swap(s.y1, s.y2);
      std::swap(s.seg[0], s.seg[2]);
      std::swap(s.seg[1], s.seg[3]);
    }
  }
  const int n = static_cast<int>(table.size());
  try {
    // Both arrays are used from element 1, so index holds table positions plus one.
    std::vector<int> keys(static_cast<size_t>(n) + 1), index(static_cast<size_t>(n) + 1);
    for (int i = 0; i < n; ++i) keys[i + 1] = vertical ? table[i].y1 : table[i].x1;
    if (SortWithIndex(n, keys.data(), index.data()) != 0) return 3;
    // Equal keys keep their table order, whatever the partitioning did.
    for (int i = 1; i <= n;) {
      int j = i;
      while (j < n && keys[j + 1] == keys[i]) ++j;
      // For keys 5, 5, 3 the index begins with 3; sorting the run of fives makes the rest 1, 2.
      std::sort(index.begin() + i, index.begin() + j + 1);
      i = j + 1;
    }
    std::vector<LineSegment> ordered;
    ordered.reserve(table.size());
    for (int i = 1; i <= n; ++i) ordered.push_back(table[index[i] - 1]);
    table.swap(ordered);
  } catch (const std::bad_alloc&) {
    return 2;
  }
  return 0;
}

}  // namespace CardDewarpLib
