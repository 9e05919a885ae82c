// Card hypotheses: one group per side, scored; the corners of the best.
#include <algorithm>
#include <cmath>

#include "imaging/dewarp/card_dewarper.h"
#include "imaging/dewarp/checked.h"
#include "imaging/dewarp/geometry.h"

namespace CardDewarpLib {

// Scores every combination of up to three groups per side, at most 81, and keeps those above 0
// with the best in front. A side without groups yields no combination, so m_candidates ends empty,
// which RunPipeline reports as no card.
void CardDewarper::RankCandidates() {
  m_candidates.clear();
  const int mt = std::min<int>(static_cast<int>(m_groups[kTop].size()), 3);
  const int mb = std::min<int>(static_cast<int>(m_groups[kBottom].size()), 3);
  const int ml = std::min<int>(static_cast<int>(m_groups[kLeft].size()), 3);
  const int mr = std::min<int>(static_cast<int>(m_groups[kRight].size()), 3);
  std::vector<CardCandidate> all;
  for (int t = 0; t < mt; ++t)
    for (int b = 0; b < mb; ++b)
      for (int l = 0; l < ml; ++l)
        for (int r = 0; r < mr; ++r) all.push_back({t, b, l, r, ScoreCandidate(t, b, l, r), true});
  // Equal scores keep the enumeration order.
  std::stable_sort(all.begin(), all.end(),
                   [](const CardCandidate& a, const CardCandidate& b) { return a.score > b.score; });
  for (const CardCandidate& c : all)
    if (c.score > 0.0) m_candidates.push_back(c);
}

// Takes the start of the group's first segment and the end of its last. The group must hold at
// least one index.
void CardDewarper::GroupEndPoints(int side, int group, int out[4]) const {
  const SegmentGroup& g = m_groups[side][group];
  const std::vector<LineSegment>& table = m_sides[side];
  const LineSegment& first = table[g.indices.front()];
  const LineSegment& last = table[g.indices.back()];
  out[0] = first.seg[0];
  out[1] = first.seg[1];
  out[2] = last.seg[2];
  out[3] = last.seg[3];
}

bool CardDewarper::FindCorners(int t, int b, int l, int r, int out[8]) const {
  auto segment = [&](int side, int group, bool last) -> const int* {
    const SegmentGroup& g = m_groups[side][group];
    return m_sides[side][last ? g.indices.back() : g.indices.front()].seg;
  };
  // Corners come out as top-left, top-right, bottom-right, bottom-left. Each is met by end
  // segments of its two groups: top-right takes the last top segment and the first right one.
  const int* pairs[4][2] = {
      {segment(kTop, t, false), segment(kLeft, l, false)},
      {segment(kTop, t, true), segment(kRight, r, false)},
      {segment(kBottom, b, true), segment(kRight, r, true)},
      {segment(kBottom, b, false), segment(kLeft, l, true)},
  };
  Vector x(2);
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    IntersectSegments(pairs[k][0], pairs[k][1], x);
    if (!TruncToInt(*x.At(0), out[2 * k]) || !TruncToInt(*x.At(1), out[2 * k + 1])) {
      out[2 * k] = out[2 * k + 1] = 0;
      ok = false;  // parallel sides meet nowhere
    }
  }
  return ok;
}

// Rewards long edges relative to the outline and a large area. Example: a 300 x 200 card in a 400
// x 300 image with groups totalling 900 scores 0.1 * 900 / 1000 + 60000 / 120000 = 0.59. One
// penalty takes that to about -999.4, which RankCandidates drops.
double CardDewarper::ScoreCandidate(int t, int b, int l, int r) {
  constexpr double kPenalty = -1000.0;
  int c[8];
  if (!FindCorners(t, b, l, r, c)) return 5 * kPenalty;
  const int* TL = c;
  const int* TR = c + 2;
  const int* BR = c + 4;
  const int* BL = c + 6;
  int T[4], B[4], L[4], R[4];  // start x, y, end x, y of each group
  GroupEndPoints(kTop, t, T);
  GroupEndPoints(kBottom, b, B);
  GroupEndPoints(kLeft, l, L);
  GroupEndPoints(kRight, r, R);
  const double gt = m_groups[kTop][t].total, gb = m_groups[kBottom][b].total;
  const double gl = m_groups[kLeft][l].total, gr = m_groups[kRight][r].total;
  const double G = gt + gb + gl + gr;
  const double top = PointDistance(TL, TR), right = PointDistance(TR, BR);
  const double bottom = PointDistance(BR, BL), left = PointDistance(BL, TL);
  const double P = top + right + bottom + left;
  // Written as a negated test so that NaN fails too. The four sides, gt and gb are divisors below;
  // gl and gr are not, and a 0 there fails the coverage test instead.
  if (!(top > 0 && right > 0 && bottom > 0 && left > 0 && gt > 0 && gb > 0)) return 5 * kPenalty;
  const double W = m_workWidth, H = m_workHeight;
  double score = 0.1 * G / P + ((right + left) / 2 * (bottom + top) / 2) / (W * H);
  if (G / P > 1.1) score += kPenalty;
  if (G / P < 0.6) score += kPenalty;
  if (gt / top < 0.7 || gb / bottom < 0.7 || gl / left < 0.7 || gr / right < 0.7) score += kPenalty;
  // Penalises groups that start or end within 3 pixels of the image border along their own
  // direction.
  if (T[0] < 3 || W - T[2] < 3 || B[0] < 3 || W - B[2] < 3 || L[1] < 3 || H - L[3] < 3 || R[1] < 3 ||
      H - R[3] < 3)
    score += kPenalty;
  // A horizontal group may stick out past its corner by up to 5 % of its total: 10 pixels for a
  // total of 200.
  if ((TL[0] - T[0]) / gt > 0.05 || (T[2] - TR[0]) / gt > 0.05 || (BL[0] - B[0]) / gb > 0.05 ||
      (B[2] - BR[0]) / gb > 0.05)
    score += kPenalty;
  return score;
}

}  // namespace CardDewarpLib
