// The engine's steps on hand-computed cases: segments, groups, scores, models,
// background and warp.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "imaging/dewarp/card_dewarper.h"

namespace CardDewarpLib {

// Reaches the engine's steps with hand-made state.
struct CardDewarperProbe {
  // The engine is borrowed and must outlive the probe. A test writes the state that a step reads,
  // runs the step and then inspects what it left behind, so the order of calls within a test
  // matters.
  CardDewarper& e;
  // Enough for steps that need only the dimensions. Those that read pixels, such as Background and
  // Warp, need SetInput on the engine first.
  void WorkingSize(int w, int h) {
    e.m_workWidth = w;
    e.m_workHeight = h;
  }
  std::vector<EdgeString>& Strings() { return e.m_strings; }
  std::vector<LineSegment>& Segments() { return e.m_segments; }
  std::vector<LineSegment>& Side(int s) { return e.m_sides[s]; }
  std::vector<SegmentGroup>& Groups(int s) { return e.m_groups[s]; }
  void SplitStrings() { e.SplitStrings(); }
  void SelectSideSegments() { e.SelectSideSegments(); }
  int Order(int s, bool vertical) { return e.OrderSideSegments(e.m_sides[s], vertical); }
  int GroupSide(int s, bool vertical) { return e.GroupSide(s, vertical); }
  double Score(int t, int b, int l, int r) { return e.ScoreCandidate(t, b, l, r); }
  void Rank() { e.RankCandidates(); }
  std::vector<CardCandidate>& Candidates() { return e.m_candidates; }
  // The 3.0 is the sampling distance in pixels, the same value that Sample passes. InitModel also
  // fills the samples, so a model made here needs no separate call to Sample.
  bool InitModel(EdgeModel& m, int ax, int ay, int bx, int by, bool vertical, int n) {
    const int a[2] = {ax, ay}, b[2] = {bx, by};
    return e.InitModel(m, a, b, vertical, n, 3.0);
  }
  // The map belongs to the engine and is what Energy reads. Marks drawn into it last until the
  // next call, and WorkingSize must have been set before.
  Image* Map() {
    e.DrawGroupMap(0, 0, 2);  // a fresh cleared map of the working size
    return e.m_groupMap;
  }
  // The reference supplies the piece lengths that the model is compared with; passing the model
  // itself removes the length term.
  double Energy(const EdgeModel& m, const EdgeModel& ref) { return e.ModelEnergy(m, ref); }
  bool Sample(EdgeModel& m) { return e.SampleModel(m, 3.0); }
  EdgeModel* Models() { return e.m_models; }
  bool Outside() { return e.ModelsOutside(); }
  bool Resample(EdgeModel& m, int n) { return e.ResampleEqualArc(m, n); }
  void Background(EdgeModel* models) { e.EstimateBackground(e.m_input, models); }
  bool CardSize(EdgeModel* models, int& w, int& h) { return e.CardSize(models, w, h); }
  Image* Output() { return e.m_output; }
  Image* Input() { return e.m_input; }
  DewarpResult Warp(EdgeModel* models) { return e.Warp(models); }
};

}  // namespace CardDewarpLib

using namespace CardDewarpLib;

namespace {

EdgeString Line(std::vector<PointD> points) {
  EdgeString s;
  // The count has to be taken before the move below, which leaves the argument without its points.
  s.count = static_cast<int>(points.size());
  s.points = std::move(points);
  return s;
}

// A negative length stands for the distance between the ends. A caller can pass another one to
// separate the effect of length from that of position.
LineSegment Seg(int x1, int y1, int x2, int y2, double length = -1) {
  // Zeroes the fields not set below. The end points are stored twice, as x1..y2 and as seg, and
  // the two copies must agree.
  LineSegment s{};
  s.x1 = s.seg[0] = x1;
  s.y1 = s.seg[1] = y1;
  s.x2 = s.seg[2] = x2;
  s.y2 = s.seg[3] = y2;
  s.flag = 1;
  s.length = length >= 0 ? length : std::hypot(x2 - x1, y2 - y1);
  return s;
}

TEST(DewarpSteps, SplitStringsIntoSegments) {
  struct Want {
    int x1, y1, x2, y2, first, last;
    double length;
  };
  struct Case {
    const char* name;
    std::vector<PointD> points;
    std::vector<Want> segments;
  };
  std::vector<PointD> straight, corner, ten, tenPlus, four;
  for (int i = 0; i < 30; ++i) straight.push_back({0.5 + i, 5.5});
  // Points 0 to 19 run along y = 5.5 and points 20 to 39 run down x = 19.5. Point 19 is the corner
  // and goes to the second piece, so the first ends at point 18 with length 18 and the second runs
  // from y 5.5 to 25.5, length 20.
  for (int i = 0; i < 20; ++i) corner.push_back({0.5 + i, 5.5});
  for (int k = 0; k < 20; ++k) corner.push_back({19.5, 6.5 + k});
  // Four steps of 2.5 make exactly 10, and four of 2.5125 make 10.05: the limit itself is
  // excluded.
  for (int i = 0; i < 5; ++i) ten.push_back({0.5 + 2.5 * i, 0.5});
  for (int i = 0; i < 5; ++i) tenPlus.push_back({0.5 + 2.5125 * i, 0.5});
  // These points span 30 pixels, so it is their number and not their length that rules them out.
  for (int i = 0; i < 4; ++i) four.push_back({0.5 + 10 * i, 0.5});
  const Case cases[] = {
      {"four points: too few", four, {}},
      {"straight string of 30", straight, {{0, 5, 29, 5, 0, 29, 29.0}}},
      {"an L: split before the corner", corner, {{0, 5, 18, 5, 0, 18, 18.0}, {19, 5, 19, 25, 19, 39, 20.0}}},
      {"length exactly 10: dropped", ten, {}},
      {"length 10.05: kept", tenPlus, {{0, 0, 10, 0, 0, 4, 10.05}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardDewarper engine;
    CardDewarperProbe probe{engine};
    // The two-point string in front yields no segment but still takes place 0. The segments must
    // therefore name string 1, their position in the table and not among the strings used.
    probe.Strings() = {Line({{1.5, 1.5}, {2.5, 1.5}}), Line(c.points)};
    probe.SplitStrings();
    ASSERT_EQ(probe.Segments().size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      const LineSegment& s = probe.Segments()[i];
      const Want& w = c.segments[i];
      // End points are the string's coordinates cut to whole pixels, 29.5 to 29, while the length
      // further down is taken from the uncut ones.
      EXPECT_EQ(s.x1, w.x1);
      EXPECT_EQ(s.y1, w.y1);
      EXPECT_EQ(s.x2, w.x2);
      EXPECT_EQ(s.y2, w.y2);
      EXPECT_EQ(s.seg[0], w.x1);
      EXPECT_EQ(s.seg[3], w.y2);
      EXPECT_EQ(s.string, 1);
      EXPECT_EQ(s.first, w.first);
      EXPECT_EQ(s.last, w.last);
      EXPECT_NEAR(s.length, w.length, 1e-9);
    }
  }
}

// A segment must lie in a side's band and also run roughly along that side. The one from (20, 10)
// to (90, 190) is within the left band, but leans by atan(70 / 180), about 21 degrees, and is left
// out.
TEST(DewarpSteps, SideBandsAndOrder) {
  struct Case {
    LineSegment seg;
    bool top, bottom, left, right;
  };
  // Working image 320 x 200: top y2 < 30, bottom y1 >= 170, left x2 < 144, right x1 >= 176.
  const Case cases[] = {
      {Seg(300, 20, 100, 22), true, false, false, false},
      {Seg(100, 20, 300, 30), false, false, false, false},  // reaches y 30
      {Seg(10, 165, 200, 175), false, false, false, false}, // first end above the bottom band
      {Seg(10, 175, 200, 180), false, true, false, false},
      {Seg(20, 10, 25, 190), false, false, true, false},
      {Seg(20, 10, 90, 190), false, false, false, false},   // 21 degrees off the vertical
      {Seg(180, 190, 190, 12), false, false, false, true},
      {Seg(5, 5, 5, 25), false, false, true, false},        // vertical in the top band
  };
  CardDewarper engine;
  CardDewarperProbe probe{engine};
  probe.WorkingSize(320, 200);
  for (const Case& c : cases) {
    probe.Segments() = {c.seg};
    // The engine is reused for every case, so this step has to empty the four sides first, or
    // segments of earlier cases would be counted again.
    probe.SelectSideSegments();
    SCOPED_TRACE(std::to_string(c.seg.x1) + "," + std::to_string(c.seg.y1) + " " + std::to_string(c.seg.x2) + "," +
                 std::to_string(c.seg.y2));
    EXPECT_EQ(probe.Side(kTop).size(), c.top ? 1u : 0u);
    EXPECT_EQ(probe.Side(kBottom).size(), c.bottom ? 1u : 0u);
    EXPECT_EQ(probe.Side(kLeft).size(), c.left ? 1u : 0u);
    EXPECT_EQ(probe.Side(kRight).size(), c.right ? 1u : 0u);
  }
  // Oriented left to right and ordered along the side.
  probe.Side(kTop) = {Seg(300, 20, 100, 22), Seg(90, 12, 20, 10), Seg(150, 5, 250, 6)};
  ASSERT_EQ(probe.Order(kTop, false), 0);
  // The first two segments were given right to left and come back with their ends swapped; the
  // starts are then in order, 20, 100, 150.
  const int want[3][4] = {{20, 10, 90, 12}, {100, 22, 300, 20}, {150, 5, 250, 6}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(probe.Side(kTop)[i].seg[k], want[i][k]) << i;
  // The swap must reach both copies of the end points, x1..y2 as well as seg.
  EXPECT_EQ(probe.Side(kTop)[1].x1, 100);
  // For a vertical side the same rule works on y: ends run top to bottom and segments are ordered
  // by their upper end.
  probe.Side(kLeft) = {Seg(10, 190, 12, 100), Seg(11, 20, 11, 90)};
  ASSERT_EQ(probe.Order(kLeft, true), 0);
  EXPECT_EQ(probe.Side(kLeft)[0].y1, 20);
  EXPECT_EQ(probe.Side(kLeft)[1].y1, 100);
  EXPECT_EQ(probe.Side(kLeft)[1].y2, 190);
}

TEST(DewarpSteps, SideOrderKeepsEqualKeysInTableOrder) {
  // More segments than the insertion sort takes, with many equal starts.
  const int starts[12] = {50, 10, 50, 30, 50, 10, 70, 50, 20, 50, 10, 50};
  CardDewarper engine;
  CardDewarperProbe probe{engine};
  // The row number i takes no part in the ordering of a horizontal side, so it can serve as a
  // label for the original place.
  for (int i = 0; i < 12; ++i) probe.Side(kTop).push_back(Seg(starts[i], i, starts[i] + 40, i));
  ASSERT_EQ(probe.Order(kTop, false), 0);
  // The three starts at 10 come first as rows 1, 5, 10, then 20, 30, the six starts at 50 in table
  // order, and 70 last.
  const int wantRows[12] = {1, 5, 10, 8, 3, 0, 2, 4, 7, 9, 11, 6};  // y1 names the original place
  for (int i = 0; i < 12; ++i) EXPECT_EQ(probe.Side(kTop)[i].y1, wantRows[i]) << i;
}

TEST(DewarpSteps, CollinearGroups) {
  struct Case {
    const char* name;
    std::vector<LineSegment> table;
    bool vertical;
    // 0 when at least one group was found, 3 when there is none, which includes an empty side.
    int result;
    std::vector<std::vector<int>> groups;  // by decreasing total
  };
  // Group members are places in the table. A chain needs pieces that do not overlap along the
  // side, a gap of at most half their summed lengths, and nearly one line. A long segment also
  // stands alone, so 100 with a partner of 40 gives totals 140 and 100. In the branch, segments 1
  // and 2 overlap in x and cannot share a chain, so the totals are 40 + 20 and 40 + 8.
  const Case cases[] = {
      {"two pieces of one edge", {Seg(0, 10, 40, 10), Seg(50, 10, 90, 10)}, false, 0, {{0, 1}}},
      {"overlapping along x", {Seg(0, 10, 40, 10), Seg(30, 11, 90, 11)}, false, 3, {}},
      {"gap of half the lengths", {Seg(0, 10, 20, 10), Seg(40, 10, 60, 10)}, false, 0, {{0, 1}}},
      {"gap just over half", {Seg(0, 10, 20, 10), Seg(41, 10, 61, 10)}, false, 3, {}},
      {"turned by 27 degrees", {Seg(0, 10, 40, 10), Seg(50, 10, 90, 30)}, false, 3, {}},
      {"too far off the line", {Seg(0, 10, 40, 10), Seg(50, 16, 90, 16)}, false, 3, {}},
      {"one long segment", {Seg(0, 10, 100, 10)}, false, 0, {{0}}},
      {"a long segment with a partner: chained and alone", {Seg(0, 10, 100, 10), Seg(110, 10, 150, 10)}, false, 0,
       {{0, 1}, {0}}},
      {"one short segment", {Seg(0, 10, 30, 10)}, false, 3, {}},
      {"equal totals keep their order", {Seg(0, 10, 100, 10), Seg(0, 50, 100, 50)}, false, 0, {{0}, {1}}},
      {"a branch: both chains", {Seg(0, 10, 40, 10), Seg(50, 10, 70, 10), Seg(52, 12, 60, 12)}, false, 0,
       {{0, 1}, {0, 2}}},
      {"a vertical side", {Seg(10, 0, 10, 40), Seg(10, 50, 10, 90)}, true, 0, {{0, 1}}},
      {"an empty side", {}, false, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardDewarper engine;
    CardDewarperProbe probe{engine};
    // The same side is used for all cases: its index only picks the tables, and the flag decides
    // the direction.
    probe.Side(kLeft) = c.table;
    ASSERT_EQ(probe.GroupSide(kLeft, c.vertical), c.result);
    const std::vector<SegmentGroup>& g = probe.Groups(kLeft);
    ASSERT_EQ(g.size(), c.groups.size());
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_EQ(g[i].indices, c.groups[i]) << "group " << i;
      EXPECT_EQ(g[i].count, static_cast<int>(c.groups[i].size()));
      // Recomputed from the members, so a chain that lost or repeated a length would show even
      // with the right indices.
      double total = 0;
      for (int k : c.groups[i]) total += c.table[k].length;
      EXPECT_DOUBLE_EQ(g[i].total, total);
      EXPECT_DOUBLE_EQ(g[i].total2, total);
    }
  }
}

TEST(DewarpSteps, ManyEqualGroupTotalsKeepTheOrderFound) {
  // Parallel long segments overlap along x, so each is a group of its own,
  // all of total 100.
  CardDewarper engine;
  CardDewarperProbe probe{engine};
  // Rows only 2 apart are close enough to pass as one line, so the overlap is what keeps these
  // segments from being chained.
  for (int i = 0; i < 40; ++i) probe.Side(kTop).push_back(Seg(0, 2 * i, 100, 2 * i));
  // Added last but longest, so the ordering by total has to move it past 40 equal entries.
  probe.Side(kTop).push_back(Seg(0, 200, 150, 200));
  ASSERT_EQ(probe.GroupSide(kTop, false), 0);
  const std::vector<SegmentGroup>& g = probe.Groups(kTop);
  ASSERT_EQ(g.size(), 41u);
  EXPECT_EQ(g[0].indices, std::vector<int>{40});  // the longest first
  // Equal totals must stay in the order found: group i holds segment i - 1.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(g[i].indices, std::vector<int>{i - 1}) << i;
}

TEST(DewarpSteps, CandidateScores) {
  struct Case {
    const char* name;
    LineSegment top;
    bool positive;
    double score;  // checked when positive
  };
  // The other three sides describe a card of 240 x 140 in a 320 x 200 image, so the first score is
  // 0.1 + 33600 / 64000 = 0.625. In the last case the length is set to 240, exactly the card's
  // width, so that a lack of coverage cannot be the cause and the overshoot past the corner at x =
  // 40 decides.
  const Case cases[] = {
      {"groups along the whole rectangle", Seg(40, 30, 280, 30), true, 0.1 + (140.0 * 240.0) / (320.0 * 200.0)},
      {"top covering 150 of 240", Seg(40, 30, 190, 30), false, 0},
      {"top starting 2 from the border", Seg(2, 30, 280, 30), false, 0},
      {"top reaching 20 past the corner", Seg(20, 30, 280, 30, 240.0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardDewarper engine;
    CardDewarperProbe probe{engine};
    probe.WorkingSize(320, 200);
    probe.Side(kTop) = {c.top};
    probe.Side(kBottom) = {Seg(40, 170, 280, 170)};
    probe.Side(kLeft) = {Seg(40, 30, 40, 170)};
    probe.Side(kRight) = {Seg(280, 30, 280, 170)};
    // The groups have to exist before scoring, since Score takes one group index per side. The
    // comparison relies on the two horizontal sides having smaller values than kLeft.
    for (int s = 0; s < 4; ++s) ASSERT_EQ(probe.GroupSide(s, s >= kLeft), 0);
    const double score = probe.Score(0, 0, 0, 0);
    if (c.positive) {
      EXPECT_NEAR(score, c.score, 1e-12);
    } else {
      EXPECT_LT(score, 0);
    }
    // A negative score means rejection, and a rejected combination must not reach the candidate
    // list.
    probe.Rank();
    EXPECT_EQ(probe.Candidates().size(), c.positive ? 1u : 0u);
  }
}

TEST(DewarpSteps, ModelSamplesAndEnergy) {
  CardDewarper engine;
  CardDewarperProbe probe{engine};
  probe.WorkingSize(320, 200);
  EdgeModel left, top;
  // 140 pixels in 10 pieces are 14 each, and 14 / 3 rounds down to 4 samples per piece: 10 * 4 + 1
  // = 41.
  ASSERT_TRUE(probe.InitModel(left, 40, 30, 40, 170, true, 11));
  EXPECT_EQ(left.count, 11);
  EXPECT_DOUBLE_EQ(left.points[1].y, 44.0);  // every 14 pixels
  EXPECT_EQ(left.sampleCount, 41);           // 4 per piece and the last point
  // One piece of 240 gives 240 / 3 = 80 samples and the end point.
  ASSERT_TRUE(probe.InitModel(top, 40, 30, 280, 30, false, 2));
  EXPECT_EQ(top.sampleCount, 81);
  EXPECT_DOUBLE_EQ(top.Length(), 240.0);

  struct Case {
    const char* name;
    std::vector<int> markedRows;  // rows of marks across the map
    double energy;
  };
  // The distance term is the mean, not the sum, of squared distances to the nearest mark. The
  // model lies on row 30, so rows 23 and 39 are 7 and 9 away and the nearer gives 49. The search
  // stops at 30 pixels, which makes 900 the most a sample can cost.
  const Case cases[] = {
      {"samples on marks", {30}, 0.0},
      {"marks 7 above and 9 below", {23, 39}, 49.0},
      {"marks only 31 away", {61}, 900.0},  // no sample sees a mark: the search limit squared
      {"no marks", {}, 900.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case, so that marks of the previous one do not linger.
    Image* map = probe.Map();
    ASSERT_NE(map, nullptr);
    for (int row : c.markedRows)
      for (int x = 0; x < 320; ++x) map->rows[row][x] = 255;
    EXPECT_DOUBLE_EQ(probe.Energy(top, top), c.energy);
  }
  // Bend: a right angle costs 200 (pi/2)^2; a longer piece costs through the length term.
  EdgeModel bent;
  bent.points = {{10, 10}, {10, 20}, {20, 20}};
  bent.count = 3;
  EdgeModel reference = bent;
  // On a cleared map the distance term is fixed at 900, so anything above that comes from bend and
  // length.
  probe.Map();
  EXPECT_NEAR(probe.Energy(bent, reference), 900.0 + 200 * std::pow(3.141592653589793 / 2, 2), 1e-9);
  // The points are changed on a copy, so the reference keeps its two pieces of 10. The bend is
  // still a right angle, and only the length term grows.
  EdgeModel stretched = reference;
  stretched.points[2] = {30, 20};  // piece 2 from 10 to 20 long: |400 - 100| / 100 = 3, over 2 pieces
  EXPECT_NEAR(probe.Energy(stretched, reference), 900.0 + 200 * std::pow(3.141592653589793 / 2, 2) + 100 * 1.5, 1e-9);
  // The first piece now has length 0 in the model and in the reference, so neither its direction
  // nor its relative change in length can be formed by a plain division.
  EdgeModel collapsed = reference;
  collapsed.points[1] = collapsed.points[0];  // coincident points: no number, no fault
  EXPECT_TRUE(std::isfinite(probe.Energy(collapsed, collapsed)));
}

TEST(DewarpSteps, ModelsThrownFarAwayStayBounded) {
  struct Case {
    const char* name;
    std::vector<PointD> points;
    size_t maxSamples;
  };
  // At one sample every 3 pixels the first model would take over 330,000 samples; the limit here
  // is 10000. For infinite or NaN lengths no sample count can be computed, and converting one to
  // an integer would be undefined, so such pieces must be caught before that.
  const Case cases[] = {
      {"a piece a million pixels long", {{10, 10}, {10, 20}, {1e6, 20}, {1e6, 40}}, 10000},
      {"a piece without end", {{10, 10}, {INFINITY, 10}, {30, 10}}, 2},
      {"a piece of no number", {{10, 10}, {NAN, NAN}, {30, 10}}, 2},
      {"a point", {{5, 5}, {5, 5}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardDewarper engine;
    CardDewarperProbe probe{engine};
    probe.WorkingSize(320, 200);
    EdgeModel m;
    m.points = c.points;
    // The points are filled by hand, so the count has to be set with them before sampling.
    m.count = static_cast<int>(c.points.size());
    ASSERT_TRUE(probe.Sample(m));
    EXPECT_LE(m.samples.size(), c.maxSamples);
    EXPECT_GE(m.samples.size(), 1u);
    probe.Map();
    const double e = probe.Energy(m, m);
    // An infinite energy would pass, a NaN would not: every comparison with NaN is false, so it
    // could not be ranked against other energies.
    EXPECT_FALSE(std::isnan(e));
  }
}

TEST(DewarpSteps, ModelsOutsideTheWorkingImage) {
  struct Case {
    double x, y;
    bool outside;
  };
  // Inside means 0 <= x < 320 and 0 <= y < 200: the lower limits belong to the image and the upper
  // ones do not. NaN satisfies no comparison, so a test written only as "below 0 or beyond the
  // limit" would let it through.
  const Case cases[] = {{-2, 100, true}, {0, 100, false}, {319.9, 100, false}, {320, 100, true},
                        {100, 200, true}, {NAN, 100, true}, {100, INFINITY, true}};
  for (const Case& c : cases) {
    CardDewarper engine;
    CardDewarperProbe probe{engine};
    probe.WorkingSize(320, 200);
    EdgeModel* m = probe.Models();
    ASSERT_TRUE(probe.InitModel(m[kTop], 40, 30, 280, 30, false, 2));
    ASSERT_TRUE(probe.InitModel(m[kBottom], 280, 170, 40, 170, false, 2));
    ASSERT_TRUE(probe.InitModel(m[kLeft], 40, 30, 40, 170, true, 11));
    ASSERT_TRUE(probe.InitModel(m[kRight], 280, 30, 280, 170, true, 11));
    // All four models must pass first, so that the later answer depends only on the moved point.
    EXPECT_FALSE(probe.Outside());
    // Point 5 is in the middle of the 11, so a check of the corners alone would miss it.
    m[kLeft].points[5] = {c.x, c.y};
    EXPECT_EQ(probe.Outside(), c.outside) << c.x << "," << c.y;
  }
}

TEST(DewarpSteps, EqualArcResampling) {
  CardDewarper engine;
  CardDewarperProbe probe{engine};
  struct Case {
    const char* name;
    std::vector<PointD> points;
    int n;
    std::vector<PointD> want;
  };
  // n counts points with both ends, so the step is the total length / (n - 1). In the second case
  // that is 20 / 4 = 5, and 5 along the direction (-0.6, -0.8) from (0, 10) gives (-3, 6). In the
  // third the step of 3 has to pass over several pieces of 1 before it is used up.
  const Case cases[] = {
      {"straight", {{0, 0}, {0, 8}}, 5, {{0, 0}, {0, 2}, {0, 4}, {0, 6}, {0, 8}}},
      {"last piece up and to the left", {{0, 0}, {0, 10}, {-6, 2}}, 5, {{0, 0}, {0, 5}, {0, 10}, {-3, 6}, {-6, 2}}},
      {"pieces shorter than the step", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {9, 0}}, 4, {{0, 0}, {3, 0}, {6, 0}, {9, 0}}},
      {"round a corner", {{0, 0}, {4, 0}, {4, 4}}, 3, {{0, 0}, {4, 0}, {4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeModel m;
    m.points = c.points;
    m.count = static_cast<int>(c.points.size());
    ASSERT_TRUE(probe.Resample(m, c.n));
    // The result goes to samples, where it replaces the samples used for the energy; the expected
    // values are not looked up in points.
    ASSERT_EQ(m.samples.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR(m.samples[i].x, c.want[i].x, 1e-9) << i;
      EXPECT_NEAR(m.samples[i].y, c.want[i].y, 1e-9) << i;
    }
  }
  EdgeModel point;
  point.points = {{3, 3}, {3, 3}};
  // Both points coincide, so the total length is 0 and there is no direction to step along; the
  // call must report failure.
  EXPECT_FALSE(probe.Resample(point, 5));  // no length to divide
}

// A 640 x 400 grey page whose samples vary in both directions.
std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> page(640 * 400);
  // Values change with both column and row, so reading the wrong place gives different samples
  // over the page.
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 640; ++x) page[y * 640 + x] = static_cast<uint8_t>((x * 3 + y * 5 + (x * y) % 17) % 256);
  return page;
}

// The four models share their corners; top and bottom run left to right, the sides top to bottom.
// The helper returns void because ASSERT_TRUE needs that, and a failure here leaves only the
// helper, not the calling test.
void StraightModels(CardDewarperProbe& probe, EdgeModel* m, int x0, int y0, int x1, int y1, int lean = 0) {
  ASSERT_TRUE(probe.InitModel(m[kTop], x0, y0, x1, y0, false, 2));
  ASSERT_TRUE(probe.InitModel(m[kBottom], x0 + lean, y1, x1 + lean, y1, false, 2));
  ASSERT_TRUE(probe.InitModel(m[kLeft], x0, y0, x0 + lean, y1, true, 11));
  ASSERT_TRUE(probe.InitModel(m[kRight], x1, y0, x1 + lean, y1, true, 11));
}

TEST(DewarpSteps, WarpOfStraightModels) {
  const std::vector<uint8_t> page = Pattern();
  struct Case {
    const char* name;
    int lean;  // the bottom corners lie this far right of the top ones
    int x0, y0, wc, hc;
  };
  const Case cases[] = {
      {"upright", 0, 80, 60, 480, 280},
      {"leaning sides", 49, 105, 60, 480, 284},  // hypot(49, 280) = 284.26; centre 344.5 rounds up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardDewarper engine;
    ASSERT_EQ(engine.SetInput(page.data(), 640, 400, 1), kDewarpOk);
    CardDewarperProbe probe{engine};
    EdgeModel m[4];
    StraightModels(probe, m, 80, 60, 560, 340, c.lean);
    int wc, hc;
    // The models must be measured before Warp is checked, since the size fixes the rectangle
    // examined below.
    ASSERT_TRUE(probe.CardSize(m, wc, hc));
    EXPECT_EQ(wc, c.wc);
    EXPECT_EQ(hc, c.hc);
    // A marker value: pixels outside the card's rectangle must still hold 7, so Warp may write
    // only inside it.
    FillImage(probe.Output(), 7);
    ASSERT_EQ(probe.Warp(m), kDewarpOk);
    const Image* out = probe.Output();
    // The output height is an arc length and can exceed the 280 rows between the corners. For the
    // leaning case the shift is (280 - 284) / 2 = -2, so the card starts at row 58.
    const int y0 = c.y0 + (280 - c.hc) / 2;  // centred on the sides' centroids
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 640; ++x) {
        const int i = y - y0, j = x - c.x0;
        if (i < 0 || i >= c.hc || j < 0 || j >= c.wc) {
          ASSERT_EQ(out->rows[y][x], 7) << x << "," << y;
          continue;
        }
        // Row i runs between the i-th points of equal arc on the two sides.
        const double t = i / double(c.hc - 1), u = j / double(c.wc - 1);
        // The source point moves along the left side by t and then across by u. Its largest x is
        // 80 + 49 + 480 = 609, well inside the page, so the sampler's zero for outside positions
        // never enters the comparison.
        const double lx = 80 + c.lean * t, ly = 60 + 280 * t;
        const double sx = lx + u * 480, sy = ly;
        const int want = SampleBicubicGray(probe.Input(), sx, sy);
        // One level of difference leaves room for rounding in the positions Warp computes.
        ASSERT_NEAR(out->rows[y][x], want, 1) << x << "," << y;
      }
  }
}

TEST(DewarpSteps, CardSizeAndBackground) {
  struct Size {
    double leftLength, rightLength;
    int hc;
    bool ok;
  };
  // The height is the mean of the two side lengths with halves rounded up: 280.4 and 280.5 average
  // 280.45 and give 280, while 280.4 and 280.6 average 280.5 and give 281.
  const Size sizes[] = {{279.4, 280.2, 280, true}, {280.4, 280.5, 280, true}, {280.4, 280.6, 281, true},
                        {1.0, 1.2, 1, false}};
  std::vector<uint8_t> grey(640 * 400, 200);
  for (const Size& s : sizes) {
    CardDewarper engine;
    ASSERT_EQ(engine.SetInput(grey.data(), 640, 400, 1), kDewarpOk);
    CardDewarperProbe probe{engine};
    EdgeModel* m = probe.Models();
    StraightModels(probe, m, 80, 60, 560, 340);
    // Stretches each side from y = 60 in ten equal pieces, so that the left and right lengths
    // differ as the table asks.
    for (int k = 0; k < 11; ++k) {
      m[kLeft].points[k].y = 60 + s.leftLength * k / 10;
      m[kRight].points[k].y = 60 + s.rightLength * k / 10;
    }
    if (!s.ok) m[kTop].points.back().x = m[kBottom].points.back().x = 80.5;  // a card of one pixel
    int wc = 0, hc = 0;
    EXPECT_EQ(probe.CardSize(m, wc, hc), s.ok) << s.leftLength;
    // The height is written even when the size is refused: the last row expects 1 together with a
    // false result.
    EXPECT_EQ(hc, s.hc) << s.leftLength;
    if (s.ok) {
      EXPECT_EQ(wc, 480);
    }
  }
  // A uniform page gives its own colour whatever the draws.
  std::vector<uint8_t> colour(640 * 400 * 3);
  // The channels hold 10, 20 and 30, so exchanged channels would show.
  for (size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<uint8_t>(10 * (i % 3 + 1));
  for (uint32_t seed : {0u, 1u, 77u, 0xFFFFFFFFu}) {
    CardDewarper engine;
    engine.SetRandomSeed(seed);
    ASSERT_EQ(engine.SetInput(grey.data(), 640, 400, 1), kDewarpOk);
    CardDewarperProbe probe{engine};
    StraightModels(probe, probe.Models(), 80, 60, 560, 340);
    // Needs the input image and all four models in place, as the step is given both.
    probe.Background(probe.Models());
    EXPECT_EQ(engine.Background()[0], 200);
    CardDewarper rgb;
    rgb.SetRandomSeed(seed);
    ASSERT_EQ(rgb.SetInput(colour.data(), 640, 400, 3), kDewarpOk);
    CardDewarperProbe p2{rgb};
    // The colour engine is separate from the grey one, so it needs its own models before its
    // background can be estimated.
    StraightModels(p2, p2.Models(), 80, 60, 560, 340);
    p2.Background(p2.Models());
    EXPECT_EQ(rgb.Background()[0], 10);
    EXPECT_EQ(rgb.Background()[1], 20);
    EXPECT_EQ(rgb.Background()[2], 30);
  }
}

}  // namespace
