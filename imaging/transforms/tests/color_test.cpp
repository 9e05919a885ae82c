/*
 * Checks the CColor transform's pixel conversions against tabulated values, double-precision
 * reference formulas and round trips, and then its handling of gamma tables, rows, buffers and
 * threads. The conversion tests go through a helper that takes a new object through the full call
 * order for one block of pixels and hands back the status, counters and output bytes. Accuracy
 * tests chain such calls, feeding the output of one mode to the next, so their tolerances cover
 * the rounding of the whole chain. Tests that need a call sequence of their own, such as a second
 * Convert on the same object, drive the transform directly.
 */
#include "imaging/transforms/color.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace FNIPLib;

namespace {

// Builds the raster description from width and depth. Depths of 24 and up get three components and
// the others one; the resolution is 300 dpi in 16.16 form, so the integer part sits in the upper
// half.
ipTraits Traits(std::uint32_t w, std::uint32_t bpp, std::int32_t rows = 1) {
  ipTraits t{};
  t.pixelsPerRow = w;
  t.bitsPerPixel = bpp;
  t.components = bpp >= 24 ? 3 : 1;
  t.xResolution = t.yResolution = 300u << 16;
  t.rows = static_cast<std::uint32_t>(rows);
  t.pageCount = t.pageNumber = 1;
  return t;
}

// Holds what one Convert reported. The counters start at zero, so a count that is never written
// reads as no progress.
struct Outcome {
  ipStatus status = 0;
  std::uint32_t inUsed = 0, inPos = 0, outWritten = 0, outPos = 0;
  std::vector<std::uint8_t> out;
};

// One Convert over `in` (treated as rows of `w` pixels of `bpp` bits).
Outcome Convert(std::uint32_t mode, std::vector<std::uint8_t> in, std::uint32_t w, std::uint32_t bpp = 24,
            std::uint32_t gamma16 = 0, std::int64_t outCap = -1) {
  // The object is new for each call, so the positions it reports start from zero and no table
  // carries over from an earlier mode. EXPECT is used throughout because gtest's ASSERT macros
  // need a function returning void.
  CColor color;
  Outcome r;
  EXPECT_EQ(color.Open(), IP_DONE);
  // The traits declare one row even when the input holds several; callers that pass three rows
  // still expect all of them converted.
  const ipTraits t = Traits(w, bpp);
  EXPECT_EQ(color.SetInputTraits(&t), IP_DONE);
  ipSpec s{};
  s.item[0] = mode;
  // The gamma item is 16.16 fixed point; 0 selects the default of the mode.
  s.item[1] = gamma16;
  EXPECT_EQ(color.SetSpec(&s), IP_DONE);
  // A negative cap makes the output as large as the input, which fits since the modes keep the
  // pixel size. The zero fill lets a caller prove that a refused call wrote nothing.
  r.out.assign(outCap < 0 ? in.size() : static_cast<std::size_t>(outCap), 0);
  // The input goes in as a private copy because Convert may move unconverted bytes to the front of
  // that buffer.
  r.status = color.Convert(static_cast<std::uint32_t>(in.size()), in.data(), &r.inUsed, &r.inPos,
                           static_cast<std::uint32_t>(r.out.size()), r.out.data(), &r.outWritten, &r.outPos);
  EXPECT_EQ(color.Close(), IP_DONE);
  return r;
}

// The casts keep the low eight bits only, so callers must clamp to 0..255 first.
std::vector<std::uint8_t> Pixel(int a, int b, int c) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
}

// Samples the RGB cube evenly, blue running fastest. The step should divide 255 so that the
// full-scale corners are included: step 5 gives 52 levels per channel and 140608 pixels, step 15
// gives 18 levels and 5832 pixels.
std::vector<std::uint8_t> ColourGrid(int step) {
  std::vector<std::uint8_t> v;
  for (int r = 0; r < 256; r += step)
    for (int g = 0; g < 256; g += step)
      for (int b = 0; b < 256; b += step) {
        v.push_back(static_cast<std::uint8_t>(r));
        v.push_back(static_cast<std::uint8_t>(g));
        v.push_back(static_cast<std::uint8_t>(b));
      }
  return v;
}

// ---------------------------------------------------------------------------
// RGB to YCbCr and back.

TEST(ColorYCbCr, ExtremesAndGreys) {
  struct Case {
    int r, g, b, y, cb, cr;
  };
  const Case cases[] = {
      {255, 255, 255, 255, 128, 128},  // weights sum above 1: Y clamps
      {0, 0, 0, 0, 128, 128},
      {200, 200, 200, 202, 128, 128},  // greys gain up to two levels
      {250, 250, 250, 252, 128, 128},
      {100, 100, 107, 102, 128, 128},  // B - Y = 5: within the dead zone (step 3)
      {100, 100, 110, 102, 133, 128},  // B - Y = 8 ... step 5 leaves it
  };
  for (const Case& c : cases) {
    const Outcome r = Convert(CColor::kRgbToYCbCr, Pixel(c.r, c.g, c.b), 1);
    ASSERT_EQ(r.status, IP_DONE);
    EXPECT_EQ(r.out, Pixel(c.y, c.cb, c.cr)) << c.r << "," << c.g << "," << c.b;
  }
  // Every grey is neutral.
  std::vector<std::uint8_t> greys;
  // Each level is inserted three times, giving one row of 256 grey pixels in which pixel i has
  // value i.
  for (int i = 0; i < 256; ++i) greys.insert(greys.end(), 3, static_cast<std::uint8_t>(i));
  const Outcome r = Convert(CColor::kRgbToYCbCr, greys, 256);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(r.out[i * 3 + 1], 128) << i;
    EXPECT_EQ(r.out[i * 3 + 2], 128) << i;
    // The luma weights sum to about 1.008, so Y may only gain on a grey: 200 becomes 201.6 and
    // rounds to 202, while 255 would become 257 and is clamped.
    EXPECT_GE(r.out[i * 3], i);
    EXPECT_LE(r.out[i * 3], i + 2);
  }
}

TEST(ColorYCbCr, PrimariesMatchFullRangeBt601) {
  // Full-range BT.601 values (as JFIF uses them) of primaries and secondaries.
  const int colours[][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                            {0, 255, 255}, {255, 0, 255}, {128, 64, 200}, {30, 160, 90}};
  for (const auto& c : colours) {
    const double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
    // The divisors are 2 x (1 - 0.114) and 2 x (1 - 0.299), which scale each colour difference to
    // a span of 255. The clamp matters at the corners: for pure blue y is 29.07, so cb comes to
    // 255.5 and is cut to 255.
    const double cb = std::clamp(128 + (c[2] - y) / 1.772, 0.0, 255.0);
    const double cr = std::clamp(128 + (c[0] - y) / 1.402, 0.0, 255.0);
    const Outcome r = Convert(CColor::kRgbToYCbCr, Pixel(c[0], c[1], c[2]), 1);
    ASSERT_EQ(r.status, IP_DONE);
    // The luma weights run slightly above BT.601's (they sum to 1.008).
    EXPECT_NEAR(r.out[0], y, 2.5) << c[0] << "," << c[1] << "," << c[2];
    EXPECT_NEAR(r.out[1], cb, 2.0) << c[0] << "," << c[1] << "," << c[2];
    EXPECT_NEAR(r.out[2], cr, 2.0) << c[0] << "," << c[1] << "," << c[2];
  }
  // Published rounded values: red, green, blue.
  EXPECT_EQ(Convert(CColor::kRgbToYCbCr, Pixel(255, 0, 0), 1).out, Pixel(77, 85, 255));
  EXPECT_EQ(Convert(CColor::kRgbToYCbCr, Pixel(0, 255, 0), 1).out, Pixel(151, 43, 20));
  EXPECT_EQ(Convert(CColor::kRgbToYCbCr, Pixel(0, 0, 255), 1).out, Pixel(29, 255, 107));
}

// The trip cannot be exact, because small colour differences are flattened to 128 on the way out.
// (100, 100, 107) becomes (102, 128, 128), and its blue excess is then gone for good. The test
// therefore bounds both the worst channel error and the average.
TEST(ColorYCbCr, RoundTripStaysWithinTheDeadZone) {
  const auto grid = ColourGrid(5);
  const std::uint32_t n = static_cast<std::uint32_t>(grid.size() / 3);
  const Outcome fwd = Convert(CColor::kRgbToYCbCr, grid, n);
  ASSERT_EQ(fwd.status, IP_DONE);
  const Outcome back = Convert(CColor::kYCbCrToRgb, fwd.out, n);
  ASSERT_EQ(back.status, IP_DONE);
  int worst = 0;
  double sum = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const int d = std::abs(back.out[i] - grid[i]);
    worst = std::max(worst, d);
    sum += d;
  }
  EXPECT_LE(worst, 7);
  // Most colours come back within a level.
  EXPECT_LT(sum / static_cast<double>(grid.size()), 1.2);
}

// ---------------------------------------------------------------------------
// HLS.

TEST(ColorHls, KnownColoursAndRoundTrip) {
  // Expected bytes are stored in the output order lightness, hue, saturation. A full turn of hue
  // is 256 steps, so green at a third of a turn is 85 and blue at two thirds is 171.
  struct Case {
    int r, g, b, l, h, s;
  };
  const Case cases[] = {
      {255, 0, 0, 127, 0, 255},    {0, 255, 0, 127, 85, 255},  {0, 0, 255, 127, 171, 255},
      {255, 255, 255, 255, 0, 0},  {0, 0, 0, 0, 0, 0},         {128, 128, 128, 128, 0, 0},
      {101, 100, 100, 100, 0, 0},  // difference below 2: no hue
      {255, 0, 128, 127, 235, 255},  // hue past magenta wraps below a full turn
  };
  for (const Case& c : cases) {
    const Outcome r = Convert(CColor::kRgbToHls, Pixel(c.r, c.g, c.b), 1);
    ASSERT_EQ(r.status, IP_DONE);
    // A tolerance of 0 demands the exact lightness, which is (max + min) / 2 rounded down: 255 and
    // 0 give 127, 101 and 100 give 100.
    EXPECT_NEAR(r.out[0], c.l, 0) << c.r << "," << c.g << "," << c.b;
    // Hue may be off by one step. For (255, 0, 128) the offset from red is -128 / 255 of a sixth
    // of a turn, about -21.4 steps, which wraps to 234.6 and is listed as 235.
    EXPECT_NEAR(r.out[1], c.h, 1) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(r.out[2], c.s, 1) << c.r << "," << c.g << "," << c.b;
  }
  const auto grid = ColourGrid(5);
  const std::uint32_t n = static_cast<std::uint32_t>(grid.size() / 3);
  const Outcome fwd = Convert(CColor::kRgbToHls, grid, n);
  const Outcome back = Convert(CColor::kHlsToRgb, fwd.out, n);
  ASSERT_EQ(back.status, IP_DONE);
  int worst = 0;
  double sum = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const int d = std::abs(back.out[i] - grid[i]);
    worst = std::max(worst, d);
    sum += d;
  }
  // 256 hue steps cost up to 4 levels on fully saturated colours; most come back exact.
  EXPECT_LE(worst, 4);
  EXPECT_LT(sum / static_cast<double>(grid.size()), 0.5);
}

// ---------------------------------------------------------------------------
// CIELab (encoded as L x 2.55, a x 1.5 + 128, b x 1.275 + 96).

struct Lab {
  // Unencoded CIE values; tests apply the byte scaling themselves.
  double L, a, b;
};

// CIE formulas in double precision on this transform's RGB primaries, after
// linearising with gamma 2.2.
Lab ReferenceLab(int r, int g, int b) {
  // Coefficients are scaled by 65536. The X and Z rows sum to slightly more than that (65811 and
  // 66046) and the Y row to less (63879), so white gives X and Z just above 1 and Y of 0.975.
  const double m[3][3] = {{31828, 23233, 10750}, {14458, 45935, 3486}, {410, 4011, 61625}};
  const double lin[3] = {std::pow(r / 255.0, 2.2), std::pow(g / 255.0, 2.2), std::pow(b / 255.0, 2.2)};
  double xyz[3];
  for (int i = 0; i < 3; ++i) xyz[i] = (m[i][0] * lin[0] + m[i][1] * lin[1] + m[i][2] * lin[2]) / 65536.0;
  // The cube root applies above 0.008856 and a straight line below it; both give about 0.2069 at
  // the joint, so the curve has no jump there.
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  // The cap at 1.0 is needed for near-white colours, whose X and Z would otherwise exceed the
  // reference white.
  const double fx = f(std::min(xyz[0], 1.0)), fy = f(std::min(xyz[1], 1.0)), fz = f(std::min(xyz[2], 1.0));
  // Very dark colours use the linear lightness formula, matching the straight part of the curve
  // above.
  const double L = std::min(xyz[1], 1.0) > 0.008856 ? 116 * fy - 16 : 903.3 * xyz[1];
  return {L, 500 * (fx - fy), 200 * (fy - fz)};
}

TEST(ColorLab, ColoursInsideTheEncodedRangeMatchTheCieFormulas) {
  struct Case {
    int r, g, b;
  };
  const Case cases[] = {{0, 0, 0},       {128, 128, 128}, {255, 0, 0},    {0, 255, 0},   {255, 255, 0},
                        {200, 150, 100}, {60, 120, 180},  {180, 40, 90},  {40, 90, 40}};
  for (const Case& c : cases) {
    // YCC input as the scanner's colour path makes it.
    const Outcome ycc = Convert(CColor::kRgbToYCbCr, Pixel(c.r, c.g, c.b), 1);
    // The same YCC pixel feeds both the Lab conversion and the decoder behind the reference, so
    // loss in the first RGB to YCC step does not count as a Lab error.
    const Outcome lab = Convert(CColor::kYccToLab, ycc.out, 1);
    ASSERT_EQ(lab.status, IP_DONE);
    // Reference from the colour the YCC pixel decodes to.
    const Outcome rgb = Convert(CColor::kYCbCrToRgb, ycc.out, 1);
    const Lab ref = ReferenceLab(rgb.out[0], rgb.out[1], rgb.out[2]);
    // A b* of -75 encodes to 96 - 95.6 = 0.4, the bottom of the byte. Below that the transform
    // clamps b and raises L, so the plain formulas would no longer describe its output.
    ASSERT_GE(ref.b, -75.0) << "case outside the encoded b range";
    const double L = std::clamp(ref.L * 2.55, 0.0, 255.0);
    // 255 / 170 is 1.5 and 255 / 200 is 1.275, the scales of the encoding.
    const double a = std::clamp(ref.a * 255.0 / 170.0 + 128, 0.0, 255.0);
    const double b = std::clamp(ref.b * 255.0 / 200.0 + 96, 0.0, 255.0);
    // Integer tables on 8-bit linear values cost a few levels.
    EXPECT_NEAR(lab.out[0], L, 4.0) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(lab.out[1], a, 4.0) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(lab.out[2], b, 4.0) << c.r << "," << c.g << "," << c.b;
  }
  // Black is exact; white follows the matrix, whose luminance row sums to 0.975.
  EXPECT_EQ(Convert(CColor::kYccToLab, Pixel(0, 128, 128), 1).out, Pixel(0, 128, 96));
  // White is not neutral under this matrix. With Y at 0.975, L is about 99.0 and encodes to 252.5,
  // while a encodes to about 134.4 and b to about 93.8.
  const Lab white = ReferenceLab(255, 255, 255);
  const Outcome w = Convert(CColor::kYccToLab, Pixel(255, 128, 128), 1);
  EXPECT_NEAR(w.out[0], white.L * 2.55, 1.0);
  EXPECT_NEAR(w.out[1], white.a * 1.5 + 128, 1.0);
  EXPECT_NEAR(w.out[2], white.b * 1.275 + 96, 1.0);
}

TEST(ColorLab, BlueBelowTheEncodedRangeIsLightened) {
  // b* of blue lies below -75: b clamps to 0 and L rises by half the excess.
  const Outcome ycc = Convert(CColor::kRgbToYCbCr, Pixel(0, 0, 255), 1);
  const Outcome lab = Convert(CColor::kYccToLab, ycc.out, 1);
  // The reference uses 254 because blue's YCC pixel (29, 255, 107) decodes to 29 + 1.772 x 127 =
  // 254.
  const Lab ref = ReferenceLab(0, 0, 254);
  EXPECT_EQ(lab.out[2], 0);
  // The b* of this blue is about -120, which would encode to about -57. Half of that excess is
  // some 28 levels even when counted in encoded units, so a margin of 20 shows the lift without
  // fixing its exact size.
  EXPECT_GT(lab.out[0], ref.L * 2.55 + 20);
}

// Each tinted pixel is compared with the pixel of equal Y and chroma 128, so the test needs no Lab
// values. Cleaned cases have both chroma bytes off centre but under the limit. Kept cases other
// than the dark one have a single byte at the limit and the other at 128, which shows that one
// channel is enough to keep the tint.
TEST(ColorLab, NearNeutralTintsAreRemoved) {
  struct Case {
    int y, c1, c2;
    bool cleaned;
  };
  const Case cases[] = {
      {255, 132, 124, true},   // Y 255: tint below 5
      {255, 133, 128, false},
      {245, 131, 125, true},   // 241..254 (after the stretch): below 4
      {230, 130, 126, true},   // stretched to 234, 231..240: below 3
      {230, 131, 128, false},
      {225, 129, 127, true},   // stretched to 228, 221..230: below 3
      {225, 131, 128, false},
      {150, 130, 126, true},   // 61..220: below 3
      {150, 131, 128, false},
      {50, 129, 127, false},   // darks keep every tint
  };
  for (const Case& c : cases) {
    const Outcome tinted = Convert(CColor::kYccToLab, Pixel(c.y, c.c1, c.c2), 1);
    const Outcome neutral = Convert(CColor::kYccToLab, Pixel(c.y, 128, 128), 1);
    ASSERT_EQ(tinted.status, IP_DONE);
    if (c.cleaned) {
      EXPECT_EQ(tinted.out, neutral.out) << c.y << "," << c.c1 << "," << c.c2;
    } else {
      // A kept tint must also be strong enough to change at least one output byte; for the dark
      // case that is a tint of a single level.
      EXPECT_NE(tinted.out, neutral.out) << c.y << "," << c.c1 << "," << c.c2;
    }
  }
}

// Lab to YCC renders for sRGB: its matrix is the inverse of the published
// sRGB-to-XYZ matrix adapted to D50 (the forward matrix of YCC to Lab belongs to
// the scanner's own primaries, so the two modes are not inverses).
TEST(ColorLab, LabToYccRendersPublishedSrgbColours) {
  const double srgbToXyzD50[3][3] = {
      {0.4360747, 0.3850649, 0.1430804}, {0.2225045, 0.7168786, 0.0606169}, {0.0139322, 0.0971045, 0.7141733}};
  const double white[3] = {0.9642, 1.0, 0.8249};
  auto labOf = [&](int r, int g, int b) {
    // Decodes the sRGB transfer curve: a straight line up to 0.04045 and a 2.4 power above it.
    auto lin = [](int v) {
      const double c = v / 255.0;
      return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double rgb[3] = {lin(r), lin(g), lin(b)};
    double f[3];
    for (int i = 0; i < 3; ++i) {
      // Dividing by the D50 white makes t about 1 on all three axes for RGB white, so white comes
      // out near L 100 with a and b near 0.
      const double t = (srgbToXyzD50[i][0] * rgb[0] + srgbToXyzD50[i][1] * rgb[1] + srgbToXyzD50[i][2] * rgb[2]) / white[i];
      f[i] = t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0;
    }
    // No separate dark formula is needed for L: for black f is 16 / 116, which gives 116 x 16 /
    // 116 - 16 = 0.
    return Lab{116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])};
  };
  // Published D50 values of the sRGB primaries, to check the reference itself.
  const Lab red = labOf(255, 0, 0), green = labOf(0, 255, 0);
  EXPECT_NEAR(red.L, 54.29, 0.05);
  EXPECT_NEAR(red.a, 80.80, 0.05);
  EXPECT_NEAR(red.b, 69.89, 0.05);
  EXPECT_NEAR(green.L, 87.82, 0.05);
  EXPECT_NEAR(green.a, -79.29, 0.05);
  EXPECT_NEAR(green.b, 80.99, 0.05);

  // Levels below about 85 fall on the slope-4 start of the encoding curve and
  // come out darker by design; the cases keep clear of it (0 itself is exact).
  struct Case {
    int r, g, b, tolerance;
  };
  const Case cases[] = {{255, 255, 255, 3}, {0, 0, 0, 3},       {128, 128, 128, 4},  {255, 0, 0, 8},
                        {0, 255, 0, 8},     {255, 255, 0, 8},   {200, 150, 100, 6},  {100, 140, 190, 8},
                        {190, 90, 110, 8},  {100, 180, 120, 6}};
  for (const Case& c : cases) {
    const Lab lab = labOf(c.r, c.g, c.b);
    ASSERT_GE(lab.b, -75.0);
    // Encodes the reference colour as the transform expects its input. Red's Lab of (54.29, 80.80,
    // 69.89) becomes the bytes (138, 249, 185).
    const auto enc = Pixel(static_cast<int>(std::lround(std::clamp(lab.L * 2.55, 0.0, 255.0))),
                           static_cast<int>(std::lround(std::clamp(lab.a * 1.5 + 128, 0.0, 255.0))),
                           static_cast<int>(std::lround(std::clamp(lab.b * 1.275 + 96, 0.0, 255.0))));
    const Outcome ycc = Convert(CColor::kLabToYcc, enc, 1);
    ASSERT_EQ(ycc.status, IP_DONE);
    // Comparing in RGB keeps the expected values equal to the table's inputs; the tolerances
    // therefore include the decoder's rounding as well as the Lab step.
    const Outcome rgb = Convert(CColor::kYCbCrToRgb, ycc.out, 1);
    EXPECT_NEAR(rgb.out[0], c.r, c.tolerance) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(rgb.out[1], c.g, c.tolerance) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(rgb.out[2], c.b, c.tolerance) << c.r << "," << c.g << "," << c.b;
  }
}

// ---------------------------------------------------------------------------
// Gamma, pass-through, refused modes, row handling.

TEST(ColorGamma, TablesPerModeAndItem) {
  // Each case names one table entry. Items are 16.16, so 65536 is gamma 1.0, 0x18000 is 1.5 and 0
  // means the default 2.2. YCC to Lab raises to that power and Lab to YCC to its inverse, so entry
  // 128 becomes 56 one way and 186 the other. Entry 1 of the inverse curve would be about 21, but
  // the slope limit holds it at 4.
  struct Case {
    std::uint32_t mode, item;
    int i, expect;
  };
  const Case cases[] = {
      {CColor::kLabToYcc, 0, 1, 4},  // encoding curve limited to slope 4
      {CColor::kLabToYcc, 0, 128, static_cast<int>(std::pow(128 / 255.0, 1 / 2.2) * 255 + 0.5)},
      {CColor::kYccToLab, 0, 128, static_cast<int>(std::pow(128 / 255.0, 2.2) * 255 + 0.5)},
      {CColor::kYccToLab, 0, 1, 0},
      {CColor::kYccToLab, 65536, 77, 77},  // 1.0: identity
      {CColor::kLabToYcc, 65536, 77, 77},
      {CColor::kLabToYcc, 0x18000, 128, static_cast<int>(std::pow(128 / 255.0, 1 / 1.5) * 255 + 0.5)},
      {CColor::kRgbToYCbCr, 0x18000, 128, 128},  // other modes: identity
      {CColor::kHlsToRgb, 0, 3, 3},
  };
  for (const Case& c : cases) {
    CColor color;
    ASSERT_EQ(color.Open(), IP_DONE);
    ipSpec s{};
    s.item[0] = c.mode;
    s.item[1] = c.item;
    // The table must be ready as soon as SetSpec returns; no traits are set and nothing is
    // converted here.
    ASSERT_EQ(color.SetSpec(&s), IP_DONE);
    EXPECT_EQ(color.GammaTable()[c.i], c.expect) << "mode " << c.mode << " item " << c.item << " entry " << c.i;
    // Both ends stay fixed for every mode and gamma, since 0 and 1 are unchanged by any positive
    // power.
    EXPECT_EQ(color.GammaTable()[0], 0);
    EXPECT_EQ(color.GammaTable()[255], 255);
    color.Close();
  }
}

TEST(ColorConvert, NarrowRastersPassUnchangedAndUnknownModesAreRefused) {
  std::vector<std::uint8_t> row(37);
  // Values run from 3 to 255 without wrapping, so all 37 bytes differ and any shifted or swapped
  // byte shows. The width is not a multiple of 3, so treating bytes as colour triples would not
  // fit the row.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<std::uint8_t> rows;
  for (int k = 0; k < 3; ++k) rows.insert(rows.end(), row.begin(), row.end());
  // Mode 7 is in this list and in the refused one below: at 8 bits the data is passed through,
  // while at 24 bits the same number is rejected.
  for (std::uint32_t mode : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 100u}) {
    const Outcome r = Convert(mode, rows, 37, 8);
    EXPECT_EQ(r.status, IP_DONE) << mode;
    EXPECT_EQ(r.out, rows) << mode;
  }
  const Outcome swapped = Convert(CColor::kSwap02, {1, 2, 3, 4, 5, 6}, 2);
  EXPECT_EQ(swapped.out, (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4}));
  // The helper expects SetSpec to accept these numbers, so the refusal has to come from Convert,
  // with nothing consumed and the zero-filled output untouched.
  for (std::uint32_t mode : {6u, 7u, 99u, 101u}) {
    const Outcome r = Convert(mode, {1, 2, 3, 4, 5, 6}, 2);
    EXPECT_EQ(r.status, IP_FATAL) << mode;
    EXPECT_EQ(r.inUsed, 0u) << mode;
    EXPECT_EQ(r.outWritten, 0u) << mode;
    EXPECT_EQ(r.out, std::vector<std::uint8_t>(6, 0)) << mode;
  }
}

// Only whole rows are converted. Leftover input or too little output room ends the call with
// IP_FATAL, yet the rows finished before that are still counted and delivered, so the counters
// matter even on failure.
TEST(ColorConvert, PartialRowsAndShortOutput) {
  struct Case {
    const char* name;
    std::size_t inBytes, outBytes;
    ipStatus status;
    std::uint32_t rows;
  };
  // Four 24-bit pixels make 12 bytes. The first case then supplies 30 bytes, two rows and 6 bytes
  // over; the second offers 17 bytes of output, room for one row.
  const std::size_t row = 4 * 3;
  const Case cases[] = {
      {"two and a half rows", row * 5 / 2, row * 3, IP_FATAL, 2},
      {"output for one row", row * 3, row + 5, IP_FATAL, 1},
      {"no output", row, 0, IP_FATAL, 0},
      {"exact", row * 3, row * 3, IP_DONE, 3},
      {"no input", 0, row, IP_DONE, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> in(c.inBytes);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t> original = in;
    const Outcome r = Convert(CColor::kSwap02, in, 4, 24, 0, static_cast<std::int64_t>(c.outBytes));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.inUsed, c.rows * row) << c.name;
    EXPECT_EQ(r.inPos, c.rows * row) << c.name;
    EXPECT_EQ(r.outWritten, c.rows * row) << c.name;
  }
  // The unconverted remainder ends at the front of the input buffer.
  CColor color;
  ASSERT_EQ(color.Open(), IP_DONE);
  const ipTraits t = Traits(4, 24);
  ASSERT_EQ(color.SetInputTraits(&t), IP_DONE);
  ipSpec s{};
  s.item[0] = CColor::kSwap02;
  ASSERT_EQ(color.SetSpec(&s), IP_DONE);
  // 29 bytes: two full rows and a tail of 5, numbered from 100 so that each byte tells where it
  // came from.
  std::vector<std::uint8_t> in(row * 2 + 5);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(100 + i);
  std::vector<std::uint8_t> out(row * 4);
  std::uint32_t used = 0, pos = 0, written = 0, outPos = 0;
  EXPECT_EQ(color.Convert(static_cast<std::uint32_t>(in.size()), in.data(), &used, &pos,
                          static_cast<std::uint32_t>(out.size()), out.data(), &written, &outPos),
            IP_FATAL);
  // The tail held 124 to 128 at offsets 24 to 28 and must now sit at offsets 0 to 4, where a
  // caller can append the next data behind it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(in[i], 100 + 2 * row + i);
  EXPECT_EQ(outPos, 2 * row);
  // A second call continues; the output position counts since Open.
  EXPECT_EQ(color.Convert(static_cast<std::uint32_t>(row), in.data(), &used, &pos,
                          static_cast<std::uint32_t>(row), out.data(), &written, &outPos),
            IP_DONE);
  // The written count covers this call only (12), while the position includes the two earlier rows
  // (36).
  EXPECT_EQ(written, row);
  EXPECT_EQ(outPos, 3 * row);
  color.Close();
}

TEST(ColorInterface, RefusedTraitsAndQueries) {
  struct Case {
    std::uint32_t w, bpp;
    ipStatus status;
  };
  // A depth of 0, a depth above 24 and a width of 0 are refused; 1 and 24 bits are accepted.
  const Case cases[] = {{10, 25, IP_FATAL}, {10, 0, IP_FATAL}, {0, 24, IP_FATAL}, {10, 1, IP_DONE}, {10, 24, IP_DONE}};
  for (const Case& c : cases) {
    CColor color;
    ASSERT_EQ(color.Open(), IP_DONE);
    const ipTraits t = Traits(c.w, c.bpp);
    EXPECT_EQ(color.SetInputTraits(&t), c.status) << c.w << " " << c.bpp;
    color.Close();
  }
  CColor color;
  std::uint32_t a = 0, b = 0;
  EXPECT_EQ(color.SetInputTraits(nullptr), IP_FATAL);
  ASSERT_EQ(color.Open(), IP_DONE);
  const ipTraits t = Traits(10, 1);
  ASSERT_EQ(color.SetInputTraits(&t), IP_DONE);
  EXPECT_EQ(color.GetBufferSizes(&a, &b), IP_DONE);
  EXPECT_EQ(a, 2u);  // 10 bits round up to 2 bytes
  EXPECT_EQ(b, 2u);
  // Outputs are preset to non-zero values here and before GetOutputTraits, so a zero afterwards
  // proves that the call stored it.
  std::uint32_t header = 5;
  EXPECT_EQ(color.GetHeaderSize(&header), IP_DONE);
  EXPECT_EQ(header, 0u);
  ipTraits t1{}, t2{};
  a = b = 9;
  // Success of this query has its own status word, so a caller testing for IP_DONE would take it
  // for a failure.
  EXPECT_EQ(color.GetOutputTraits(0, 0, &a, &b, &t1, &t2), IP_OUTPUT_TRAITS);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  // A byte comparison is valid because ipTraits is eight 32-bit fields with no padding.
  EXPECT_EQ(std::memcmp(&t1, &t, sizeof t), 0);
  EXPECT_EQ(std::memcmp(&t2, &t, sizeof t), 0);
  EXPECT_EQ(color.ReportDone(), IP_DONE);
  EXPECT_EQ(color.ReportFatal(), IP_FATAL);
  EXPECT_EQ(color.Close(), IP_DONE);
}

// Runs two modes on six threads, each with its own object, to show that objects do not disturb
// each other through anything they share.
TEST(ColorConcurrency, ObjectsOnSeveralThreadsAgree) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    // Polls every 50 ms for up to 10 seconds, then aborts. Without it a deadlock would leave the
    // joins below waiting forever.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      std::fprintf(stderr, "colour threads did not finish\n");
      std::abort();
    }
  });
  const auto grid = ColourGrid(15);
  const std::uint32_t n = static_cast<std::uint32_t>(grid.size() / 3);
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::vector<std::uint8_t>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < results.size(); ++k)
    threads.emplace_back([&, k] {
      // Even threads convert RGB to YCbCr; odd ones read the same grid bytes as YCC and convert
      // them to Lab.
      const std::uint32_t mode = k % 2 ? CColor::kYccToLab : CColor::kRgbToYCbCr;
      results[k] = Convert(mode, grid, n).out;
    });
  for (auto& th : threads) th.join();
  // Set only after all workers are joined; the watchdog then leaves at its next poll and can be
  // joined too.
  done = true;
  watchdog.join();
  // Results 2 and 4 must equal result 0, and 3 and 5 must equal result 1, the first run of the
  // same mode.
  for (std::size_t k = 2; k < results.size(); ++k) EXPECT_EQ(results[k], results[k % 2]);
}

}  // namespace
