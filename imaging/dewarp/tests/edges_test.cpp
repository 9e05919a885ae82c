// Edge detection and linking on small synthetic images.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "imaging/dewarp/edges.h"

using namespace CardDewarpLib;

namespace {

struct ImageDeleter {
  void operator()(Image* i) const { FreeImage(i); }
};
using ImagePtr = std::unique_ptr<Image, ImageDeleter>;

ImagePtr Grey(int w, int h, uint8_t value) {
  ImagePtr img(CreateImage(w, h, 8, 1, 1));
  FillImage(img.get(), value);
  return img;
}

// Kernel entry i is the weight at distance i from the centre, so {243, 162, 42, 4} covers seven
// pixels. A sigma that is zero, negative, NaN or infinite must yield an empty kernel.
TEST(EdgeDetection, GaussianKernel) {
  struct Case {
    double sigma;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {1.0, {243, 162, 42, 4}},
      {0.0, {}},
      {-1.0, {}},
      {NAN, {}},
      {INFINITY, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(GaussianKernel(c.sigma, true), c.want) << c.sigma;
  EXPECT_EQ(GaussianKernel(0.1, true).size(), 1u);   // no weight at distance 1
  EXPECT_EQ(GaussianKernel(50.0, true).size(), 13u);  // capped
  SeparableFilter f;
  ASSERT_TRUE(f.Build(GaussianKernel(1.0, true)));
  // The centre counts once and the others twice: 243 + 2 * (162 + 42 + 4) = 659, over 2 * 4 - 1 =
  // 7 pixels.
  EXPECT_EQ(f.total, 659u);
  EXPECT_EQ(f.fullWidth, 7);
  // Entry i is the total less the weights from distance i outwards, which is what remains when one
  // side of the window is cut off there: at i = 2 that is 659 - (42 + 4) = 613.
  EXPECT_EQ(f.partial, (std::vector<uint16_t>{659 - 451, 659 - 208, 659 - 46, 659 - 4}));
  EXPECT_EQ(f.Product(100, 0), 589u);
  EXPECT_FALSE(f.Build({}));
}

// Within three pixels of a border part of the window falls outside the image. The lost weight must
// be made up for, or the level would sink there; a rise of up to 25533 - 25516 = 17 is accepted.
TEST(EdgeDetection, UniformImageSmoothsToItsLevelIncludingTheBorders) {
  for (int channels : {1, 3}) {
    ImagePtr img(CreateImage(20, 15, 8, channels, 1));
    FillImage(img.get(), 100);
    ImagePtr s(SmoothImage(img.get(), 1.0, 1));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->bits, 16);
    for (int y = 0; y < 15; ++y)
      for (int x = 0; x < 20; ++x) {
        const int v = Get16(s->rows[y], x);
        const bool inner = x >= 3 && x < 17 && y >= 3 && y < 12;
        if (inner) {
          ASSERT_EQ(v, 25516) << x << "," << y;
        } else {
          ASSERT_GE(v, 25516) << x << "," << y;
          ASSERT_LE(v, 25533) << x << "," << y;
        }
      }
  }
  // Too few rows for the ring, and unsupported inputs.
  EXPECT_EQ(SmoothImage(Grey(20, 6, 100).get(), 1.0, 1), nullptr);
  EXPECT_EQ(SmoothImage(Grey(20, 15, 100).get(), 1.0, 2), nullptr);
  EXPECT_EQ(SmoothImage(nullptr, 1.0, 1), nullptr);
}

// Edge image of a grey image through the detector's own stages.
ImagePtr EdgeImage(const Image* img, uint16_t threshold = 2) {
  // Runs smoothing, gradient and suppression in that order, each on the result of the one before.
  // The gradient goes to a 32-bit and an 8-bit image of the input's size, and a failed smoothing,
  // allocation or gradient gives null.
  ImagePtr s(SmoothImage(img, 1.0, 1));
  ImagePtr m(CreateImage(img->width, img->height, 32, 1, 1));
  ImagePtr d(CreateImage(img->width, img->height, 8, 1, 1));
  if (!s || !m || !d || !ComputeGradient(s.get(), m.get(), d.get(), 1)) return nullptr;
  return ImagePtr(SuppressNonMaxima(m.get(), d.get(), threshold));
}

// A step of one grey level must vanish, while the larger steps must give a single line one pixel
// wide, whether the level rises or falls.
TEST(EdgeDetection, StepsAboveTheThresholdAndTheTieRule) {
  struct Case {
    const char* name;
    bool vertical;  // step between columns 9 and 10, else rows 9 and 10
    uint8_t low, high;
    bool detected;
  };
  const Case cases[] = {
      {"vertical 0->1", true, 0, 1, false},
      {"vertical 0->100", true, 0, 100, true},
      {"vertical 100->0", true, 100, 0, true},
      {"horizontal 0->1", false, 0, 1, false},
      {"horizontal 30->200", false, 30, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr img = Grey(20, 20, c.low);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x)
        if ((c.vertical ? x : y) >= 10) img->rows[y][x] = c.high;
    ImagePtr e = EdgeImage(img.get());
    ASSERT_TRUE(e);
    int count = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x)
        if (e->rows[y][x]) {
          ++count;
          // Equal magnitudes on both sides of the step: the right (lower) pixel wins.
          EXPECT_EQ(c.vertical ? x : y, 10) << x << "," << y;
          // The high four bits hold a strength, which must not be zero here, and the low four a
          // direction sector.
          EXPECT_GE(e->rows[y][x] & 0xF0, 16);
          const int sector = e->rows[y][x] & 15;
          if (c.vertical) {
            // The gradient of a vertical step runs along x. It can point either way and fall just
            // to one side or the other of the axis, hence the two pairs of neighbouring sectors,
            // 15 and 0, 7 and 8.
            EXPECT_TRUE(sector == 0 || sector == 15 || sector == 7 || sector == 8) << sector;
          } else {
            EXPECT_TRUE(sector == 3 || sector == 4 || sector == 11 || sector == 12) << sector;
          }
        }
    EXPECT_EQ(count > 0, c.detected);
    if (c.detected) {
      // One pixel in each row or column except the outer two, 20 - 2 = 18, since the outermost
      // carry no edges.
      EXPECT_EQ(count, 18);  // every inner row or column
    }
  }
}

// Three-pixel squares of 10 and 220 put strong steps right up to the border, so the zeros there
// must come from the border rule; the inner count shows that the picture has edges at all.
TEST(EdgeDetection, OuterRowsAndColumnsCarryNoEdges) {
  ImagePtr img = Grey(24, 18, 0);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) img->rows[y][x] = ((x / 3 + y / 3) % 2) ? 220 : 10;
  ImagePtr e = EdgeImage(img.get());
  ASSERT_TRUE(e);
  int inner = 0;
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) {
      if (x == 0 || y == 0 || x == 23 || y == 17) {
        EXPECT_EQ(e->rows[y][x], 0) << x << "," << y;
      } else if (e->rows[y][x]) {
        ++inner;
      }
    }
  EXPECT_GT(inner, 0);
}

// An edge image from a picture: '#' marks an edge pixel.
ImagePtr Picture(const std::vector<std::string>& rows) {
  // The first row sets the width, so every other row has to be as long.
  const int h = static_cast<int>(rows.size()), w = static_cast<int>(rows[0].size());
  ImagePtr img(CreateImage(w, h, 8, 1, 1));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->rows[y][x] = rows[y][x] == '#' ? 0x25 : 0;
  return img;
}

struct Expected {
  // For an open string this is one less than its pixels, 9 for a line of 10; a closed one counts
  // them all, 12 for the 4 x 4 outline. A lone pixel counts 1.
  int count;
  int closed;
  // Points are pixel centres: column 2, row 1 is {2.5, 1.5}.
  PointD first, second, last;  // last = the final written point
};

// The two T shapes show how branches are treated. With a stem of three pixels the bar stays whole
// and keeps the junction. With a stem of six, the junction pixel at column 9, row 1 belongs to no
// string, and the three strings that remain are each written from the free end towards it.
TEST(EdgeLinking, StringsOfSmallPictures) {
  struct Case {
    const char* name;
    std::vector<std::string> picture;
    std::vector<Expected> strings;
  };
  const Case cases[] = {
      {"horizontal line of 10",
       {"..............",
        "..##########..",
        ".............."},
       {{9, 0, {2.5, 1.5}, {3.5, 1.5}, {11.5, 1.5}}}},
      {"4 x 4 outline",
       {"........",
        "..####..",
        "..#..#..",
        "..#..#..",
        "..####..",
        "........"},
       {{12, 1, {2.5, 1.5}, {3.5, 1.5}, {2.5, 2.5}}}},
      {"single pixel",
       {".....",
        "..#..",
        "....."},
       {{1, 0, {2.5, 1.5}, {2.5, 1.5}, {2.5, 1.5}}}},
      {"L: the corner is a middle pixel",
       {".......",
        ".#.....",
        ".#.....",
        ".###...",
        "......."},
       {{4, 0, {1.5, 1.5}, {1.5, 2.5}, {3.5, 3.5}}}},
      {"diagonal line",
       {"......",
        ".#....",
        "..#...",
        "...#..",
        "......"},
       {{2, 0, {1.5, 1.5}, {2.5, 2.5}, {3.5, 3.5}}}},
      {"T with a short stem: the stem is cut off",
       {"...................",
        "..###############..",
        ".........#.........",
        ".........#.........",
        ".........#.........",
        "..................."},
       {{14, 0, {2.5, 1.5}, {3.5, 1.5}, {16.5, 1.5}}, {2, 0, {9.5, 4.5}, {9.5, 3.5}, {9.5, 2.5}}}},
      {"T with three long branches: the junction is cut out",
       {"...................",
        "..###############..",
        ".........#.........",
        ".........#.........",
        ".........#.........",
        ".........#.........",
        ".........#.........",
        ".........#.........",
        "..................."},
       {{6, 0, {2.5, 1.5}, {3.5, 1.5}, {8.5, 1.5}},
        {6, 0, {16.5, 1.5}, {15.5, 1.5}, {10.5, 1.5}},
        {5, 0, {9.5, 7.5}, {9.5, 6.5}, {9.5, 2.5}}}},
      {"blank", {"....", "....", "...."}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr edges = Picture(c.picture);
    ImagePtr labels(CreateImage(edges->width, edges->height, 32, 1, 1));
    EdgeLinker linker;
    std::vector<StringRecord> records;
    const int n = linker.LinkEdges(edges.get(), labels.get(), records);
    ASSERT_EQ(n, static_cast<int>(c.strings.size()));
    std::vector<EdgeString> strings;
    // Records and strings run in the same order, so records[i] describes strings[i] below.
    ASSERT_TRUE(ExtractStrings(labels.get(), records, strings));
    ASSERT_EQ(strings.size(), c.strings.size());
    for (size_t i = 0; i < strings.size(); ++i) {
      SCOPED_TRACE("string " + std::to_string(i));
      const Expected& want = c.strings[i];
      const EdgeString& got = strings[i];
      EXPECT_EQ(got.count, want.count);
      EXPECT_EQ(records[i].closed, want.closed);
      ASSERT_GE(got.points.size(), 1u);
      EXPECT_EQ(got.points.front().x, want.first.x);
      EXPECT_EQ(got.points.front().y, want.first.y);
      if (got.points.size() > 1) {
        EXPECT_EQ(got.points[1].x, want.second.x);
        EXPECT_EQ(got.points[1].y, want.second.y);
      }
      EXPECT_EQ(got.points.back().x, want.last.x);
      EXPECT_EQ(got.points.back().y, want.last.y);
      // An open string carries its far end after the counted points.
      const bool isolated = want.first.x == want.last.x && want.first.y == want.last.y && !want.closed;
      // A lone pixel is its own far end, so its point is written once, although the rule for open
      // strings would give count + 1 = 2.
      const int written = want.closed ? want.count : (isolated ? 1 : want.count + 1);
      EXPECT_EQ(got.points.size(), static_cast<size_t>(written));
    }
  }
}

// Checks properties instead of fixed results: whatever the density, a pixel may lie in at most one
// string, and only once, and successive points must touch.
TEST(EdgeLinking, DenseRandomEdgesGiveDisjointConnectedStrings) {
  uint32_t state = 99;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the top 24 are used.
    return state >> 8;
  };
  for (int round = 0; round < 60; ++round) {
    const int w = 8 + static_cast<int>(next() % 50), h = 8 + static_cast<int>(next() % 40);
    const uint32_t density = 20 + next() % 60;  // percent of edge pixels
    ImagePtr edges(CreateImage(w, h, 8, 1, 1));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) edges->rows[y][x] = next() % 100 < density ? 0x31 : 0;
    ImagePtr labels(CreateImage(w, h, 32, 1, 1));
    EdgeLinker linker;
    std::vector<StringRecord> records;
    const int n = linker.LinkEdges(edges.get(), labels.get(), records);
    ASSERT_GE(n, 0);
    std::vector<EdgeString> strings;
    ASSERT_TRUE(ExtractStrings(labels.get(), records, strings));
    ASSERT_EQ(strings.size(), static_cast<size_t>(n));
    std::vector<int> owner(static_cast<size_t>(w) * h, -1);
    for (int i = 0; i < n; ++i) {
      const EdgeString& s = strings[i];
      ASSERT_GE(s.count, 1);
      ASSERT_GE(s.points.size(), static_cast<size_t>(s.count));
      ASSERT_LE(s.points.size(), static_cast<size_t>(s.count) + 1);
      for (size_t k = 0; k < s.points.size(); ++k) {
        const int x = static_cast<int>(s.points[k].x), y = static_cast<int>(s.points[k].y);
        ASSERT_TRUE(x >= 0 && y >= 0 && x < w && y < h);
        ASSERT_NE(edges->rows[y][x], 0) << "a string point off the edge pixels";
        int& o = owner[static_cast<size_t>(y) * w + x];
        // Since the owner is set point by point, a string that visits one pixel twice fails here
        // too.
        ASSERT_TRUE(o == -1) << "pixel " << x << "," << y << " in strings " << o << " and " << i;
        o = i;
        if (k > 0) {  // consecutive points are neighbours
          const double dx = std::fabs(s.points[k].x - s.points[k - 1].x), dy = std::fabs(s.points[k].y - s.points[k - 1].y);
          // Diagonal neighbours pass, while a repeated point has dx + dy = 0 and fails.
          ASSERT_TRUE(dx <= 1 && dy <= 1 && dx + dy > 0);
        }
      }
    }
  }
}

// The label image must match the edge image's size and have 32 bits. Otherwise the result is -1,
// which a caller can tell from 0, the result for an image without edges.
TEST(EdgeLinking, RejectsMismatchedImages) {
  ImagePtr edges = Picture({"..#..", "....."});
  ImagePtr wrongSize(CreateImage(4, 2, 32, 1, 1));
  ImagePtr wrongDepth(CreateImage(5, 2, 8, 1, 1));
  EdgeLinker linker;
  std::vector<StringRecord> records;
  EXPECT_EQ(linker.LinkEdges(edges.get(), wrongSize.get(), records), -1);
  EXPECT_EQ(linker.LinkEdges(edges.get(), wrongDepth.get(), records), -1);
  EXPECT_EQ(linker.LinkEdges(nullptr, wrongSize.get(), records), -1);
}

// Distance of a point from the outline of the rectangle [x0, x1] x [y0, y1].
double FromOutline(const PointD& p, double x0, double y0, double x1, double y1) {
  // Zero while the point is between the two sides, else how far it lies outside. Both zero means
  // inside, where the nearest of the four sides counts.
  const double dx = std::max({x0 - p.x, 0.0, p.x - x1});
  const double dy = std::max({y0 - p.y, 0.0, p.y - y1});
  if (dx > 0 || dy > 0) return std::hypot(dx, dy);
  return std::min({p.x - x0, x1 - p.x, p.y - y0, y1 - p.y});
}

TEST(EdgeDetection, FilledRectangleGivesItsFourEdgesAndBlankGivesNone) {
  struct Case {
    const char* name;
    int channels;
    int fillChannel;  // the channel that holds the rectangle (-1: all)
    bool blank;
  };
  const Case cases[] = {
      {"grey", 1, -1, false},
      {"colour", 3, -1, false},
      {"colour, green only", 3, 1, false},
      {"colour, red only: the detector reads green", 3, 0, true},
      {"blank grey", 1, -1, true},
  };
  // X1 and Y1 are exclusive and so also the coordinates of the edge itself: the last card column,
  // 47, spans 47 to 48.
  const int W = 60, H = 40, X0 = 12, X1 = 48, Y0 = 10, Y1 = 30;  // rectangle [X0, X1) x [Y0, Y1)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr img(CreateImage(W, H, 8, c.channels, 1));
    FillImage(img.get(), 30);
    // The blank flag is also true for the red rectangle, which has to be drawn and still go
    // unseen, so the name decides here. Renaming the blank case would change the test.
    if (std::string(c.name) != "blank grey")
      for (int y = Y0; y < Y1; ++y)
        for (int x = X0; x < X1; ++x)
          for (int k = 0; k < c.channels; ++k)
            if (c.fillChannel < 0 || c.fillChannel == k) img->rows[y][x * c.channels + k] = 200;
    EdgeLinker linker;
    std::vector<EdgeString> strings;
    // Finding nothing is still success: the blank cases too must return true, with an empty list.
    ASSERT_TRUE(DetectEdges(img.get(), 1.0, 2, linker, strings));
    if (c.blank) {
      EXPECT_TRUE(strings.empty());
      continue;
    }
    ASSERT_FALSE(strings.empty());
    // Every point lies on the outline (the edge sits between the last
    // background pixel and the first card pixel: pixel centres within 1.5).
    std::vector<bool> top(W), bottom(W), left(H), right(H);
    for (const EdgeString& s : strings)
      for (const PointD& p : s.points) {
        // The centres of the two pixels beside an edge lie 0.5 away from it, so 1.5 allows one
        // pixel more on either side.
        EXPECT_LE(FromOutline(p, X0, Y0, X1, Y1), 1.5) << p.x << "," << p.y;
        const int px = static_cast<int>(p.x), py = static_cast<int>(p.y);
        if (std::fabs(p.y - Y0) <= 1.5) top[px] = true;
        if (std::fabs(p.y - Y1) <= 1.5) bottom[px] = true;
        if (std::fabs(p.x - X0) <= 1.5) left[py] = true;
        if (std::fabs(p.x - X1) <= 1.5) right[py] = true;
      }
    // Each side is found along its whole length, corners aside.
    for (int x = X0 + 2; x < X1 - 2; ++x) {
      // Two pixels at each corner are left out, where smoothing rounds the outline.
      EXPECT_TRUE(top[x]) << "top " << x;
      EXPECT_TRUE(bottom[x]) << "bottom " << x;
    }
    for (int y = Y0 + 2; y < Y1 - 2; ++y) {
      EXPECT_TRUE(left[y]) << "left " << y;
      EXPECT_TRUE(right[y]) << "right " << y;
    }
  }
}

// The blank image in the middle would show strings left over from the first, and the last run is
// compared point by point with that of an unused linker.
TEST(EdgeDetection, OneLinkerServesImagesOneAfterAnother) {
  // The linker's lists are its own and start empty for every image.
  ImagePtr a = Grey(40, 30, 20);
  for (int y = 8; y < 22; ++y)
    for (int x = 10; x < 30; ++x) a->rows[y][x] = 180;
  ImagePtr blank = Grey(40, 30, 20);
  EdgeLinker shared, fresh;
  std::vector<EdgeString> first, again, none, reference;
  ASSERT_TRUE(DetectEdges(a.get(), 1.0, 2, shared, first));
  ASSERT_TRUE(DetectEdges(blank.get(), 1.0, 2, shared, none));
  ASSERT_TRUE(DetectEdges(a.get(), 1.0, 2, shared, again));
  ASSERT_TRUE(DetectEdges(a.get(), 1.0, 2, fresh, reference));
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(again.size(), reference.size());
  for (size_t i = 0; i < again.size(); ++i) {
    ASSERT_EQ(again[i].count, reference[i].count);
    ASSERT_EQ(again[i].points.size(), reference[i].points.size());
    for (size_t k = 0; k < again[i].points.size(); ++k) {
      EXPECT_EQ(again[i].points[k].x, reference[i].points[k].x);
      EXPECT_EQ(again[i].points[k].y, reference[i].points[k].y);
    }
  }
  EXPECT_EQ(first.size(), reference.size());
}

}  // namespace
