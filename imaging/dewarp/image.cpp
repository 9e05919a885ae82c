/*
 * Allocates, wraps, copies, fills, shrinks and samples rasters that are reached through a table of
 * row pointers. The creating functions for owned images end in one allocator, which places all
 * rows in a single block starting at rows[0]; a wrapped image has its own row table but borrows
 * the pixels. That difference decides which of the two release functions must be used. New pixels
 * are uninitialised until a caller or a deriving function writes them. The bicubic samplers share
 * one routine that checks the position before it reads.
 */
#include "imaging/dewarp/image.h"

#include <cmath>
#include <cstring>
#include <new>

namespace CardDewarpLib {

namespace {

// Accepts whole-byte depths up to 32 bits, so 24 passes as well, and up to four channels.
bool ValidShape(int width, int height, int bits, int channels) {
  return width > 0 && height > 0 && bits > 0 && bits <= 32 && bits % 8 == 0 && channels > 0 &&
         channels <= 4;
}

// Checks every size before allocating and undoes partial work on failure. Since rows[0] is the
// only handle to the pixel block, the first row pointer must not be changed during the image's
// life.
Image* Create(int width, int height, int bits, int channels, int flag, bool padded) {
  if (!ValidShape(width, height, bits, channels)) return nullptr;
  const size_t stride = ImageStride(width, channels, bits, padded);
  size_t total = 0;
  if (stride == 0 || __builtin_mul_overflow(stride, static_cast<size_t>(height), &total) ||
      total > kMaxImageBytes)
    return nullptr;
  Image* image = new (std::nothrow) Image{bits, channels, width, height, flag, padded ? 1 : 0, nullptr};
  if (!image) return nullptr;
  image->rows = new (std::nothrow) uint8_t*[static_cast<size_t>(height)];
  uint8_t* block = image->rows ? new (std::nothrow) uint8_t[total] : nullptr;
  // Covers both failures, a missing row table and a missing block, because the block is not
  // requested without a table.
  if (!block) {
    delete[] image->rows;
    delete image;
    return nullptr;
  }
  for (int y = 0; y < height; ++y) image->rows[y] = block + stride * static_cast<size_t>(y);
  return image;
}

bool IsEightBit(const Image* image) { return image && image->bits == 8 && image->rows; }

}  // namespace

// Rounding up adds 3 and clears the two low bits: 5 pixels of 3 channels at 8 bits take 15 bytes,
// or 16 when padded. Callers must treat 0 as failure.
size_t ImageStride(int width, int channels, int bits, bool padded) {
  if (width <= 0 || channels <= 0 || bits <= 0 || bits % 8 != 0) return 0;
  size_t stride = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(channels), &stride) ||
      __builtin_mul_overflow(stride, static_cast<size_t>(bits / 8), &stride))
    return 0;
  if (padded) {
    if (stride > SIZE_MAX - 3) return 0;
    stride = (stride + 3) & ~size_t{3};
  }
  return stride;
}

// Leaves out padding, so row copies and fills that use it do not touch the padding bytes. The
// image must not be null.
size_t ImagePayload(const Image* image) {
  return ImageStride(image->width, image->channels, image->bits, false);
}

Image* CreateImage(int width, int height, int bits, int channels, int flag) {
  return Create(width, height, bits, channels, flag, false);
}

Image* CreateImagePadded(int width, int height, int bits, int channels, int flag) {
  return Create(width, height, bits, channels, flag, true);
}

// The pixels must outlive the record, which is to be released with FreeImageWrapper; FreeImage
// would also delete the caller's buffer. Rows are taken to follow each other without padding.
Image* WrapImage(uint8_t* pixels, int width, int height, int channels) {
  if (!pixels || !ValidShape(width, height, 8, channels)) return nullptr;
  const size_t stride = ImageStride(width, channels, 8, false);
  size_t total = 0;
  if (stride == 0 || __builtin_mul_overflow(stride, static_cast<size_t>(height), &total)) return nullptr;
  Image* image = new (std::nothrow) Image{8, channels, width, height, 1, 0, nullptr};
  if (!image) return nullptr;
  image->rows = new (std::nothrow) uint8_t*[static_cast<size_t>(height)];
  if (!image->rows) {
    FreeImageWrapper(image);
    return nullptr;
  }
  for (int y = 0; y < height; ++y) image->rows[y] = pixels + stride * static_cast<size_t>(y);
  return image;
}

// Copies the shape, flag and padding mode but not the pixels.
Image* CreateImageLike(const Image* source) {
  if (!source) return nullptr;
  return Create(source->width, source->height, source->bits, source->channels, source->flag,
                source->padded != 0);
}

// Copies row by row through the pointers, so a clone of a wrapped image owns its pixels and needs
// FreeImage.
Image* CloneImage(const Image* source) {
  Image* copy = CreateImageLike(source);
  if (!copy) return nullptr;
  const size_t payload = ImagePayload(source);
  for (int y = 0; y < source->height; ++y) std::memcpy(copy->rows[y], source->rows[y], payload);
  return copy;
}

void FreeImage(Image* image) {
  if (!image) return;
  // The block has to go before the row table, which holds its only address.
  if (image->rows) delete[] image->rows[0];
  delete[] image->rows;
  delete image;
}

void FreeImageWrapper(Image* image) {
  if (!image) return;
  delete[] image->rows;
  delete image;
}

void FillImage(Image* image, uint8_t value) {
  if (!IsEightBit(image)) return;
  // The two fill functions hand over to each other only for the other's channel count, so they
  // cannot loop. Images of 2 or 4 channels are filled here but ignored by FillImageColor.
  if (image->channels == 3) {
    const uint8_t color[3] = {value, value, value};
    FillImageColor(image, color);
    return;
  }
  const size_t payload = ImagePayload(image);
  for (int y = 0; y < image->height; ++y) std::memset(image->rows[y], value, payload);
}

void FillImageColor(Image* image, const uint8_t value[3]) {
  if (!IsEightBit(image) || !value) return;
  if (image->channels == 1) {
    FillImage(image, value[0]);
    return;
  }
  if (image->channels != 3) return;
  for (int y = 0; y < image->height; ++y) {
    uint8_t* p = image->rows[y];
    for (int x = 0; x < image->width; ++x, p += 3) {
      p[0] = value[0];
      p[1] = value[1];
      p[2] = value[2];
    }
  }
}

void ClearImage(Image* image) {
  if (!image || !image->rows) return;
  const size_t payload = ImagePayload(image);
  for (int y = 0; y < image->height; ++y) std::memset(image->rows[y], 0, payload);
}

Image* ExtractChannel(const Image* source, int channel) {
  if (!IsEightBit(source) || channel < 0 || channel >= source->channels) return nullptr;
  Image* out = CreateImage(source->width, source->height, 8, 1, source->flag);
  if (!out) return nullptr;
  const size_t step = static_cast<size_t>(source->channels);
  for (int y = 0; y < source->height; ++y) {
    const uint8_t* in = source->rows[y] + channel;
    uint8_t* o = out->rows[y];
    for (int x = 0; x < source->width; ++x) o[x] = in[static_cast<size_t>(x) * step];
  }
  return out;
}

// Picks one sample per block without averaging and drops the remainder: width 10 with factor 3
// gives 3 columns, read from 0, 3 and 6. A factor larger than either dimension yields a zero size,
// so creation fails.
Image* DecimateTo16(const Image* source, int factor) {
  if (!IsEightBit(source) || factor < 1) return nullptr;
  const int w = source->width / factor;
  const int h = source->height / factor;
  Image* out = CreateImage(w, h, 16, source->channels, source->flag);
  if (!out) return nullptr;
  const size_t ch = static_cast<size_t>(source->channels);
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = source->rows[static_cast<size_t>(y) * factor];
    uint8_t* o = out->rows[y];
    for (int x = 0; x < w; ++x)
      for (size_t k = 0; k < ch; ++k)
        Set16(o, static_cast<size_t>(x) * ch + k,
              static_cast<uint16_t>(in[static_cast<size_t>(x) * factor * ch + k] << 8));
  }
  return out;
}

// An odd last row or column is dropped, and a source only one pixel wide or high fails when the
// output has to be created. A supplied output keeps its size, and only its top left w by h bytes
// change.
bool HalveImage(const Image* source, Image** result) {
  if (!IsEightBit(source) || !result) return false;
  const int w = source->width / 2;
  const int h = source->height / 2;
  Image* out = *result;
  if (!out) {
    out = CreateImage(w, h, source->bits, source->channels, source->flag);
    if (!out) return false;
    ClearImage(out);  // only the first byte per pixel is written
    *result = out;
  } else if (out->bits != 8 || out->width < w || out->height < h || !out->rows) {
    return false;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = source->rows[2 * y];
    const uint8_t* b = source->rows[2 * y + 1];
    uint8_t* o = out->rows[y];
    for (int x = 0; x < w; ++x) o[x] = static_cast<uint8_t>((a[2 * x] + b[2 * x]) / 2);
  }
  return true;
}

namespace {

// Weights for the samples at offsets -1, 0, 1 and 2 from the integer position, with s the fraction
// past it. They sum to 1; s = 0.5 gives -0.125, 0.625, 0.625, -0.125.
void Weights(double s, double w[4]) {
  const double u = 1.0 - s;
  w[0] = -s * u * u;
  w[1] = s * u * u + u;
  w[2] = s * s * u + s;
  w[3] = -s * s * u;
}

// The negative outer weights can push a sum outside 0..255, so it is clamped before rounding to
// the nearest integer.
int Level(double sum) {
  if (!(sum > 0.0)) return 0;  // also NaN
  if (sum > 255.0) sum = 255.0;
  return static_cast<int>(sum + 0.5);
}

// Shared by both forms: channels c of the pixel's `step` bytes; false when the
// neighbourhood leaves the image (or the position is not a number).
bool Bicubic(const Image* image, double x, double y, int step, int count, int out[3]) {
  // Tested as doubles first, so the casts below receive values that fit an int. With width 10, x =
  // 7.9 reads columns 6 to 9, while x = 8 would need column 10 and is refused.
  if (!image || !image->rows || !(x >= 1.0) || !(y >= 1.0) || x >= image->width - 2.0 ||
      y >= image->height - 2.0)
    return false;
  const int ix = static_cast<int>(x);
  const int iy = static_cast<int>(y);
  if (ix < 1 || iy < 1 || ix >= image->width - 2 || iy >= image->height - 2) return false;
  double wx[4], wy[4];
  Weights(x - ix, wx);
  Weights(y - iy, wy);
  for (int c = 0; c < count; ++c) {
    double sum = 0.0;
    for (int r = 0; r < 4; ++r) {
      const uint8_t* row = image->rows[iy - 1 + r];
      for (int k = 0; k < 4; ++k)
        sum += (row[static_cast<size_t>(ix - 1 + k) * step + c] * wx[k]) * wy[r];
    }
    out[c] = Level(sum);
  }
  return true;
}

}  // namespace

void SampleBicubicRGB(const Image* image, double x, double y, uint8_t out[3]) {
  int v[3] = {0, 0, 0};
  // The result can be ignored because v is written only after the position check, so a refused
  // position gives black.
  Bicubic(image, x, y, 3, 3, v);
  for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(v[c]);
}

int SampleBicubicGray(const Image* image, double x, double y) {
  int v[3] = {0, 0, 0};
  if (!Bicubic(image, x, y, 1, 1, v)) return 0;
  return v[0];
}

}  // namespace CardDewarpLib
