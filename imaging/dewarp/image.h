// The raster record of the dewarping engine and the functions that make,
// fill, derive and sample it. Every creating function uses the non-throwing
// allocator and returns NULL on failure or on a size it cannot hold.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CardDewarpLib {

struct Image {
  int bits;      // per channel: 8, 16 or 32 (unsigned samples)
  int channels;  // 1 or 3, interleaved
  int width;
  int height;
  int flag;
  int padded;  // 1: each row's stride is rounded up to 4 bytes
  uint8_t** rows;  // height row pointers into one pixel block (rows[0])
};

// Largest pixel block the engine makes; larger requests fail like an
// exhausted heap.
constexpr size_t kMaxImageBytes = size_t{1} << 30;

// Bytes per row of a packed (padded = false) or 4-byte-rounded image; 0 when
// the numbers are out of range or the product overflows.
size_t ImageStride(int width, int channels, int bits, bool padded);
// Bytes of one row's samples (no padding).
size_t ImagePayload(const Image* image);

Image* CreateImage(int width, int height, int bits, int channels, int flag);
Image* CreateImagePadded(int width, int height, int bits, int channels, int flag);
// A record over the caller's packed 8-bit pixels; nothing is copied.
Image* WrapImage(uint8_t* pixels, int width, int height, int channels);
Image* CreateImageLike(const Image* source);
Image* CloneImage(const Image* source);
void FreeImage(Image* image);
void FreeImageWrapper(Image* image);

// 8-bit images only; other depths and NULL are left alone.
void FillImage(Image* image, uint8_t value);
void FillImageColor(Image* image, const uint8_t value[3]);
// Any depth; NULL is ignored.
void ClearImage(Image* image);

Image* ExtractChannel(const Image* source, int channel);
// 16-bit image of width / f by height / f: source sample (x f, y f) << 8.
Image* DecimateTo16(const Image* source, int factor);
// Output (x, y) = floor((src(2x, 2y) + src(2x, 2y + 1)) / 2) with the source
// read as one byte per pixel (vertical averaging of even columns only). When
// *result is NULL the output is created there; otherwise it must be 8-bit and
// at least width / 2 by height / 2. False on failure.
bool HalveImage(const Image* source, Image** result);

// Bicubic (Keys, a = -1) sample at (x, y), rounded to the nearest level. 0 when
// the 4 x 4 neighbourhood would leave the image.
void SampleBicubicRGB(const Image* image, double x, double y, uint8_t out[3]);
int SampleBicubicGray(const Image* image, double x, double y);

// Sample access for 16- and 32-bit rows.
inline uint16_t Get16(const uint8_t* row, size_t i) {
  uint16_t v;
  __builtin_memcpy(&v, row + 2 * i, 2);
  return v;
}
inline void Set16(uint8_t* row, size_t i, uint16_t v) { __builtin_memcpy(row + 2 * i, &v, 2); }
inline uint32_t Get32(const uint8_t* row, size_t i) {
  uint32_t v;
  __builtin_memcpy(&v, row + 4 * i, 4);
  return v;
}
inline void Set32(uint8_t* row, size_t i, uint32_t v) { __builtin_memcpy(row + 4 * i, &v, 4); }

}  // namespace CardDewarpLib
