// The dewarping engine's raster record: layout, derived images and sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/dewarp/image.h"

using namespace CardDewarpLib;

namespace {

// Holds the raster record to its layout rules and checks what is built on it: clones, fills,
// halved and 16-bit copies, single channels and bicubic sampling. The tests write known samples
// through the row pointers, call one function and compare bytes or samples with values worked out
// beforehand. Images the library allocates are owned by a smart pointer that releases them through
// FreeImage. A wrapper around the caller's own buffer is released separately, through
// FreeImageWrapper.
struct ImageDeleter {
  void operator()(Image* i) const { FreeImage(i); }
};
using ImagePtr = std::unique_ptr<Image, ImageDeleter>;

TEST(Image, StrideAndPayloadOfCreatedImages) {
  struct Case {
    int w, h, bits, channels;
    bool padded;
    size_t stride, payload;
  };
  // The payload of a row is width * channels * bits / 8, and padding rounds the stride up to a
  // multiple of 4: 7 * 3 = 21 bytes become 24, and 1 becomes 4. A row of three 32-bit samples is
  // 12 bytes and needs no padding.
  const Case cases[] = {
      {7, 5, 8, 3, true, 24, 21},  {7, 5, 8, 3, false, 21, 21}, {5, 2, 8, 1, true, 8, 5},
      {5, 2, 16, 1, false, 10, 10}, {3, 3, 32, 1, true, 12, 12}, {1, 1, 8, 1, true, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " bits " + std::to_string(c.bits));
    ImagePtr img(c.padded ? CreateImagePadded(c.w, c.h, c.bits, c.channels, 1)
                          : CreateImage(c.w, c.h, c.bits, c.channels, 1));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->padded, c.padded ? 1 : 0);
    EXPECT_EQ(ImagePayload(img.get()), c.payload);
    // The stride is read as the distance between neighbouring rows, so the 1 x 1 case checks the
    // payload only.
    for (int y = 1; y < c.h; ++y)
      EXPECT_EQ(static_cast<size_t>(img->rows[y] - img->rows[y - 1]), c.stride);
  }
}

TEST(Image, CreateRefusesShapesItCannotHold) {
  struct Case {
    int w, h, bits, channels;
  };
  // Refusal means a null result, with or without padding. In the 2^30 case one row alone is 3 *
  // 2^30 bytes, already past the range of a 32-bit int.
  const Case cases[] = {
      {10, 10, 12, 1},           // not a multiple of 8
      {10, 10, 0, 1},  {0, 10, 8, 1}, {10, 0, 8, 1}, {-4, 10, 8, 1},
      {10, 10, 8, 0},
      {1 << 30, 1 << 30, 8, 3},  // far beyond the largest block
      {40000, 40000, 8, 1},      // 1.6 GB: refused like an exhausted heap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(CreateImage(c.w, c.h, c.bits, c.channels, 1), nullptr);
    EXPECT_EQ(CreateImagePadded(c.w, c.h, c.bits, c.channels, 1), nullptr);
  }
  // Null input gives null back, and both release functions must accept null.
  EXPECT_EQ(CreateImageLike(nullptr), nullptr);
  EXPECT_EQ(CloneImage(nullptr), nullptr);
  EXPECT_EQ(WrapImage(nullptr, 4, 4, 1), nullptr);
  FreeImage(nullptr);
  FreeImageWrapper(nullptr);
}

TEST(Image, WrapRefersToTheCallersRowsAndCloneCopiesPayloadOnly) {
  std::vector<uint8_t> buf(40);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i);
  // Kept as a raw pointer because ImagePtr would release it with FreeImage, while the pixels
  // belong to buf.
  Image* wrap = WrapImage(buf.data(), 10, 4, 1);
  ASSERT_TRUE(wrap);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(wrap->rows[y], buf.data() + 10 * y);
  EXPECT_EQ(wrap->bits, 8);
  EXPECT_EQ(wrap->flag, 1);
  ImagePtr copy(CloneImage(wrap));
  // The wrapper goes before the copy is examined, so the clone must own its pixels and its row
  // table.
  FreeImageWrapper(wrap);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->padded, 0);
  EXPECT_EQ(std::memcmp(copy->rows[0], buf.data(), 40), 0);

  ImagePtr padded(CreateImagePadded(7, 5, 8, 3, 1));
  ASSERT_TRUE(padded);
  for (int y = 0; y < 5; ++y) std::memset(padded->rows[y], 0xAB, 24);
  // Only the 21 payload bytes are overwritten, which leaves 0xAB in the 3 padding bytes. The clone
  // is compared over 21 bytes, so the content of its padding is left open.
  for (int y = 0; y < 5; ++y) std::memset(padded->rows[y], y, 21);
  ImagePtr clone(CloneImage(padded.get()));
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->padded, 1);
  for (int y = 0; y < 5; ++y) {
    EXPECT_EQ(std::memcmp(clone->rows[y], padded->rows[y], 21), 0);
    EXPECT_EQ(clone->rows[y][20], y);
  }
}

TEST(Image, FillOnlyTouchesEightBitPayload) {
  ImagePtr grey(CreateImagePadded(5, 3, 8, 1, 1));
  ImagePtr colour(CreateImage(4, 2, 8, 3, 1));
  ImagePtr deep(CreateImage(4, 2, 16, 1, 1));
  ASSERT_TRUE(grey && colour && deep);
  // Writes all 8 bytes of the stride, 5 of payload and 3 of padding, so that byte 5 later shows
  // whether the fill went too far.
  for (int y = 0; y < 3; ++y) std::memset(grey->rows[y], 9, 8);
  FillImage(grey.get(), 200);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) EXPECT_EQ(grey->rows[y][x], 200);
    EXPECT_EQ(grey->rows[y][5], 9);  // padding untouched
  }
  const uint8_t rgb[3] = {1, 2, 3};
  FillImageColor(colour.get(), rgb);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(colour->rows[y][3 * x + c], c + 1);
  // A single value goes to every channel: byte 11 is the last channel of the last of 4 pixels.
  FillImage(colour.get(), 77);
  EXPECT_EQ(colour->rows[1][11], 77);
  // On a one-channel image only the first of the three values is used.
  FillImageColor(grey.get(), rgb);
  EXPECT_EQ(grey->rows[2][4], 1);

  ClearImage(deep.get());
  // A 16-bit image must come through the fill unchanged, so the zeros from ClearImage remain.
  FillImage(deep.get(), 5);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Get16(deep->rows[y], x), 0);
  FillImage(nullptr, 1);
  ClearImage(nullptr);
}

TEST(Image, DerivedImages) {
  // 5 x 5 grey, sample = 10 y + x.
  ImagePtr src(CreateImage(5, 5, 8, 1, 1));
  ASSERT_TRUE(src);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) src->rows[y][x] = static_cast<uint8_t>(10 * y + x);

  Image* half = nullptr;
  // A null target makes HalveImage allocate the result, which the caller then owns. For 5 x 5 the
  // size is 5 / 2 = 2 each way, so the last row and column are dropped.
  ASSERT_TRUE(HalveImage(src.get(), &half));
  ImagePtr halfOwner(half);
  ASSERT_EQ(half->width, 2);
  ASSERT_EQ(half->height, 2);
  struct Px {
    int x, y, want;
  };
  // floor((src(2x, 2y) + src(2x, 2y+1)) / 2): columns 0 and 2, no horizontal mixing.
  for (const Px& p : {Px{0, 0, 5}, Px{1, 0, 7}, Px{0, 1, 25}, Px{1, 1, 27}})
    EXPECT_EQ(half->rows[p.y][p.x], p.want) << p.x << "," << p.y;
  // Into a caller's image, which must be big enough.
  ImagePtr small(CreateImage(1, 1, 8, 1, 1));
  Image* into = small.get();
  // The result needs 2 x 2, so the 1 x 1 target is refused; it still belongs to small.
  EXPECT_FALSE(HalveImage(src.get(), &into));

  // 200 << 8 is 51200, above the signed 16-bit range, so the samples must be read back as
  // unsigned.
  src->rows[2][3] = 200;
  ImagePtr d16(DecimateTo16(src.get(), 1));
  ASSERT_TRUE(d16);
  EXPECT_EQ(d16->bits, 16);
  EXPECT_EQ(Get16(d16->rows[2], 3), 51200);
  ImagePtr d2(DecimateTo16(src.get(), 2));
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->width, 2);
  // Pixel (1, 1) comes from source (2, 2) alone, which is 22. Its right neighbour was just set to
  // 200, so any averaging would show.
  EXPECT_EQ(Get16(d2->rows[1], 1), (22) << 8);
  EXPECT_EQ(DecimateTo16(src.get(), 0), nullptr);

  ImagePtr rgb(CreateImage(3, 2, 8, 3, 1));
  ASSERT_TRUE(rgb);
  for (int i = 0; i < 18; ++i) rgb->rows[0][i] = static_cast<uint8_t>(i);  // rows are contiguous
  ImagePtr green(ExtractChannel(rgb.get(), 1));
  ASSERT_TRUE(green);
  EXPECT_EQ(green->channels, 1);
  EXPECT_EQ(green->rows[0][0], 1);
  // The second row starts at byte 9, so its pixel 2, channel 1 is byte 9 + 2 * 3 + 1 = 16.
  EXPECT_EQ(green->rows[1][2], 16);
  EXPECT_EQ(ExtractChannel(rgb.get(), 3), nullptr);
  EXPECT_EQ(ExtractChannel(d16.get(), 0), nullptr);
}

TEST(Image, BicubicOfAConstantIsExactlyTheConstant) {
  for (int value : {0, 1, 37, 128, 200, 254, 255}) {
    ImagePtr grey(CreateImage(12, 9, 8, 1, 1));
    ImagePtr colour(CreateImage(12, 9, 8, 3, 1));
    ASSERT_TRUE(grey && colour);
    FillImage(grey.get(), static_cast<uint8_t>(value));
    // Unequal channel values make a swapped or mixed channel visible.
    const uint8_t c3[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(255 - value), 99};
    FillImageColor(colour.get(), c3);
    // The loops stay where sampling is defined, 1 <= x < width - 2 and 1 <= y < height - 2, and
    // the odd steps visit many different fractions.
    for (double y = 1.0; y < 6.99; y += 0.173)
      for (double x = 1.0; x < 9.99; x += 0.137) {
        ASSERT_EQ(SampleBicubicGray(grey.get(), x, y), value) << x << "," << y;
        uint8_t out[3];
        SampleBicubicRGB(colour.get(), x, y, out);
        ASSERT_EQ(out[0], c3[0]);
        ASSERT_EQ(out[1], c3[1]);
        ASSERT_EQ(out[2], c3[2]);
      }
  }
}

TEST(Image, BicubicOfARampFollowsTheRampWithinOneLevel) {
  struct Case {
    double gx, gy, base;
  };
  // Every ramp stays within a byte, so neither wrapping nor clamping bends it: the second reaches
  // 20 + 4 * 39 = 176, the fourth row's sum 78, and the one lifted by 60 peaks at 100 + 78 + 60 =
  // 238.
  const Case cases[] = {{3.0, 0.0, 10.0}, {0.0, 4.0, 20.0}, {2.0, -1.0, 100.0}, {1.0, 1.0, 0.0}, {-2.0, 0.0, 90.0}};
  for (const Case& c : cases) {
    ImagePtr img(CreateImage(40, 40, 8, 1, 1));
    ASSERT_TRUE(img);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        img->rows[y][x] = static_cast<uint8_t>(std::lround(c.base + c.gx * x + c.gy * y + (c.gy < 0 ? 60 : 0)));
    for (double y = 1.0; y < 37.9; y += 0.31)
      for (double x = 1.0; x < 37.9; x += 0.29) {
        const double ramp = c.base + c.gx * x + c.gy * y + (c.gy < 0 ? 60 : 0);
        ASSERT_LE(std::fabs(SampleBicubicGray(img.get(), x, y) - ramp), 1.0) << x << "," << y;
      }
  }
}

TEST(Image, BicubicBordersAndIntegerPositions) {
  ImagePtr img(CreateImage(8, 6, 8, 1, 1));
  ASSERT_TRUE(img);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) img->rows[y][x] = static_cast<uint8_t>(30 * y + 3 * x + (x * y) % 7);
  struct Case {
    double x, y;
    bool inside;
  };
  // Inside means 1 <= x < 6 and 1 <= y < 4 for this 8 x 6 image: the 4 x 4 neighbourhood runs from
  // one sample before to two after, and x = 6 would need column 8. NaN and infinities count as
  // outside.
  const Case cases[] = {
      {0.9, 2.0, false},  {2.0, 0.99, false}, {6.0, 2.0, false}, {5.999, 2.0, true},
      {2.0, 4.0, false},  {2.0, 3.999, true}, {-3.0, 2.0, false}, {NAN, 2.0, false},
      {1e300, 2.0, false}, {2.0, -INFINITY, false}, {1.0, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    const int v = SampleBicubicGray(img.get(), c.x, c.y);
    // Outside gives 0, but so can a black sample, so the value alone does not tell a caller which
    // it was.
    if (!c.inside) {
      EXPECT_EQ(v, 0);
    }
  }
  // At whole positions the neighbours must have no influence, and the stored sample comes back
  // unchanged.
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 5; ++x) EXPECT_EQ(SampleBicubicGray(img.get(), x, y), img->rows[y][x]);
  // Overshoot is clamped to the byte range.
  ImagePtr step(CreateImage(8, 6, 8, 1, 1));
  ASSERT_TRUE(step);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) step->rows[y][x] = x < 4 ? 0 : 255;
  for (double x = 1.0; x < 5.99; x += 0.05) {
    const int v = SampleBicubicGray(step.get(), x, 2.5);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 255);
  }
  // At x = 2.5 the neighbourhood is columns 1 to 4, and only the outermost one is bright. At 4.5
  // it is columns 3 to 6, and only the outermost one is dark.
  EXPECT_EQ(SampleBicubicGray(step.get(), 2.5, 2.5), 0);   // undershoot clamps to 0
  EXPECT_EQ(SampleBicubicGray(step.get(), 4.5, 2.5), 255);  // overshoot clamps to 255
}

}  // namespace
