// Plane geometry of the dewarping engine. Points are Vectors of 2 (x, y),
// lines Vectors of 3 (a, b, c of ax + by + c = 0); a segment is x1, y1, x2, y2
// from its first end point to its second.
#pragma once

#include "imaging/dewarp/arrays.h"

namespace CardDewarpLib {

double Dot2(const double p[2], const double q[2]);
double Norm2(const double p[2]);
double PointDistance(Vector& p, Vector& q);
double PointDistance(const int p[2], const int q[2]);
void LineThroughPoints(Vector& p, Vector& q, Vector& out);
void LineThroughSegment(const int s[4], Vector& out);
void LineThroughSegment(const double s[4], Vector& out);
// Parallel lines (determinant exactly 0) give (+inf, +inf).
void IntersectLines(Vector& l1, Vector& l2, Vector& out);
void IntersectSegments(const int s[4], const int t[4], Vector& out);
void IntersectSegments(const double s[4], const double t[4], Vector& out);
double PointLineDistance(Vector& p, Vector& l);
// Acute angle between two directions, 0 .. pi/2.
double AngleBetween(Vector& u, Vector& v);
// out = (index, distance) of the point of xs/ys in [first, last] farthest from
// l; the first of equal distances wins; (-1, -inf) when there is none. The
// range is cut to the points that exist.
void FarthestPointFromLine(Vector& l, Vector& xs, Vector& ys, int first, int last, Vector& out);
// Inclusive overlap of the x (axis 0) or y extents of two segments.
bool ProjectionsOverlap(const int s[4], const int t[4], int axis);
bool EndNearLine(const int s[4], const int t[4], double threshold);
bool GapExceeds(const int s[4], const int t[4], double threshold);
// n evenly spaced values from a to b (n = 1: just a; n <= 0: nothing).
void Linspace(double a, double b, int n, double* out);
// Sorts keys[1..n] ascending, index[1..n] receiving their former 1-based
// positions. Returns 0, or -1 when the range stack of 50 overflows.
int SortWithIndex(int n, int* keys, int* index);

}  // namespace CardDewarpLib
