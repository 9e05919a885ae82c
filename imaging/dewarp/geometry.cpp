/*
 * Builds lines from pairs of points, intersects them, and measures distances, angles, overlaps and
 * gaps; an evenly spaced ramp and an indexed integer sort stand beside them. Line coefficients
 * come from one helper and stay unnormalised, so the distance code divides by the length of (a,
 * b), while angles and intersections do not depend on scale. The two gap and end tests take an
 * ordered pair, in which the second end of s faces the first end of t. Nothing is kept between
 * calls.
 */
#include "imaging/dewarp/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace CardDewarpLib {

double Dot2(const double p[2], const double q[2]) { return p[0] * q[0] + p[1] * q[1]; }

double Norm2(const double p[2]) { return std::sqrt(p[0] * p[0] + p[1] * p[1]); }

double PointDistance(Vector& p, Vector& q) {
  const double dx = *q.At(0) - *p.At(0);
  const double dy = *q.At(1) - *p.At(1);
  return std::sqrt(dx * dx + dy * dy);
}

// Subtracts in 64 bits, since two int coordinates of opposite sign can differ by more than an int
// holds.
double PointDistance(const int p[2], const int q[2]) {
  const double dx = static_cast<double>(static_cast<int64_t>(q[0]) - p[0]);
  const double dy = static_cast<double>(static_cast<int64_t>(q[1]) - p[1]);
  return std::sqrt(dx * dx + dy * dy);
}

namespace {

// (a, b) is the direction from p to q turned by a right angle, and c is chosen so that p satisfies
// the equation. The points (1, 2) and (4, 6) give 4x - 3y + 2 = 0, with a normal of length 5.
void Line(double px, double py, double qx, double qy, Vector& out) {
  *out.At(0) = qy - py;
  *out.At(1) = -(qx - px);
  *out.At(2) = (qx - px) * py - (qy - py) * px;
}

}  // namespace

void LineThroughPoints(Vector& p, Vector& q, Vector& out) {
  Line(*p.At(0), *p.At(1), *q.At(0), *q.At(1), out);
}

void LineThroughSegment(const int s[4], Vector& out) { Line(s[0], s[1], s[2], s[3], out); }

void LineThroughSegment(const double s[4], Vector& out) { Line(s[0], s[1], s[2], s[3], out); }

void IntersectLines(Vector& l1, Vector& l2, Vector& out) {
  // All six coefficients are copied before out is written, so out may be one of the input lines.
  const double a1 = *l1.At(0), b1 = *l1.At(1), c1 = *l1.At(2);
  const double a2 = *l2.At(0), b2 = *l2.At(1), c2 = *l2.At(2);
  const double det = a1 * b2 - a2 * b1;
  if (det == 0.0) {
    *out.At(0) = std::numeric_limits<double>::infinity();
    *out.At(1) = std::numeric_limits<double>::infinity();
    return;
  }
  *out.At(0) = (b1 * c2 - b2 * c1) / det;
  *out.At(1) = (a2 * c1 - a1 * c2) / det;
}

// Works on the unbounded lines, so the result can lie outside both segments.
void IntersectSegments(const int s[4], const int t[4], Vector& out) {
  Vector l1(3), l2(3);
  LineThroughSegment(s, l1);
  LineThroughSegment(t, l2);
  IntersectLines(l1, l2, out);
}

void IntersectSegments(const double s[4], const double t[4], Vector& out) {
  Vector l1(3), l2(3);
  LineThroughSegment(s, l1);
  LineThroughSegment(t, l2);
  IntersectLines(l1, l2, out);
}

double PointLineDistance(Vector& p, Vector& l) {
  const double a = *l.At(0), b = *l.At(1), c = *l.At(2);
  return std::fabs(a * *p.At(0) + b * *p.At(1) + c) / std::sqrt(a * a + b * b);
}

// Takes the arctangent of |cross / dot|, so vector lengths cancel and opposite directions count as
// the same. For (1, 0) and (-1, 1) the ratio is 1 / -1, which gives pi/4.
double AngleBetween(Vector& u, Vector& v) {
  const double ux = *u.At(0), uy = *u.At(1), vx = *v.At(0), vy = *v.At(1);
  const double d = ux * vx + uy * vy;
  if (d == 0.0) return 3.1415926536 * 0.5;
  return std::fabs(std::atan(std::fabs((ux * vy - uy * vx) / d)));
}

void FarthestPointFromLine(Vector& l, Vector& xs, Vector& ys, int first, int last, Vector& out) {
  double best = -std::numeric_limits<double>::infinity();
  int index = -1;
  if (first < 0) first = 0;
  const int end = std::min(last, std::min(xs.GetSize(), ys.GetSize()) - 1);
  Vector p(2);
  for (int i = first; i <= end; ++i) {
    *p.At(0) = *xs.At(i);
    *p.At(1) = *ys.At(i);
    const double d = PointLineDistance(p, l);
    if (d > best) {
      best = d;
      index = i;
    }
  }
  *out.At(0) = index;
  *out.At(1) = best;
}

// The interval tests need each segment to run from its lower to its higher coordinate on the axis.
// The last two catch t lying inside s, which the first two miss, as with 0..10 against 3..5.
bool ProjectionsOverlap(const int s[4], const int t[4], int axis) {
  const int k = axis == 0 ? 0 : 1;
  const int a1 = s[k], a2 = s[k + 2], b1 = t[k], b2 = t[k + 2];
  return (b1 <= a1 && a1 <= b2) || (b1 <= a2 && a2 <= b2) || (a1 <= b1 && b1 <= a2) ||
         (a1 <= b2 && b2 <= a2);
}

// One close end is enough: the smaller of the two distances is compared. Swapping s and t measures
// the other two ends.
bool EndNearLine(const int s[4], const int t[4], double threshold) {
  Vector ls(3), lt(3), p(2);
  LineThroughSegment(s, ls);
  LineThroughSegment(t, lt);
  *p.At(0) = s[2];
  *p.At(1) = s[3];
  const double d1 = PointLineDistance(p, lt);
  *p.At(0) = t[0];
  *p.At(1) = t[1];
  const double d2 = PointLineDistance(p, ls);
  return threshold > std::min(d1, d2);
}

// Relates the gap to the summed lengths, so the test does not depend on image scale: lengths 30
// and 20 with a gap of 10 give 0.2.
bool GapExceeds(const int s[4], const int t[4], double threshold) {
  const double gap = PointDistance(s + 2, t);
  const double lengths = PointDistance(s, s + 2) + PointDistance(t, t + 2);
  return gap / lengths > threshold;
}

void Linspace(double a, double b, int n, double* out) {
  if (n <= 0 || !out) return;
  if (n == 1) {
    out[0] = a;
    return;
  }
  const double step = (b - a) / (n - 1);
  for (int i = 0; i < n; ++i) out[i] = i * step + a;
}

// Quicksort with insertion sort for short ranges. Slot 0 is never touched, so both arrays need n +
// 1 entries; equal keys may change their relative order.
int SortWithIndex(int n, int* keys, int* index) {
  if (n <= 0) return 0;
  if (!keys || !index) return -1;
  for (int i = 1; i <= n; ++i) index[i] = i;
  constexpr int kStackRanges = 50;
  int stack[2 * kStackRanges];
  int top = 0;
  int l = 1, r = n;
  auto swap = [&](int a, int b) {
    std::swap(keys[a], keys[b]);
    std::swap(index[a], index[b]);
  };
  for (;;) {
    if (r - l < 7) {
      for (int j = l + 1; j <= r; ++j) {
        const int key = keys[j], idx = index[j];
        int i = j - 1;
        for (; i >= l && keys[i] > key; --i) {
          keys[i + 1] = keys[i];
          index[i + 1] = index[i];
        }
        keys[i + 1] = key;
        index[i + 1] = idx;
      }
      if (top == 0) return 0;
      r = stack[--top];
      l = stack[--top];
      continue;
    }
    const int m = (l + r) / 2;
    swap(m, l + 1);
    // These three swaps leave keys[l] <= keys[l + 1] <= keys[r]. The scans below have no bounds
    // checks and rely on those end values to stop them.
    if (keys[l] > keys[r]) swap(l, r);
    if (keys[l + 1] > keys[r]) swap(l + 1, r);
    if (keys[l] > keys[l + 1]) swap(l, l + 1);
    int i = l + 1, j = r;
    const int pivot = keys[l + 1], pivotIndex = index[l + 1];
    for (;;) {
      do ++i; while (keys[i] < pivot);
      do --j; while (keys[j] > pivot);
      if (j < i) break;
      swap(i, j);
    }
    // j is the pivot's final place, so neither remaining range includes it.
    keys[l + 1] = keys[j];
    index[l + 1] = index[j];
    keys[j] = pivot;
    index[j] = pivotIndex;
    if (top + 2 > 2 * kStackRanges) return -1;
    // The larger range is stacked and the smaller one handled next. The working range at least
    // halves with each push, which keeps the stack shallow.
    if (r - i + 1 >= j - l) {
      stack[top++] = i;
      stack[top++] = r;
      r = j - 1;
    } else {
      stack[top++] = l;
      stack[top++] = j - 1;
      l = i;
    }
  }
}

}  // namespace CardDewarpLib
