/*
 * Runs CompressPage on generated grey and colour pages and checks its result code, byte count,
 * output stream and effect on the caller's raster. Successful streams are decoded, parsed for
 * their tables, or compared with the bytes obtained by running CColor and CEncJpeg separately over
 * the whole page. Refusals must give 0 and leave the byte count alone. Most pages go through one
 * helper that puts guard bytes behind the output, while the bad-argument cases call CompressPage
 * directly.
 */
#include "imaging/transforms/compress_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imaging/transforms/color.h"
#include "imaging/transforms/enc_jpeg.h"
#include "jpeg_check.h"

using namespace FNIPLib;

namespace {

constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0x5A;
// Preloaded into the byte count, so that a count left alone can be told from one set to zero.
constexpr std::uint32_t kUntouched = 0xDEADBEEF;

struct Page {
  int result = -1;
  std::uint32_t outBytes = kUntouched;
  std::vector<std::uint8_t> raster;  // after the call
  std::vector<std::uint8_t> stream;
  bool guardIntact = true;
};

// Takes the raster by value because CompressPage may rewrite it; the changed copy comes back in
// the result. A negative outSize makes the output as large as the raster, so a 16 x 16 grey page
// gets 256 bytes.
Page Compress(std::vector<std::uint8_t> raster, std::uint32_t w, std::uint32_t h, std::uint8_t bpp, int dpi = 300,
              std::int64_t outSize = -1) {
  Page p;
  const std::size_t cap = outSize < 0 ? raster.size() : static_cast<std::size_t>(outSize);
  // The buffer is longer than the size passed to CompressPage, so a write just past the end lands
  // in the guard instead of outside the allocation.
  std::vector<std::uint8_t> out(cap + kGuard, kGuardByte);
  p.result = CompressPage(nullptr, raster.data(), w, h, dpi, static_cast<std::uint32_t>(raster.size()), bpp,
                          out.data(), static_cast<std::uint32_t>(cap), &p.outBytes);
  // Must run before the trim below, which cuts the guard off.
  for (std::size_t i = cap; i < out.size(); ++i)
    if (out[i] != kGuardByte) p.guardIntact = false;
  // On failure the buffer keeps its full length, guard included, as there is no valid count to
  // trim it to.
  if (p.result == 1) out.resize(p.outBytes);
  p.stream = std::move(out);
  p.raster = std::move(raster);
  return p;
}

TEST(CompressPage, ColourPageIsAJfifStreamAtItsResolution) {
  // With two resolutions, a density fixed in the header would fail one of the passes.
  for (int dpi : {300, 200}) {
    const std::uint32_t w = 640, h = 480;
    const auto rgb = jpeg_check::SmoothImage(w, h, 3, 11);
    const Page p = Compress(rgb, w, h, 3, dpi);
    ASSERT_EQ(p.result, 1);
    EXPECT_TRUE(p.guardIntact);
    EXPECT_EQ(p.outBytes, p.stream.size());
    const auto d = jpeg_check::Decode(p.stream, true);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.warnings, 0) << d.error;
    EXPECT_TRUE(d.jfif);
    EXPECT_EQ(d.densityUnit, 1);
    EXPECT_EQ(d.xDensity, dpi);
    EXPECT_EQ(d.yDensity, dpi);
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 480);
    // Fatal on mismatch, because the loop below steps through the pixels three bytes at a time.
    ASSERT_EQ(d.components, 3);
    // Through the colour transform, 4:2:0 and back through the decoder's own conversion.
    for (int c = 0; c < 3; ++c) EXPECT_GT(jpeg_check::Psnr(d.pixels.data() + c, rgb.data() + c, w * h, 3), 30.0) << c;
    // Default tables and 2 x 2 luma sampling.
    const auto parsed = jpeg_check::Parse(p.stream);
    const auto& sof = jpeg_check::Find(parsed, 0xC0)->payload;
    // Precision, height, width and component count fill bytes 0 to 5 and the first component's id
    // byte 6. Byte 7 is its sampling, horizontal factor in the high digit and vertical in the low
    // one.
    EXPECT_EQ(sof[7], 0x22);
    const auto ref = jpeg_check::ReferenceTables(50);
    const auto& dqt = jpeg_check::Find(parsed, 0xDB)->payload;
    // Byte 0 of the segment holds precision and table number, hence the 1 + k. The stream stores
    // the table in zigzag order, so the reference is looked up through kZigzag.
    for (int k = 0; k < 64; ++k) EXPECT_EQ(dqt[1 + k], ref.quant[0][jpeg_check::kZigzag[k]]);
  }
}

// The raster converted whole by the colour transform.
std::vector<std::uint8_t> ConvertedRaster(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
  // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
  CColor color;
  EXPECT_EQ(color.Open(), IP_DONE);
  ipTraits t{w, 24, 3, 300u << 16, 300u << 16, h, 1, 1};
  EXPECT_EQ(color.SetInputTraits(&t), IP_DONE);
  ipSpec s{};
  s.item[0] = CColor::kRgbToYCbCr;
  EXPECT_EQ(color.SetSpec(&s), IP_DONE);
  auto in = rgb;
  std::vector<std::uint8_t> ycc(rgb.size());
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(color.Convert(static_cast<std::uint32_t>(in.size()), in.data(), &a, &b,
                          static_cast<std::uint32_t>(ycc.size()), ycc.data(), &c, &d),
            IP_DONE);
  color.Close();
  return ycc;
}

TEST(CompressPage, ColourRasterReceivesTheYCbCrPixels) {
  const std::uint32_t w = 33, h = 17;
  const auto rgb = jpeg_check::SmoothImage(w, h, 3, 2);
  // The raster is only 33 * 17 * 3 = 1683 bytes, less than the 1825 the encoder wants free before
  // an MCU, so the output is given extra room.
  const Page p = Compress(rgb, w, h, 3, 300, static_cast<std::int64_t>(rgb.size()) * 2 + 8192);
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.raster, ConvertedRaster(rgb, w, h));
}

// Equality is byte for byte, so the traits and spec set here have to match what CompressPage uses,
// including the 300 dpi that Compress passes by default.
TEST(CompressPage, ColourStreamIsTheEncodingOfTheWholeConvertedRaster) {
  struct Size {
    std::uint32_t w, h;
  };
  // A partial last MCU row, whole MCU rows, and one pixel.
  for (const Size& z : {Size{33, 17}, Size{640, 480}, Size{1, 1}}) {
    const auto rgb = jpeg_check::NoiseImage(static_cast<int>(z.w), static_cast<int>(z.h), 3, z.w);
    const Page p = Compress(rgb, z.w, z.h, 3, 300, static_cast<std::int64_t>(rgb.size()) * 2 + 8192);
    ASSERT_EQ(p.result, 1) << z.w;
    auto ycc = ConvertedRaster(rgb, z.w, z.h);
    CEncJpeg enc;
    ASSERT_EQ(enc.Open(), IP_DONE);
    ipTraits t{z.w, 24, 3, 300u << 16, 300u << 16, z.h, 1, 1};
    ASSERT_EQ(enc.SetInputTraits(&t), IP_DONE);
    ipSpec s{};
    // 20 twentieths, a scale of one. The other items stay 0, which selects the default sampling
    // for three components.
    s.item[CEncJpeg::kQuality] = 20;
    ASSERT_EQ(enc.SetSpec(&s), IP_DONE);
    std::vector<std::uint8_t> out(ycc.size() * 2 + 8192);
    std::uint32_t a = 0, b = 0, written = 0, d = 0;
    // IP_DONE also shows that all declared rows were read; a short input would give
    // IP_ROWS_FROM_INPUT.
    ASSERT_EQ(enc.Convert(static_cast<std::uint32_t>(ycc.size()), ycc.data(), &a, &b,
                          static_cast<std::uint32_t>(out.size()), out.data(), &written, &d),
              IP_DONE);
    enc.Close();
    out.resize(written);
    EXPECT_EQ(p.stream, out) << z.w << "x" << z.h;
  }
}

TEST(CompressPage, GreyPageIsOneComponentAndKeepsItsRaster) {
  const std::uint32_t w = 301, h = 203;
  const auto grey = jpeg_check::SmoothImage(w, h, 1, 4);
  const Page p = Compress(grey, w, h, 1);
  ASSERT_EQ(p.result, 1);
  EXPECT_TRUE(p.guardIntact);
  // Grey samples need no colour conversion, so the caller's raster must come back unchanged.
  EXPECT_EQ(p.raster, grey);
  const auto d = jpeg_check::Decode(p.stream);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.warnings, 0) << d.error;
  EXPECT_EQ(d.components, 1);
  EXPECT_EQ(d.xDensity, 300);
  EXPECT_GT(jpeg_check::Psnr(d.pixels.data(), grey.data(), w * h), 36.0);
  const auto parsed = jpeg_check::Parse(p.stream);
  // One component needs one quantization table, so no second DQT may appear.
  EXPECT_EQ(jpeg_check::Find(parsed, 0xDB, 1), nullptr);
}

TEST(CompressPage, TooSmallOutputGivesZeroAndWritesNothingPast) {
  // The page's own raster size is the caller's buffer; small pages cannot hold
  // the header and the room of one MCU.
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::uint8_t bpp;
  };
  const Case cases[] = {
      {"grey page smaller than the header", 16, 16, 1},
      {"colour page smaller than the header", 8, 8, 3},
      {"grey page below header and one MCU's room", 40, 40, 1},
      {"colour page below header and one MCU's room", 30, 30, 3},
  };
  // Compress runs with its default output size here, giving 256, 192, 1600 and 2700 bytes in turn.
  for (const Case& c : cases) {
    const auto img = jpeg_check::SmoothImage(c.w, c.h, c.bpp);
    const Page p = Compress(img, c.w, c.h, c.bpp);
    EXPECT_EQ(p.result, 0) << c.name;
    EXPECT_EQ(p.outBytes, kUntouched) << c.name;
    EXPECT_TRUE(p.guardIntact) << c.name;
  }
  // Output smaller than the raster: the colour step already fails.
  const auto img = jpeg_check::SmoothImage(40, 40, 3);
  // One byte short of the raster: 4799 for a page of 4800.
  const Page p = Compress(img, 40, 40, 3, 300, static_cast<std::int64_t>(img.size()) - 1);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.outBytes, kUntouched);
  EXPECT_TRUE(p.guardIntact);
}

TEST(CompressPage, RefusedPagesEndWithZero) {
  // Large enough for 64 x 64 at 6 bytes per pixel, so the pixel depth cases are not refused for a
  // short raster.
  std::vector<std::uint8_t> raster(64 * 64 * 6, 100);
  std::vector<std::uint8_t> out(raster.size() * 2);
  struct Case {
    const char* name;
    std::uint8_t* raster;
    std::uint32_t w, h;
    int dpi;
    std::uint32_t rasterBytes;
    std::uint8_t bpp;
    std::uint8_t* out;
    // False passes a null pointer for the byte count.
    bool outBytes;
  };
  std::uint8_t* r = raster.data();
  std::uint8_t* o = out.data();
  const auto big = static_cast<std::uint32_t>(raster.size());
  const Case cases[] = {
      {"1-bit page (0 bytes per pixel)", r, 64, 64, 300, big, 0, o, true},
      {"16-bit grey", r, 64, 64, 300, big, 2, o, true},
      {"32-bit", r, 64, 64, 300, big, 4, o, true},
      {"48-bit colour", r, 64, 64, 300, big, 6, o, true},
      {"no raster", nullptr, 64, 64, 300, big, 3, o, true},
      {"no output", r, 64, 64, 300, big, 3, nullptr, true},
      {"no byte count", r, 64, 64, 300, big, 3, o, false},
      {"no rows", r, 64, 0, 300, big, 3, o, true},
      {"no pixels", r, 0, 64, 300, big, 3, o, true},
      {"raster shorter than its rows", r, 64, 64, 300, 64 * 63 * 3, 3, o, true},
      {"no resolution", r, 64, 64, 0, big, 3, o, true},
      {"negative resolution", r, 64, 64, -300, big, 3, o, true},
      {"wider than a frame holds", r, 70000, 1, 300, big, 1, o, true},
      {"more rows than a frame holds", r, 1, 70000, 300, big, 1, o, true},
  };
  for (const Case& c : cases) {
    std::uint32_t bytes = kUntouched;
    EXPECT_EQ(CompressPage(nullptr, c.raster, c.w, c.h, c.dpi, c.rasterBytes, c.bpp, c.out,
                           static_cast<std::uint32_t>(out.size()), c.outBytes ? &bytes : nullptr),
              0)
        << c.name;
    EXPECT_EQ(bytes, kUntouched) << c.name;
  }
}

}  // namespace
