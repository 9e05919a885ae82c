// Edge detection of the dewarping engine: integer Gaussian smoothing, Sobel
// gradient with 16 direction sectors, non-maximum suppression, then linking of
// the edge pixels into one-pixel-wide strings.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/dewarp/image.h"

namespace CardDewarpLib {

struct PointD {
  double x, y;
};

// Pixel centres (x + 0.5, y + 0.5) in walking order. An open string of k
// pixels counts k - 1 points and carries its far end after them; a closed
// string of k pixels counts k; an isolated pixel counts 1.
struct EdgeString {
  int count = 0;
  std::vector<PointD> points;  // at least count entries
};

struct StringRecord {
  int pixels;  // pixels labelled by the walk (0 for an isolated pixel)
  int startX, startY, endX, endY;
  int closed;
};

// Half kernel k[0..n-1] (k[0] the centre tap), 1 <= n <= 13. Empty when sigma
// is not a positive finite number.
std::vector<uint8_t> GaussianKernel(double sigma, bool centred);

// A centred separable filter built from a half kernel, with its product table.
struct SeparableFilter {
  int n = 0;
  int centred = 1;
  int fullWidth = 0;
  std::vector<uint8_t> kernel;
  std::vector<uint32_t> table;  // [v * n + i] = k[i] * v * 16 / total, v < 4096
  int shift = 0;
  uint32_t total = 0;
  std::vector<uint16_t> partial;  // partial[j] = total - (k[j] + ... + k[n-1])

  // False for an empty kernel or one longer than 13 taps.
  bool Build(const std::vector<uint8_t>& halfKernel);
  uint32_t Product(uint32_t value, int tap) const {
    return table[static_cast<size_t>(value > 4095 ? 4095 : value) * n + tap];
  }
};

// One vertical pass of a filter over rows of `width` samples, through a ring of
// 2n - 1 row-filtered rows.
class FilterStream {
 public:
  FilterStream(const SeparableFilter& filter, int width);
  // Feeds one input row (every `step`-th byte from `in`, or no row when in is
  // null). Returns 1 when an output row was written to `out` (16-bit samples),
  // 0 when none was, 2 once draining has ended.
  int Feed(const uint8_t* in, int step, uint8_t* out, bool first);

 private:
  enum State { kFilling = 1, kDraining = 2, kSteady = 3 };
  void RowPass(const uint8_t* in, int step, std::vector<uint32_t>& acc) const;

  const SeparableFilter& m_filter;
  int m_state = kFilling;
  int m_fill = 0;
  int m_fed = 0;
  int m_width;
  std::vector<std::vector<uint32_t>> m_ring;
};

// 16-bit smoothed image (about 256 x the 8-bit value) of a one-channel image,
// or of channel 1 of a three-channel one. Factor must be 1. NULL on failure,
// or when the image has fewer rows than the filter's full width.
Image* SmoothImage(const Image* image, double sigma, int factor);
// Squared Sobel magnitude (32-bit) and direction sector 0..15 (8-bit) of a
// 16-bit image; the outer `border` rows and columns are 0.
bool ComputeGradient(const Image* smoothed, Image* magnitude, Image* sector, int border);
// Local maxima with magnitude >= (t x 128)^2: code byte (log magnitude in the
// high nibble, at least 1) | sector. NULL on failure.
Image* SuppressNonMaxima(const Image* magnitude, const Image* sector, uint16_t threshold);

// Edge linking. The end-point and junction lists belong to the linker, so each
// engine links with its own.
class EdgeLinker {
 public:
  // Labels `labels` (32-bit, the edge image's size: bits 0..7 neighbour code,
  // bits 8.. string number) and fills the records. Returns the string count,
  // or -1 on bad images.
  int LinkEdges(const Image* edges, Image* labels, std::vector<StringRecord>& records);

 private:
  struct Entry {
    int x, y;  // x < 0: removed
  };
  uint32_t Code(int x, int y) const;
  void SetCode(int x, int y, uint32_t code);
  int SpurLength(int x, int y, int d) const;
  void Cut(int x, int y, int d);
  void RemoveJunctionAt(int x, int y);

  Image* m_labels = nullptr;
  int m_width = 0, m_height = 0;
  std::vector<Entry> m_ends;
  std::vector<Entry> m_junctions;
  std::vector<int> m_junctionAt;  // per pixel: its junction-list entry, or -1
};

bool ExtractStrings(const Image* labels, const std::vector<StringRecord>& records,
                    std::vector<EdgeString>& strings);

// The whole detector on an 8-bit one- or three-channel image. On failure the
// strings are left empty.
bool DetectEdges(const Image* image, double sigma, uint16_t threshold, EdgeLinker& linker,
                 std::vector<EdgeString>& strings);

}  // namespace CardDewarpLib
