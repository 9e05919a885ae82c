/*
 * Checks that the AVX2 and scalar code agree byte for byte, both in the colour conversion and in
 * whole encoded JPEG streams. Each test wraps its work in a lambda and hands it to BothWays, which
 * runs it under each setting of the switch and returns the two outputs for comparison. A fresh
 * converter or encoder is opened inside the lambda, so no object state carries over from one run
 * to the other.
 */
#include "imaging/transforms/vector_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "imaging/transforms/color.h"
#include "imaging/transforms/enc_jpeg.h"
#include "jpeg_check.h"

using namespace FNIPLib;

namespace {

// Runs a body once with the vector paths and once without; restores the setting.
template <typename F>
auto BothWays(F f) {
  const bool before = VectorPathsEnabled();
  // On a processor without AVX2 this leaves the scalar code in place, so both runs then take the
  // same path.
  SetVectorPathsEnabled(true);
  auto a = f();
  SetVectorPathsEnabled(false);
  auto b = f();
  SetVectorPathsEnabled(before);
  return std::make_pair(a, b);
}

std::vector<std::uint8_t> ToYCbCr(std::vector<std::uint8_t> rgb, std::uint32_t w) {
  CColor color;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(color.Open(), IP_DONE);
  // The size must be a whole number of rows: 60 bytes at width 4 give 60 / 3 / 4 = 5.
  const std::uint32_t rows = static_cast<std::uint32_t>(rgb.size() / 3 / w);
  ipTraits t{w, 24, 3, 300u << 16, 300u << 16, rows, 1, 1};
  EXPECT_EQ(color.SetInputTraits(&t), IP_DONE);
  ipSpec s{};
  s.item[0] = CColor::kRgbToYCbCr;
  EXPECT_EQ(color.SetSpec(&s), IP_DONE);
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
  // In place, as the page compression uses it.
  EXPECT_EQ(color.Convert(static_cast<std::uint32_t>(rgb.size()), rgb.data(), &a, &b,
                          static_cast<std::uint32_t>(rgb.size()), rgb.data(), &c, &d),
            IP_DONE);
  color.Close();
  return rgb;
}

TEST(VectorPaths, RgbToYCbCrMatchesTheTablesForEveryLevelOfEachChannel) {
  // Every (R, G) pair with B running through all levels across the rows, in rows
  // of an odd width so that row ends and tails fall everywhere.
  std::vector<std::uint8_t> rgb;
  rgb.reserve(256 * 256 * 64 * 3);
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int k = 0; k < 64; ++k) {
        rgb.push_back(static_cast<std::uint8_t>(r));
        rgb.push_back(static_cast<std::uint8_t>(g));
        // One pair sees 64 blue levels spaced 4 apart, and r + g shifts them: 0, 4, ... 252 for a
        // sum of 0, then 1, 5, ... 253 for 1. Four neighbouring g values thus cover all 256.
        rgb.push_back(static_cast<std::uint8_t>((k * 4 + r + g) & 0xFF));
      }
  const std::uint32_t w = 4099;
  // Keeps whole rows only: 4,194,304 pixels make 1023 rows of 4099, and the last 1,027 pixels are
  // dropped.
  rgb.resize(rgb.size() / (3 * w) * (3 * w));
  const auto [vec, scalar] = BothWays([&] { return ToYCbCr(rgb, w); });
  // Fatal on mismatch, since the loop indexes both vectors by the size of the first.
  ASSERT_EQ(vec.size(), scalar.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < vec.size(); ++i) differing += vec[i] != scalar[i];
  EXPECT_EQ(differing, 0u);
}

TEST(VectorPaths, RgbToYCbCrNarrowRows) {
  // Rows run from 3 to 72 bytes, below and above one 32-byte AVX2 register.
  for (std::uint32_t w = 1; w <= 24; ++w) {
    const auto rgb = jpeg_check::NoiseImage(static_cast<int>(w), 5, 3, w);
    const auto [vec, scalar] = BothWays([&] { return ToYCbCr(rgb, w); });
    EXPECT_EQ(vec, scalar) << "width " << w;
  }
}

// Blocks of 0 and 255 following the sign of each basis function (and its
// negation): the largest values each coefficient, and the transform's
// intermediates, can take.
std::vector<std::uint8_t> ExtremeBlocks(int comps) {
  const double pi = std::acos(-1.0);
  const int w = 128, h = 64;
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * comps);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each 8x8 block has its own (u, v), and the right half repeats the left negated. At x = 75,
      // y = 20, u = 1, v = 2 and flip = 1; b is negative there, so the pixel is 255.
      const int u = (x / 8) % 8, v = y / 8, flip = x / 64;
      const double b = std::cos((2 * (x % 8) + 1) * u * pi / 16) * std::cos((2 * (y % 8) + 1) * v * pi / 16);
      const std::uint8_t s = ((b >= 0) != (flip == 1)) ? 255 : 0;
      for (int c = 0; c < comps; ++c) img[(static_cast<std::size_t>(y) * w + x) * comps + c] = s;
    }
  return img;
}

TEST(VectorPaths, EncoderStreamsAreIdentical) {
  struct Case {
    int w, h, comps;
    std::uint32_t quality, sampling, altAc;
    bool noise;
  };
  const Case cases[] = {
      {333, 251, 3, 20, 0, 0, true},  {333, 251, 3, 1, 0, 0, true},         {333, 251, 1, 60, 0, 0, true},
      {64, 48, 3, 20, 0x11101110, 0, false}, {17, 17, 3, 20, 0, 1, true}, {123, 77, 1, 0x0A14, 0, 0, false},
      {640, 480, 3, 20, 0x21101110, 0, false}, {128, 64, 1, 1, 0, 0, false}, {128, 64, 3, 1, 0x11101110, 0, false},
      {128, 64, 1, 20, 0, 0, false}, {128, 64, 3, 20, 0, 0, false}, {128, 64, 3, 20, 0x11101110, 0, false},
  };
  for (const Case& c : cases) {
    // The 128x64 size itself selects ExtremeBlocks, whatever the noise flag says.
    const auto img = c.w == 128 && c.h == 64 ? ExtremeBlocks(c.comps)
                     : c.noise              ? jpeg_check::NoiseImage(c.w, c.h, c.comps, 3)
                                            : jpeg_check::SmoothImage(c.w, c.h, c.comps);
    const auto [vec, scalar] = BothWays([&] {
      CEncJpeg enc;
      EXPECT_EQ(enc.Open(), IP_DONE);
      ipTraits t{static_cast<std::uint32_t>(c.w), 8u * c.comps, static_cast<std::uint32_t>(c.comps), 300u << 16,
                 300u << 16, static_cast<std::uint32_t>(c.h), 1, 1};
      EXPECT_EQ(enc.SetInputTraits(&t), IP_DONE);
      ipSpec s{};
      s.item[0] = c.quality;
      s.item[1] = c.sampling;
      s.item[3] = c.altAc;
      EXPECT_EQ(enc.SetSpec(&s), IP_DONE);
      auto in = img;
      // The fixed 8192 bytes leave room for headers when the image is tiny, such as 17x17.
      std::vector<std::uint8_t> out(in.size() * 2 + 8192);
      std::uint32_t a = 0, b = 0, written = 0, d = 0;
      EXPECT_EQ(enc.Convert(static_cast<std::uint32_t>(in.size()), in.data(), &a, &b,
                            static_cast<std::uint32_t>(out.size()), out.data(), &written, &d),
                IP_DONE);
      enc.Close();
      // Cut to the bytes written, so the comparison covers stream length as well as content.
      out.resize(written);
      return out;
    });
    EXPECT_EQ(vec, scalar) << c.w << "x" << c.h << "x" << c.comps << " q" << c.quality;
  }
}

}  // namespace
