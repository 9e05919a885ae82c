// Plane geometry of the dewarping engine, on hand-computed cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "imaging/dewarp/geometry.h"

using namespace CardDewarpLib;

namespace {

// Checks the plane-geometry functions and the index sort against inputs small enough to work out
// by hand. Most tests walk a table of cases, load each row into pre-sized vectors through Set,
// call a function that writes into an output argument, and compare the result exactly; only the
// angles get a tolerance. Infinity is the expected answer where no finite one exists, as for
// parallel lines or an empty range of points. The tests share no mutable state, so their order
// does not matter.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The vector must already be sized for the list: values go to elements 0, 1, 2 and so on, and none
// is added.
void Set(Vector& v, std::initializer_list<double> values) {
  int i = 0;
  for (double d : values) *v.At(i++) = d;
}

TEST(Geometry, DotNormAndDistances) {
  // 3 * -2 + 4 * 0.5 = -4, and the 3-4-5 triangle gives the norm 5.
  const double p[2] = {3, 4}, q[2] = {-2, 0.5};
  EXPECT_EQ(Dot2(p, q), -4.0);
  EXPECT_EQ(Norm2(p), 5.0);
  Vector a(2), b(2);
  Set(a, {1, 2});
  Set(b, {4, 6});
  EXPECT_EQ(PointDistance(a, b), 5.0);
  const int ia[2] = {-3, 7}, ib[2] = {2, -5};
  EXPECT_EQ(PointDistance(ia, ib), 13.0);
  // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int before
  // the minus applies. The difference is 2^32 - 1, so it has to be taken in a wider type than int.
  const int big1[2] = {2147483647, 0}, big2[2] = {-2147483647 - 1, 0};
  EXPECT_EQ(PointDistance(big1, big2), 4294967295.0);  // no 32-bit wrap
}

TEST(Geometry, LinesThroughPointsAndSegments) {
  struct Case {
    double px, py, qx, qy;
    double a, b, c;
  };
  // The line a x + b y + c = 0 is not normalised: a = qy - py, b = px - qx, c = qx py - px qy. For
  // (1, 2) and (4, 6) this gives 4, -3 and 4 * 2 - 1 * 6 = 2. Swapping the points would flip every
  // sign, so the argument order is part of the result.
  const Case cases[] = {
      {1, 2, 4, 6, 4, -3, 2},
      {0, 0, 10, 0, 0, -10, 0},  // y = 0
      {5, 1, 5, 9, 8, 0, -40},   // x = 5
      {2, 2, 2, 2, 0, 0, 0},     // coincident points: no line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.px) + "," + std::to_string(c.py));
    Vector p(2), q(2), l(3);
    Set(p, {c.px, c.py});
    Set(q, {c.qx, c.qy});
    LineThroughPoints(p, q, l);
    EXPECT_EQ(*l.At(0), c.a);
    EXPECT_EQ(*l.At(1), c.b);
    EXPECT_EQ(*l.At(2), c.c);
    // Every coordinate in the table is a whole number, so the casts lose nothing and the int,
    // double and vector forms must agree exactly.
    const int si[4] = {int(c.px), int(c.py), int(c.qx), int(c.qy)};
    const double sd[4] = {c.px, c.py, c.qx, c.qy};
    Vector li(3), ld(3);
    LineThroughSegment(si, li);
    LineThroughSegment(sd, ld);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(*li.At(k), *l.At(k));
      EXPECT_EQ(*ld.At(k), *l.At(k));
    }
  }
}

TEST(Geometry, Intersections) {
  struct Case {
    double l1[3], l2[3];
    double x, y;
  };
  // x - y = 0 and x + y = 4 meet at (2, 2). The last two rows have a zero determinant a1 b2 - a2
  // b1, such as 1 * 4 - 2 * 2, and both coordinates must then be infinite.
  const Case cases[] = {
      {{1, 0, 0}, {0, 1, 0}, 0, 0},
      {{1, 0, -3}, {0, 1, -7}, 3, 7},
      {{1, -1, 0}, {1, 1, -4}, 2, 2},
      {{1, 2, 3}, {2, 4, 1}, kInf, kInf},  // parallel
      {{0, 0, 0}, {0, 1, -1}, kInf, kInf},
  };
  for (const Case& c : cases) {
    Vector l1(3), l2(3), out(2);
    Set(l1, {c.l1[0], c.l1[1], c.l1[2]});
    Set(l2, {c.l2[0], c.l2[1], c.l2[2]});
    IntersectLines(l1, l2, out);
    EXPECT_EQ(*out.At(0), c.x);
    EXPECT_EQ(*out.At(1), c.y);
  }
  // Segments are x1, y1, x2, y2. These lie on y = 10 and x = 20, which cross at (20, 10).
  const int top[4] = {0, 10, 100, 10}, left[4] = {20, 0, 20, 50};
  Vector x(2);
  IntersectSegments(top, left, x);
  EXPECT_EQ(*x.At(0), 20.0);
  EXPECT_EQ(*x.At(1), 10.0);
  const double d1[4] = {0, 0, 4, 4}, d2[4] = {0, 4, 4, 0};
  IntersectSegments(d1, d2, x);
  EXPECT_EQ(*x.At(0), 2.0);
  EXPECT_EQ(*x.At(1), 2.0);
  const int par1[4] = {0, 0, 10, 0}, par2[4] = {0, 5, 10, 5};
  IntersectSegments(par1, par2, x);
  EXPECT_EQ(*x.At(0), kInf);
}

TEST(Geometry, PointLineDistanceAndAngles) {
  Vector p(2), l(3);
  Set(p, {3, 4});
  Set(l, {3, 4, 0});  // distance |9 + 16| / 5
  EXPECT_EQ(PointLineDistance(p, l), 5.0);
  // The coefficients have length 10 here, so the distance must be divided by it: |-10 * 4 + 20| /
  // 10 = 2.
  Set(l, {0, -10, 20});  // y = 2
  EXPECT_EQ(PointLineDistance(p, l), 2.0);

  struct Case {
    double ux, uy, vx, vy, want;
  };
  const double pi = 3.141592653589793;
  // The perpendicular case expects half of the ten-digit constant 3.1415926536, which is about
  // 5e-12 above the true pi / 2. The tolerance is 1e-12, so a result computed from a more exact pi
  // would fail this row.
  const Case cases[] = {
      {1, 0, 0, 5, 3.1415926536 * 0.5},
      {1, 1, -1, -1, 0.0},
      {1, 0, 1, 1, pi / 4},
      {1, 0, -1, 1, pi / 4},  // acute angle, same for v and -v
      {2, 0, 3, std::sqrt(3.0), pi / 6},
  };
  for (const Case& c : cases) {
    Vector u(2), v(2);
    Set(u, {c.ux, c.uy});
    Set(v, {c.vx, c.vy});
    EXPECT_NEAR(AngleBetween(u, v), c.want, 1e-12) << c.ux << "," << c.uy << " / " << c.vx << "," << c.vy;
  }
}

TEST(Geometry, FarthestPointFromLine) {
  Vector xs(5), ys(5), l(3), out(2);
  Set(xs, {0, 1, 2, 3, 4});
  Set(ys, {0, 3, -3, 1, 3});
  Set(l, {0, 1, 0});  // y = 0
  struct Case {
    int first, last;
    double index, distance;
  };
  // Both ends of the range are included, so 3..3 still measures one point. Distances are absolute:
  // point 2 at y = -3 is as far as points 1 and 4. An empty range reports index -1 and minus
  // infinity.
  const Case cases[] = {
      {0, 4, 1, 3},      // 1, 2 and 4 tie: the first wins
      {2, 4, 2, 3},
      {3, 3, 3, 1},
      {3, 2, -1, -kInf},  // empty range
      {0, 99, 1, 3},      // cut to the points that exist
  };
  for (const Case& c : cases) {
    FarthestPointFromLine(l, xs, ys, c.first, c.last, out);
    EXPECT_EQ(*out.At(0), c.index) << c.first << ".." << c.last;
    EXPECT_EQ(*out.At(1), c.distance);
  }
}

TEST(Geometry, SegmentPairTests) {
  struct Case {
    int s[4], t[4];
    int axis;
    bool overlap;
  };
  // Only the spans on the chosen axis count. The last two rows overlap in x, yet the answer
  // follows y: 0..10 misses 20..40, while 0..25 reaches it.
  const Case overlap[] = {
      {{0, 0, 10, 0}, {10, 0, 20, 0}, 0, true},  // touching ends count
      {{0, 0, 10, 0}, {11, 0, 20, 0}, 0, false},
      {{0, 0, 30, 0}, {10, 5, 20, 5}, 0, true},  // one inside the other
      {{10, 5, 20, 5}, {0, 0, 30, 0}, 0, true},
      {{0, 0, 0, 10}, {5, 20, 5, 40}, 1, false},
      {{0, 0, 100, 10}, {5, 20, 90, 40}, 1, false},  // y extents
      {{0, 0, 100, 25}, {5, 20, 90, 40}, 1, true},
  };
  for (const Case& c : overlap) EXPECT_EQ(ProjectionsOverlap(c.s, c.t, c.axis), c.overlap) << c.s[0] << " " << c.t[0];

  struct Near {
    int s[4], t[4];
    double threshold;
    bool near;
  };
  // One end near the other segment's line is enough. In the last row t's nearer end is exactly 5
  // from s's line and does not count, but t's line passes through (40, 10), the end of s.
  const Near nears[] = {
      {{0, 10, 40, 10}, {50, 10, 90, 10}, 5.0, true},
      {{0, 10, 40, 10}, {50, 15, 90, 15}, 5.0, false},  // both 5 away: not under 5
      {{0, 10, 40, 10}, {50, 14, 90, 14}, 5.0, true},
      {{0, 10, 40, 10}, {60, 15, 80, 20}, 5.0, true},   // s's end lies on t's line
  };
  for (const Near& c : nears) EXPECT_EQ(EndNearLine(c.s, c.t, c.threshold), c.near) << c.t[1];

  struct Gap {
    int s[4], t[4];
    bool exceeds;
  };
  // The measure is the gap divided by the summed lengths: 21 / 40 = 0.525 exceeds 0.5, 10 / 80 =
  // 0.125 does not.
  const Gap gaps[] = {
      {{0, 10, 20, 10}, {40, 10, 60, 10}, false},  // 20 / 40 = 0.5 is not above
      {{0, 10, 20, 10}, {41, 10, 61, 10}, true},
      {{0, 10, 40, 10}, {50, 10, 90, 10}, false},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, false},  // no length: no number, no gap
  };
  for (const Gap& c : gaps) EXPECT_EQ(GapExceeds(c.s, c.t, 0.5), c.exceeds) << c.t[0];
}

TEST(Geometry, Linspace) {
  struct Case {
    double a, b;
    int n;
    std::vector<double> want;
  };
  // n counts points, both ends included, so the step is (b - a) / (n - 1): from 10 to 4 in 4
  // points it is -2. One point gives a alone and zero points write nothing.
  const Case cases[] = {
      {0, 1, 5, {0, 0.25, 0.5, 0.75, 1}},
      {10, 4, 4, {10, 8, 6, 4}},
      {3, 9, 2, {3, 9}},
      {3, 9, 1, {3}},
      {3, 9, 0, {}},
  };
  for (const Case& c : cases) {
    // The extra last element is a guard: it must still hold -99 after the call, which shows that
    // no more than n values were written.
    std::vector<double> out(c.want.size() + 1, -99.0);
    Linspace(c.a, c.b, c.n, out.data());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i], c.want[i]) << c.n << " @" << i;
    EXPECT_EQ(out[c.want.size()], -99.0);
  }
}

TEST(Geometry, SortWithIndex) {
  struct Case {
    std::vector<int> keys;  // without the unused element 0
    std::vector<int> sorted, index;
  };
  // An empty index list beside non-empty keys means that the exact order of ties is not checked
  // for that row.
  const Case cases[] = {
      {{5, 3, 5, 1}, {1, 3, 5, 5}, {4, 2, 1, 3}},
      {{}, {}, {}},
      {{7}, {7}, {1}},
      {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {{-4, 12, 0, -4, 33, 2, 2, 8, -100, 5, 1}, {-100, -4, -4, 0, 1, 2, 2, 5, 8, 12, 33}, {}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.keys.size());
    // The sort works on elements 1 to n, so the arrays have n + 1 elements and the filler in
    // element 0 must survive.
    std::vector<int> keys(n + 1, 12345), index(n + 1, 12345);
    for (int i = 0; i < n; ++i) keys[i + 1] = c.keys[i];
    ASSERT_EQ(SortWithIndex(n, keys.data(), index.data()), 0);
    EXPECT_EQ(keys[0], 12345);
    EXPECT_EQ(index[0], 12345);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(keys[i + 1], c.sorted[i]) << "n " << n << " @" << i;
      if (!c.index.empty()) {
        EXPECT_EQ(index[i + 1], c.index[i]);
      }
      EXPECT_EQ(c.keys[index[i + 1] - 1], keys[i + 1]);  // the index names the key's old place
    }
  }
}

TEST(Geometry, SortWithIndexSortsLargeInputsWithTheirPositions) {
  // Pseudo-random keys with many ties, sizes around the insertion threshold and beyond.
  uint32_t state = 12345;
  for (int n : {6, 7, 8, 9, 50, 1000, 20000}) {
    std::vector<int> original(n + 1), keys(n + 1), index(n + 1);
    for (int i = 1; i <= n; ++i) {
      state = state * 1103515245u + 12345u;
      // The keys fall in -40..56, only 97 different values, so the larger sizes are bound to
      // contain ties.
      original[i] = keys[i] = static_cast<int>((state >> 16) % 97) - 40;
    }
    ASSERT_EQ(SortWithIndex(n, keys.data(), index.data()), 0) << n;
    // Comparing keys alone would accept an index that names one of two equal keys twice. Counting
    // each position once proves that the index is a permutation.
    std::vector<int> seen(n + 1, 0);
    for (int i = 1; i <= n; ++i) {
      if (i > 1) {
        ASSERT_LE(keys[i - 1], keys[i]);
      }
      ASSERT_EQ(original[index[i]], keys[i]);
      ++seen[index[i]];
    }
    for (int i = 1; i <= n; ++i) ASSERT_EQ(seen[i], 1);
  }
}

}  // namespace
