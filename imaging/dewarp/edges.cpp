/*
 * Finds edges in an 8-bit image and returns them as strings of points. DetectEdges runs the chain:
 * Gaussian smoothing in integer arithmetic, gradient, thinning to ridges, linking, and listing of
 * the points. EdgeLinker stores each pixel's links to its neighbours and its string number
 * together in one 32-bit label image. ExtractStrings then walks those links from the recorded
 * start points, so it needs both the labels and the records of the same LinkEdges run.
 */
#include "imaging/dewarp/edges.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace CardDewarpLib {

namespace {

struct ImageDeleter {
  void operator()(Image* i) const { FreeImage(i); }
};
using ImagePtr = std::unique_ptr<Image, ImageDeleter>;

// Directions 1..8: right, upper right, up, upper left, left, lower left, down,
// lower right (y grows downwards); bit 1 << (d - 1).
constexpr int kDx[9] = {0, 1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kDy[9] = {0, 0, -1, -1, -1, 0, 1, 1, 1};
constexpr uint32_t Bit(int d) { return 1u << (d - 1); }
// Steps of opposite directions cancel: direction 2 is (1, -1) and its opposite, 6, is (-1, 1). The
// walks use this to avoid going back where they came from.
constexpr int Opposite(int d) { return d <= 4 ? d + 4 : d - 4; }
inline int Lowest(uint32_t code) { return code ? __builtin_ctz(code) + 1 : 0; }
// Number of links: 0 or 1 makes an end, 2 the inside of a string, 3 or more a junction.
inline int Class(uint32_t code) { return __builtin_popcount(code & 0xFF); }

double TapValue(double x, double v, bool centred) {
  const double a = centred ? x - 0.5 : x;
  const double b = centred ? x + 0.5 : x + 1.0;
  double sum = 0.0;
  int count = 0;
  for (double t = a; t <= b; t += 0.1) {
    sum += std::exp(-t * t / v);
    ++count;
  }
  return count ? sum / count : 0.0;
}

}  // namespace

// Returns the centre tap and one side of a symmetric kernel, cut before the first tap that rounds
// to 0 on a scale of 256, with at most 13 taps. Sigma 1, centred, gives 4 taps: the one at
// distance 3 rounds to 4, the one at distance 4 to 0. An unusable sigma gives an empty kernel,
// which Build rejects.
std::vector<uint8_t> GaussianKernel(double sigma, bool centred) {
  if (!std::isfinite(sigma) || !(sigma > 0.0)) return {};
  const double v = 2.0 * sigma * sigma;
  if (!(v > 0.0) || !std::isfinite(v)) return {};
  int n = 13;
  if (static_cast<int>(256.0 * TapValue(1, v, centred) + 0.5) == 0) {
    n = 1;
  } else {
    for (int x = 2; x <= 13; ++x) {
      if (static_cast<int>(256.0 * TapValue(x, v, centred) + 0.5) == 0) {
        n = x;
        break;
      }
    }
  }
  std::vector<uint8_t> k(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(static_cast<int>(255.0 * TapValue(i, v, centred) + 0.5));
  return k;
}

// Prepares integer tables from a half kernel. Products are scaled by 16 to keep four fraction
// bits: the kernel {2, 1} has total 4, so value 100 gives 800 at the centre and 400 on either
// side, and a flat row sums to 1600.
bool SeparableFilter::Build(const std::vector<uint8_t>& halfKernel) {
  n = static_cast<int>(halfKernel.size());
  if (n < 1 || n > 13) return false;
  centred = 1;
  fullWidth = 2 * n - 1;
  kernel = halfKernel;
  total = kernel[0];
  for (int i = 1; i < n; ++i) total += 2u * kernel[i];
  if (total == 0) return false;
  shift = 0;
  table.assign(static_cast<size_t>(4096) * n, 0);
  for (uint32_t value = 0; value < 4096; ++value)
    for (int i = 0; i < n; ++i) table[value * n + i] = kernel[i] * value * 16u / total;
  // partial[j] is the weight left when taps j and beyond are missing on one side: for {2, 1},
  // partial[1] = 4 - 1 = 3, and a border sum of 1200 becomes 1200 * 4 / 3 = 1600 again.
  partial.assign(static_cast<size_t>(n), 0);
  for (int j = 0; j < n; ++j) {
    uint32_t tail = 0;
    for (int i = j; i < n; ++i) tail += kernel[i];
    partial[j] = static_cast<uint16_t>(total - tail);
    if (j >= 1 && partial[j] == 0) return false;  // border renormalisation divides by it
  }
  return true;
}

FilterStream::FilterStream(const SeparableFilter& filter, int width)
    : m_filter(filter), m_width(width),
      m_ring(static_cast<size_t>(filter.fullWidth), std::vector<uint32_t>(static_cast<size_t>(width), 0)) {}

// Horizontal pass over one row into acc. step is the distance between values of the same channel,
// so 3 reads one channel of interleaved colour.
void FilterStream::RowPass(const uint8_t* in, int step, std::vector<uint32_t>& acc) const {
  const int n = m_filter.n;
  const int w = m_width;
  const uint64_t total = m_filter.total;
  const uint32_t* table = m_filter.table.data();  // 8-bit input: rows 0..255 only
  uint32_t* out = acc.data();
  for (int j = 0; j < w; ++j) {
    const int lo = std::max(j - (n - 1), 0), hi = std::min(j + (n - 1), w - 1);
    uint32_t sum = 0;
    for (int x = lo; x <= hi; ++x) {
      const int tap = x < j ? j - x : x - j;
      sum += table[static_cast<size_t>(in[static_cast<size_t>(x) * step]) * n + tap];
    }
    out[j] = sum;
  }
  // Border columns miss taps: scale back to the full weight.
  for (int j = 0; j <= n - 2 && j < w; ++j)
    out[j] = static_cast<uint32_t>(total * out[j] / m_filter.partial[j + 1]);
  for (int j = std::max(w - n + 1, 0); j < w; ++j)
    out[j] = static_cast<uint32_t>(total * out[j] / m_filter.partial[w - j]);
}

// Takes one input row, or null once the input has ended, and returns 0 when it needs more rows, 1
// when a row was written to out and 2 when nothing is left. Output trails input by n - 1 rows.
// first must be true for the first row of an image, as it resets the state.
int FilterStream::Feed(const uint8_t* in, int step, uint8_t* out, bool first) {
  const int n = m_filter.n;
  const int ringRows = m_filter.fullWidth;
  if (first) {
    m_state = ringRows - 1 <= 0 ? kSteady : kFilling;
    m_fill = 0;
    m_fed = 0;
  } else if (m_state == kFilling) {
    if (++m_fill >= ringRows - 1) m_state = kSteady;
  } else if (m_state == kSteady && !in) {
    m_state = kDraining;
    m_fill = ringRows - 2;
  } else if (m_state == kDraining) {
    --m_fill;
  }
  // The oldest row moves to the back to be overwritten. When draining it keeps its old content,
  // which missingBelow keeps out of the sum.
  std::rotate(m_ring.begin(), m_ring.begin() + 1, m_ring.end());
  if (in) RowPass(in, step, m_ring.back());
  if (m_state == kFilling && m_fill < n - 1) return 0;
  if (m_state == kDraining && m_fill < n - 1) return 2;
  ++m_fed;
  // Rows missing above (filling) or below (draining) the middle row.
  int missingAbove = 0, missingBelow = 0;
  if (m_state == kFilling) missingAbove = ringRows - m_fill - 1;
  if (m_state == kDraining) missingBelow = 2 * n - 2 - m_fill;
  const int missing = missingAbove + missingBelow;
  const uint64_t total = m_filter.total;
  const uint32_t* rows[2 * 13 - 1];
  for (int r = 0; r < ringRows; ++r) rows[r] = m_ring[r].data();
  const int above = n - 1 - missingAbove, below = n - 1 - missingBelow;
  for (int x = 0; x < m_width; ++x) {
    uint32_t sum = m_filter.Product(rows[n - 1][x], 0);
    for (int i = 1; i <= above; ++i) sum += m_filter.Product(rows[n - 1 - i][x], i);
    for (int i = 1; i <= below; ++i) sum += m_filter.Product(rows[n - 1 + i][x], i);
    uint64_t value = sum;
    // Rows are missing on one side at most, as the ring is either filling or draining; one missing
    // row drops the outermost tap, n - 1.
    if (missing > 0) value = value * total / m_filter.partial[n - missing];
    value >>= m_filter.shift;
    Set16(out, static_cast<size_t>(x), static_cast<uint16_t>(value > 0xFFFF ? 0xFFFF : value));
  }
  return 1;
}

// Smooths into a new 16-bit image that the caller must free, or returns null. Three-channel input
// is read through its second channel only.
Image* SmoothImage(const Image* image, double sigma, int factor) {
  if (!image || !image->rows || image->bits != 8 || factor != 1) return nullptr;
  if (image->channels != 1 && image->channels != 3) return nullptr;
  try {
    SeparableFilter filter;
    if (!filter.Build(GaussianKernel(sigma, true))) return nullptr;
    const int w = image->width, h = image->height;
    // Feed enters draining only from the steady state, which it reaches once the ring has been
    // filled, so the image needs that many rows.
    if (h < filter.fullWidth) return nullptr;
    ImagePtr out(CreateImage(w, h, 16, 1, image->flag));
    if (!out) return nullptr;
    FilterStream stream(filter, w);
    const int step = image->channels;
    const int offset = image->channels == 3 ? 1 : 0;
    int inRow = 0, outRow = 0;
    for (int guard = 0; outRow < h; ++guard) {
      if (guard > h + 2 * filter.fullWidth) return nullptr;
      const uint8_t* in = inRow < h ? image->rows[inRow] + offset : nullptr;
      const int r = stream.Feed(in, step, out->rows[outRow], inRow == 0);
      if (in) ++inRow;
      if (r == 1) {
        ++outRow;
      } else if (r != 0) {
        return nullptr;
      }
    }
    return out.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool ComputeGradient(const Image* smoothed, Image* magnitude, Image* sector, int border) {
  if (!smoothed || !magnitude || !sector || smoothed->bits != 16 || magnitude->bits != 32 ||
      sector->bits != 8 || smoothed->channels != 1)
    return false;
  const int w = smoothed->width, h = smoothed->height;
  if (magnitude->width != w || magnitude->height != h || sector->width != w || sector->height != h)
    return false;
  if (border < 1) border = 1;
  ClearImage(magnitude);
  ClearImage(sector);
  for (int y = border; y <= h - 1 - border; ++y) {
    const uint8_t* up = smoothed->rows[y - 1];
    const uint8_t* mid = smoothed->rows[y];
    const uint8_t* down = smoothed->rows[y + 1];
    for (int x = border; x <= w - 1 - border; ++x) {
      const int ul = Get16(up, x - 1), u = Get16(up, x), ur = Get16(up, x + 1);
      const int l = Get16(mid, x - 1), r = Get16(mid, x + 1);
      const int dl = Get16(down, x - 1), d = Get16(down, x), dr = Get16(down, x + 1);
      // Dropping four bits keeps each component within 16384, so the sum of the two squares is at
      // most 2^29 and fits in 32 bits.
      const int gx = (2 * (r - l) + ur + dr - ul - dl) >> 4;
      const int gy = (2 * (d - u) + dl + dr - ul - ur) >> 4;
      const uint32_t m = static_cast<uint32_t>(gx * gx) + static_cast<uint32_t>(gy * gy);
      int s = 0;
      if (gx != 0 || gy != 0) {
        // The angle is turned by 180 degrees and counted in half degrees, 45 to a sector. A
        // gradient to the right gives 360 / 45 = 8; one to the left gives 720 / 45 = 16, which
        // wraps to 0.
        const int a = static_cast<int>((std::atan2(static_cast<double>(gy), static_cast<double>(gx)) +
                                        3.141592653589793) * 57.29577951308232 * 2.0 + 0.5);
        s = (a / 45) % 16;
      }
      Set32(magnitude->rows[y], x, m);
      sector->rows[y][x] = static_cast<uint8_t>(s);
    }
  }
  return true;
}

// Thins edges to their ridges: a pixel stays when it is strong enough and not exceeded by its two
// neighbours along the gradient. The result byte has logarithmic strength in the high four bits
// and the sector in the low four.
Image* SuppressNonMaxima(const Image* magnitude, const Image* sector, uint16_t threshold) {
  if (!magnitude || !sector || magnitude->bits != 32 || sector->bits != 8) return nullptr;
  const int w = magnitude->width, h = magnitude->height;
  if (sector->width != w || sector->height != h) return nullptr;
  ImagePtr out(CreateImage(w, h, 8, 1, magnitude->flag));
  if (!out) return nullptr;
  ClearImage(out.get());
  // Squared like the magnitudes, which saves a root per pixel: threshold 10 gives 1280 * 1280 =
  // 1638400. Large thresholds need the 64 bits.
  const uint64_t limit = static_cast<uint64_t>(threshold) * 128u * (static_cast<uint64_t>(threshold) * 128u);
  const double logTop = std::log(32768.0);
  auto M = [&](int x, int y) { return Get32(magnitude->rows[y], x); };
  for (int y = 1; y <= h - 2; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      const uint32_t m = M(x, y);
      if (m < limit) continue;
      const int s = sector->rows[y][x] & 15;
      bool keep;
      switch (s) {
        case 0: case 7: case 8: case 15:
          // Using >= on one side and > on the other keeps just one of two equal neighbours: for 5,
          // 5 the left one fails and the right one can stay. The strict test also rejects
          // magnitude 0, so the logarithm below gets at least 1.
          keep = m >= M(x - 1, y) && m > M(x + 1, y);
          break;
        case 1: case 2: case 9: case 10:
          keep = m >= M(x - 1, y - 1) && m > M(x + 1, y + 1);
          break;
        case 3: case 4: case 11: case 12:
          keep = m >= M(x, y - 1) && m > M(x, y + 1);
          break;
        default:
          keep = m >= M(x + 1, y - 1) && m > M(x - 1, y + 1);
          break;
      }
      if (!keep) continue;
      int v = static_cast<int>(std::log(std::sqrt(static_cast<double>(m))) * 255.0 / logTop + 0.5);
      v = std::min(v, 255);
      // At least 16, so a kept pixel is never 0, which LinkEdges reads as no edge. Magnitude
      // 1638400 with sector 8 gives 175, cut to 160, and stores 168.
      const int level = std::max(v & 0xF0, 16);
      out->rows[y][x] = static_cast<uint8_t>(level | s);
    }
  }
  return out.release();
}

uint32_t EdgeLinker::Code(int x, int y) const {
  if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 0;
  return Get32(m_labels->rows[y], x) & 0xFF;
}

void EdgeLinker::SetCode(int x, int y, uint32_t code) {
  const uint32_t old = Get32(m_labels->rows[y], x);
  Set32(m_labels->rows[y], x, (old & ~0xFFu) | (code & 0xFF));
}

// Counts the pixels from the one next to (x, y) in direction d up to a free end. Returns 0,
// meaning no spur, if the branch meets a junction or has more than five pixels.
int EdgeLinker::SpurLength(int x, int y, int d) const {
  int length = 1;
  for (;;) {
    x += kDx[d];
    y += kDy[d];
    const uint32_t code = Code(x, y);
    const int cls = Class(code);
    if (cls >= 3) return 0;
    if (cls <= 1) return length;
    const uint32_t rest = code & ~Bit(Opposite(d));
    d = Lowest(rest);
    if (!d) return length;
    if (++length > 5) return 0;
  }
}

// Marks the entry instead of erasing it, because m_junctionAt holds list positions and LinkEdges
// calls this while looping over the list.
void EdgeLinker::RemoveJunctionAt(int x, int y) {
  int& at = m_junctionAt[static_cast<size_t>(y) * m_width + x];
  if (at >= 0) m_junctions[at].x = -1;
  at = -1;
}

// Removes only the neighbour's link back to (x, y); the caller must clear its own. A neighbour
// left with one link becomes a new end, and one left with two is no longer a junction.
void EdgeLinker::Cut(int x, int y, int d) {
  const int nx = x + kDx[d], ny = y + kDy[d];
  if (nx < 0 || ny < 0 || nx >= m_width || ny >= m_height) return;
  const uint32_t code = Code(nx, ny) & ~Bit(Opposite(d));
  SetCode(nx, ny, code);
  const int cls = Class(code);
  if (cls == 1) {
    m_ends.push_back({nx, ny});
  } else if (cls == 2) {
    RemoveJunctionAt(nx, ny);
  }
}

// Returns the number of strings, or -1 for unsuitable images. Links are coded first, then short
// spurs are pruned and the remaining junctions cut out; strings are walked last, since the walks
// need pixels with at most two links.
int EdgeLinker::LinkEdges(const Image* edges, Image* labels, std::vector<StringRecord>& records) {
  records.clear();
  if (!edges || !labels || edges->bits != 8 || edges->channels != 1 || labels->bits != 32 ||
      labels->channels != 1 || labels->width != edges->width || labels->height != edges->height)
    return -1;
  const int w = edges->width, h = edges->height;
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (pixels >= (size_t{1} << 24)) return -1;  // string numbers live in 24 bits
  m_labels = labels;
  m_width = w;
  m_height = h;
  m_ends.clear();
  m_junctions.clear();
  m_junctionAt.assign(pixels, -1);
  ClearImage(labels);

  auto edge = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && edges->rows[y][x] != 0; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!edge(x, y)) continue;
      const bool r = edge(x + 1, y), u = edge(x, y - 1), l = edge(x - 1, y), d = edge(x, y + 1);
      uint32_t code = (r ? Bit(1) : 0) | (u ? Bit(3) : 0) | (l ? Bit(5) : 0) | (d ? Bit(7) : 0);
      // A diagonal counts only when neither pixel beside it is an edge, so a corner such as (0,
      // 0), (1, 0), (1, 1) stays a chain instead of a triangle. Both pixels see the same two
      // neighbours, so links stay mutual.
      if (!r && !u && edge(x + 1, y - 1)) code |= Bit(2);
      if (!l && !u && edge(x - 1, y - 1)) code |= Bit(4);
      if (!l && !d && edge(x - 1, y + 1)) code |= Bit(6);
      if (!r && !d && edge(x + 1, y + 1)) code |= Bit(8);
      SetCode(x, y, code);
      const int cls = Class(code);
      if (cls <= 1) {
        m_ends.push_back({x, y});
      } else if (cls >= 3) {
        m_junctionAt[static_cast<size_t>(y) * w + x] = static_cast<int>(m_junctions.size());
        m_junctions.push_back({x, y});
      }
    }
  }

  // Prune short spurs off junctions.
  for (size_t j = 0; j < m_junctions.size(); ++j) {
    if (m_junctions[j].x < 0) continue;
    const int x = m_junctions[j].x, y = m_junctions[j].y;
    uint32_t c = Code(x, y);
    while (Class(c) >= 3) {
      int bestD = 0, bestL = 0;
      for (int d = 1; d <= 8; ++d) {
        if (!(c & Bit(d))) continue;
        const int L = SpurLength(x, y, d);
        if (L > 0 && (bestL == 0 || L < bestL)) {
          bestL = L;
          bestD = d;
        }
      }
      if (!bestD) break;
      Cut(x, y, bestD);
      c &= ~Bit(bestD);
    }
    // Stored after the loop: until then the old code still reads as a junction, so a small loop
    // leading back here does not count as a spur.
    SetCode(x, y, c);
    if (Class(c) == 2) RemoveJunctionAt(x, y);
  }
  std::vector<Entry> kept;
  for (const Entry& e : m_junctions)
    if (e.x >= 0) kept.push_back(e);
  m_junctions.swap(kept);
  // Compacting the list moved the entries, so the positions that RemoveJunctionAt looks up must be
  // rebuilt.
  std::fill(m_junctionAt.begin(), m_junctionAt.end(), -1);
  for (size_t j = 0; j < m_junctions.size(); ++j)
    m_junctionAt[static_cast<size_t>(m_junctions[j].y) * w + m_junctions[j].x] = static_cast<int>(j);

  // Cut the remaining junctions out.
  for (size_t j = 0; j < m_junctions.size(); ++j) {
    if (m_junctions[j].x < 0) continue;
    const int x = m_junctions[j].x, y = m_junctions[j].y;
    const uint32_t c = Code(x, y);
    for (int d = 1; d <= 8; ++d)
      if (c & Bit(d)) Cut(x, y, d);
    // The junction pixel itself ends up without links and joins no string; its branches become
    // separate ones.
    SetCode(x, y, 0);
  }
  m_junctions.clear();

  auto stringOf = [&](int x, int y) { return Get32(labels->rows[y], x) >> 8; };
  auto label = [&](int x, int y, uint32_t s) {
    Set32(labels->rows[y], x, (Get32(labels->rows[y], x) & 0xFF) | (s << 8));
  };
  const size_t maxSteps = pixels + 1;

  // Open strings, from the end points in list order.
  for (size_t e = 0; e < m_ends.size(); ++e) {
    const int sx = m_ends[e].x, sy = m_ends[e].y;
    if (stringOf(sx, sy) != 0) continue;
    const uint32_t s = static_cast<uint32_t>(records.size() + 1);
    StringRecord rec{0, sx, sy, sx, sy, 0};
    label(sx, sy, s);
    int d = Lowest(Code(sx, sy));
    int x = sx, y = sy;
    for (size_t steps = 0; d && steps < maxSteps; ++steps) {
      x += kDx[d];
      y += kDy[d];
      label(x, y, s);
      ++rec.pixels;
      const uint32_t code = Code(x, y);
      if (Class(code) != 2) break;
      d = Lowest(code & ~Bit(Opposite(d)));
    }
    rec.endX = x;
    rec.endY = y;
    records.push_back(rec);
  }

  // Closed strings, in raster order.
  for (int y0 = 0; y0 < h; ++y0) {
    for (int x0 = 0; x0 < w; ++x0) {
      const uint32_t c0 = Code(x0, y0);
      // Every string with an end has been walked by now, so a linked pixel without a number lies
      // on a closed loop.
      if (!c0 || stringOf(x0, y0) != 0) continue;
      const uint32_t s = static_cast<uint32_t>(records.size() + 1);
      StringRecord rec{1, x0, y0, x0, y0, 1};
      label(x0, y0, s);
      int d = Lowest(c0);
      int x = x0, y = y0;
      for (size_t steps = 0; d && steps < maxSteps; ++steps) {
        const int nx = x + kDx[d], ny = y + kDy[d];
        if ((nx == x0 && ny == y0) || nx < 0 || ny < 0 || nx >= w || ny >= h) break;
        x = nx;
        y = ny;
        if (stringOf(x, y) != 0) break;
        label(x, y, s);
        ++rec.pixels;
        const uint32_t code = Code(x, y);
        if (Class(code) != 2) break;
        d = Lowest(code & ~Bit(Opposite(d)));
      }
      records.push_back(rec);
    }
  }
  m_labels = nullptr;
  return static_cast<int>(records.size());
}

// Repeats the walks of LinkEdges from the recorded start points, with the same choice of first
// direction, to list pixel centres. strings[r] belongs to string number r + 1.
bool ExtractStrings(const Image* labels, const std::vector<StringRecord>& records,
                    std::vector<EdgeString>& strings) {
  strings.clear();
  if (!labels || labels->bits != 32) return false;
  const int w = labels->width, h = labels->height;
  const size_t maxSteps = static_cast<size_t>(w) * static_cast<size_t>(h) + 1;
  auto code = [&](int x, int y) -> uint32_t {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    return Get32(labels->rows[y], x) & 0xFF;
  };
  try {
    strings.resize(records.size());
    std::vector<PointD> walk;
    for (size_t r = 0; r < records.size(); ++r) {
      const int sx = records[r].startX, sy = records[r].startY;
      // The walk lists every pixel reached; the count includes a final step
      // back onto the start.
      walk.clear();
      walk.push_back({sx + 0.5, sy + 0.5});
      int count = 0;
      int d = Lowest(code(sx, sy));
      int x = sx, y = sy;
      for (size_t steps = 0; d && steps < maxSteps; ++steps) {
        const int nx = x + kDx[d], ny = y + kDy[d];
        // Counts steps: an open string of 8 pixels has 8 points and count 7, a closed one 8 and 8,
        // and a lone pixel ends with count 1.
        ++count;
        if (nx == sx && ny == sy) break;
        walk.push_back({nx + 0.5, ny + 0.5});
        const uint32_t c = code(nx, ny);
        if (Class(c) != 2) break;
        d = Lowest(c & ~Bit(Opposite(d)));
        x = nx;
        y = ny;
      }
      strings[r].count = std::max(count, 1);
      strings[r].points = walk;
    }
  } catch (const std::bad_alloc&) {
    strings.clear();
    return false;
  }
  return true;
}

// False means failure and leaves strings empty; an image without edges succeeds with no strings.
// Sigma 0 skips the smoothing and only converts to 16 bits.
bool DetectEdges(const Image* image, double sigma, uint16_t threshold, EdgeLinker& linker,
                 std::vector<EdgeString>& strings) {
  strings.clear();
  if (!image || !image->rows || image->bits != 8 || (image->channels != 1 && image->channels != 3))
    return false;
  try {
    ImagePtr smoothed;
    if (sigma != 0.0) {
      smoothed.reset(SmoothImage(image, sigma, 1));
    } else if (image->channels == 1) {
      smoothed.reset(DecimateTo16(image, 1));
    } else {
      ImagePtr channel(ExtractChannel(image, 1));
      smoothed.reset(DecimateTo16(channel.get(), 1));
    }
    if (!smoothed) return false;
    const int w = smoothed->width, h = smoothed->height;
    ImagePtr magnitude(CreateImage(w, h, 32, 1, image->flag));
    ImagePtr sector(CreateImage(w, h, 8, 1, image->flag));
    if (!magnitude || !sector || !ComputeGradient(smoothed.get(), magnitude.get(), sector.get(), 1))
      return false;
    smoothed.reset();
    ImagePtr edgeImage(SuppressNonMaxima(magnitude.get(), sector.get(), threshold));
    magnitude.reset();
    sector.reset();
    if (!edgeImage) return false;
    ImagePtr labels(CreateImage(w, h, 32, 1, image->flag));
    if (!labels) return false;
    std::vector<StringRecord> records;
    if (linker.LinkEdges(edgeImage.get(), labels.get(), records) < 0) return false;
    edgeImage.reset();
    return ExtractStrings(labels.get(), records, strings);
  } catch (const std::bad_alloc&) {
    strings.clear();
    return false;
  }
}

}  // namespace CardDewarpLib
