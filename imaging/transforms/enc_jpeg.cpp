/*
 * Turns interleaved 8-bit rasters of one to four components into a baseline JPEG stream. Open
 * creates the Instance that the other calls work on, so traits, spec items and the optional row
 * stage are set after it and before Convert. Convert derives all tables, writes the header, then
 * deals each input row into per-component planes; whenever the planes hold a full MCU row, its
 * blocks are transformed, quantised and Huffman-coded through one shared bit writer. A scalar path
 * and AVX2 paths do the block work, chosen at run time and by the size of the quantisation
 * multipliers.
 */
#include "imaging/transforms/enc_jpeg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
// The AVX2 functions carry their own target attribute, so the file needs no special build flag;
// VectorPathsEnabled is asked at run time whether to call them. Elsewhere the name is undefined,
// which #if reads as 0.
#define FENRO_TRANSFORMS_X86 1
#endif

#include "imaging/transforms/vector_paths.h"

namespace FNIPLib {

namespace {

// Natural (row-major) index of each zigzag position.
constexpr std::uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Example quantisation tables, natural order: luminance and chrominance.
constexpr std::uint8_t kLumaQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Serves each component after the first; the first one uses kLumaQuant.
constexpr std::uint8_t kChromaQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                           24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Example Huffman tables: code-length counts (lengths 1..16) and values.
constexpr std::uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// DC symbols are bit sizes 0 to 11: differences are clamped to 2047 in magnitude, which takes 11
// bits. Both DC tables share this list.
constexpr std::uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// Same symbols in the same order, but the single 15-bit code (symbol 0x82) becomes a 16-bit one: 0
// + 126 codes instead of 1 + 125. Both rows sum to 162, so they share kAcLumaValues.
constexpr std::uint8_t kAcLumaAltBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 0, 126};
// Each symbol is run * 16 + size, with sizes 1 to 10, plus 0x00 (end of block) and 0xF0 (sixteen
// zeros): 16 * 10 + 2 = 162 entries. The cap of 1023 on magnitudes is what keeps sizes within 10.
constexpr std::uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// bits points to 16 counts, and values must hold as many entries as they add up to: 12 for the DC
// tables, 162 for the AC tables.
struct HuffTableDef {
  const std::uint8_t* bits;
  const std::uint8_t* values;
  int count;
};

// Code and length of every symbol, derived from the counts as in the standard's
// canonical code assignment.
struct HuffCodes {
  // Both arrays are indexed by symbol, and codes are right-aligned. A symbol that the table lacks
  // keeps length 0.
  std::uint16_t code[256];
  std::uint8_t len[256];
  // Hands out consecutive codes within a length and appends a zero bit when moving to the next
  // one. For kDcLumaBits, symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets 1110.
  void Build(const HuffTableDef& s) {
    std::memset(code, 0, sizeof code);
    std::memset(len, 0, sizeof len);
    std::uint32_t c = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
      for (int i = 0; i < s.bits[l - 1]; ++i, ++k) {
        code[s.values[k]] = static_cast<std::uint16_t>(c++);
        len[s.values[k]] = static_cast<std::uint8_t>(l);
      }
      // Runs for lengths without codes too, otherwise the next codes would be too short in value
      // for their length.
      c <<= 1;
    }
  }
};

// Descaling factors of the scaled forward DCT, natural order.
struct Descale {
  // Aan8 leaves coefficient (u, v) too large by 8 * s[u] * s[v]; multiplying by f[u * 8 + v] gives
  // the true DCT value. f[0] is 0.125 and f[1] about 0.09012.
  float f[64];
  Descale() {
    const double pi = std::acos(-1.0);
    double s[8];
    s[0] = 1.0;
    for (int k = 1; k < 8; ++k) s[k] = std::sqrt(2.0) * std::cos(k * pi / 16.0);
    for (int u = 0; u < 8; ++u)
      for (int v = 0; v < 8; ++v) {
        const double x = 1.0 / (8.0 * s[u] * s[v]);
        // Rounding to six decimals fixes the factors, so tiny differences between maths libraries
        // do not reach the multipliers.
        f[u * 8 + v] = static_cast<float>(std::round(x * 1e6) / 1e6);
      }
  }
};

// Built on the first call and shared by all encoders afterwards; C++ makes the initialisation of a
// local static thread-safe.
const Descale& DescaleFactors() {
  static const Descale d;
  return d;
}

// Multiplies by a constant with 14 fractional bits and rounds: M(100, 11585) = (1158500 + 8192) >>
// 14 = 71, for 100 * 0.7071. The argument is cut to 16 bits first, as the vector lanes do, so that
// both paths give the same result.
inline std::int32_t M(std::int32_t x, std::int32_t k) {
  return (static_cast<std::int32_t>(static_cast<std::int16_t>(x)) * k + 8192) >> 14;
}

// One-dimensional eight-point DCT in place, with the scaling left to Descale so that only five
// multiplications remain. The arguments are references to inputs and outputs alike, so all eight
// must be read into t0 to t7 before the first one is written.
inline void Aan8(std::int32_t& d0, std::int32_t& d1, std::int32_t& d2, std::int32_t& d3, std::int32_t& d4,
                 std::int32_t& d5, std::int32_t& d6, std::int32_t& d7) {
  const std::int32_t t0 = d0 + d7, t7 = d0 - d7, t1 = d1 + d6, t6 = d1 - d6;
  const std::int32_t t2 = d2 + d5, t5 = d2 - d5, t3 = d3 + d4, t4 = d3 - d4;
  const std::int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
  d0 = e10 + e11;
  d4 = e10 - e11;
  // The multipliers are cosine terms times 16384: 11585 is 0.7071, 6270 is 0.3827, 21406 is 1.3066
  // and 8867 is 0.5412.
  const std::int32_t z1 = M(e12 + e13, 11585);
  d2 = e13 + z1;
  d6 = e13 - z1;
  const std::int32_t p10 = t4 + t5, p12 = t6 + t7;
  const std::int32_t z3 = M(t5 + t6, 11585);
  const std::int32_t z11 = t7 + z3, z13 = t7 - z3;
  const std::int32_t w = M(p12 - p10, 6270);
  const std::int32_t z4 = M(p12, 21406) - w;
  // The negation comes before the rounding multiply, as Neg16 does in Aan8x8; moving it outside M
  // could change the result on a rounding tie.
  const std::int32_t z2 = M(-p10, 8867) + w;
  d1 = z11 + z4;
  d7 = z11 - z4;
  d3 = z13 + z2;
  d5 = z13 - z2;
}

// Transforms the rows, then the columns, leaving vertical frequency v and horizontal frequency u
// at b[v * 8 + u]. A flat block of sample value 100 enters as -28 everywhere and leaves -28 * 64 =
// -1792 in b[0] and zeros elsewhere; times 0.125 that is the true DC of -224.
void ForwardDct(std::int32_t* b) {
  for (int r = 0; r < 8; ++r) {
    std::int32_t* p = b + r * 8;
    Aan8(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
  }
  for (int c = 0; c < 8; ++c) {
    std::int32_t* p = b + c;
    Aan8(p[0], p[8], p[16], p[24], p[32], p[40], p[48], p[56]);
  }
}

#if FENRO_TRANSFORMS_X86
// The lane operations at both widths, so that one transform serves one block (128 bits)
// and two blocks side by side (256 bits, one in each half).
#define FENRO_LANE_OPS(V, P, ZERO)                                                                  \
  __attribute__((target("avx2"))) inline V Add16(V a, V b) { return P##_add_epi16(a, b); }          \
  __attribute__((target("avx2"))) inline V Sub16(V a, V b) { return P##_sub_epi16(a, b); }          \
  __attribute__((target("avx2"))) inline V M16(V x, std::int16_t k) {                             \
    return P##_mulhrs_epi16(P##_add_epi16(x, x), P##_set1_epi16(k));                              \
  }                                                                                               \
  __attribute__((target("avx2"))) inline V Neg16(V x) { return P##_sub_epi16(ZERO(), x); }          \
  __attribute__((target("avx2"))) inline V Lo16(V a, V b) { return P##_unpacklo_epi16(a, b); }     \
  __attribute__((target("avx2"))) inline V Hi16(V a, V b) { return P##_unpackhi_epi16(a, b); }     \
  __attribute__((target("avx2"))) inline V Lo32(V a, V b) { return P##_unpacklo_epi32(a, b); }     \
  __attribute__((target("avx2"))) inline V Hi32(V a, V b) { return P##_unpackhi_epi32(a, b); }     \
  __attribute__((target("avx2"))) inline V Lo64(V a, V b) { return P##_unpacklo_epi64(a, b); }     \
  __attribute__((target("avx2"))) inline V Hi64(V a, V b) { return P##_unpackhi_epi64(a, b); }
// M16 doubles x because the high product shifts by 15 where M shifts by 14; arguments must
// therefore stay below 16384 in magnitude. The 256-bit unpack instructions work within each
// 128-bit half, which is why two blocks can go through the same code without mixing.
FENRO_LANE_OPS(__m128i, _mm, _mm_setzero_si128)
FENRO_LANE_OPS(__m256i, _mm256, _mm256_setzero_si256)
#undef FENRO_LANE_OPS

// The same transform on the eight rows (or columns) of a block at once, in 16-bit
// lanes. For 8-bit samples every intermediate stays below 13,100 in magnitude
// and every multiplier argument below 10,400, so 16 bits hold them exactly, the
// low-16-bit reduction of the multiplier argument changes nothing, and
// (x * k + 8192) >> 14 is the rounded high product of 2x and k.
template <typename V>
__attribute__((target("avx2"))) inline void Aan8x8(V* d) {
  // Follows Aan8 step by step, with d[i] holding element i of eight independent vectors. The two
  // must be changed together, or the scalar and vector paths would yield different coefficients.
  const V t0 = Add16(d[0], d[7]), t7 = Sub16(d[0], d[7]);
  const V t1 = Add16(d[1], d[6]), t6 = Sub16(d[1], d[6]);
  const V t2 = Add16(d[2], d[5]), t5 = Sub16(d[2], d[5]);
  const V t3 = Add16(d[3], d[4]), t4 = Sub16(d[3], d[4]);
  const V e10 = Add16(t0, t3), e13 = Sub16(t0, t3);
  const V e11 = Add16(t1, t2), e12 = Sub16(t1, t2);
  d[0] = Add16(e10, e11);
  d[4] = Sub16(e10, e11);
  const V z1 = M16(Add16(e12, e13), 11585);
  d[2] = Add16(e13, z1);
  d[6] = Sub16(e13, z1);
  const V p10 = Add16(t4, t5), p12 = Add16(t6, t7);
  const V z3 = M16(Add16(t5, t6), 11585);
  const V z11 = Add16(t7, z3), z13 = Sub16(t7, z3);
  const V w = M16(Sub16(p12, p10), 6270);
  const V z4 = Sub16(M16(p12, 21406), w);
  const V z2 = Add16(M16(Neg16(p10), 8867), w);
  d[1] = Add16(z11, z4);
  d[7] = Sub16(z11, z4);
  d[3] = Add16(z13, z2);
  d[5] = Sub16(z13, z2);
}

// Transposes by interleaving 16-, 32- and then 64-bit units. With rows a to h, t0 starts a0 b0 a1
// b1, u0 starts a0 b0 c0 d0, and r[0] ends as a0 to h0. At 256 bits each half is transposed on its
// own.
template <typename V>
__attribute__((target("avx2"))) inline void Transpose8x8(V* r) {
  const V t0 = Lo16(r[0], r[1]), t1 = Hi16(r[0], r[1]);
  const V t2 = Lo16(r[2], r[3]), t3 = Hi16(r[2], r[3]);
  const V t4 = Lo16(r[4], r[5]), t5 = Hi16(r[4], r[5]);
  const V t6 = Lo16(r[6], r[7]), t7 = Hi16(r[6], r[7]);
  const V u0 = Lo32(t0, t2), u1 = Hi32(t0, t2);
  const V u2 = Lo32(t1, t3), u3 = Hi32(t1, t3);
  const V u4 = Lo32(t4, t6), u5 = Hi32(t4, t6);
  const V u6 = Lo32(t5, t7), u7 = Hi32(t5, t7);
  r[0] = Lo64(u0, u4);
  r[1] = Hi64(u0, u4);
  r[2] = Lo64(u1, u5);
  r[3] = Hi64(u1, u5);
  r[4] = Lo64(u2, u6);
  r[5] = Hi64(u2, u6);
  r[6] = Lo64(u3, u7);
  r[7] = Hi64(u3, u7);
}

// Two blocks (a in the low lanes, b in the high lanes) transformed and quantised in 16 bits,
// as DctQuant16Avx2 below does one; multNat and threshNat hold row v of a's table and then
// of b's, 16 values a row.
__attribute__((target("avx2"))) void DctQuant16x2Avx2(const std::uint8_t* srcA, std::size_t strideA,
                                                       const std::uint8_t* srcB, std::size_t strideB,
                                                       const std::int16_t* multNat, const std::int16_t* threshNat,
                                                       std::int32_t* dc, std::uint64_t* mask, std::int16_t* magA,
                                                       std::int16_t* bitsA, std::int16_t* magB, std::int16_t* bitsB) {
  __m256i r[8];
  const __m256i k128 = _mm256_set1_epi16(128);
  for (int i = 0; i < 8; ++i) {
    // Loads exactly eight bytes a row, so the last block of a plane is read without passing its
    // end.
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(srcA + i * strideA));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(srcB + i * strideB));
    // Joins the two rows, a below b, widens them to 16 bits and centres the samples around zero.
    r[i] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b)), k128);
  }
  // Each Aan8x8 works down the vectors, so the first transpose makes it act along the rows and the
  // second one brings the block back for the columns.
  Transpose8x8(r);
  Aan8x8(r);
  Transpose8x8(r);
  Aan8x8(r);
  // The extract returns the lane zero-extended; the cast to 16 bits restores the sign. Lane 8 is
  // the first lane of b's half.
  dc[0] = static_cast<std::int16_t>(_mm256_extract_epi16(r[0], 0));
  dc[1] = static_cast<std::int16_t>(_mm256_extract_epi16(r[0], 8));
  std::uint64_t ma = 0, mb = 0;
  const __m256i cap = _mm256_set1_epi16(1023);
  __m256i nz[8];
  for (int v = 0; v < 8; ++v) {
    const __m256i c = r[v];
    const __m256i a = _mm256_abs_epi16(c);
    const __m256i th = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(threshNat + v * 16));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multNat + v * 16));
    // Computes (a * m + 16384) >> 15 per lane. With a = 240 and m = 268 (divisor 11 at the second
    // coefficient) that is 80704 >> 15 = 2. The cap keeps the size within the 10 bits that the AC
    // symbols can express.
    const __m256i q = _mm256_min_epi16(_mm256_mulhrs_epi16(a, m), cap);
    // The shifted sign is all ones for a negative coefficient, so the magnitude is complemented:
    // for -5, the low three bits of ~5 are 010, the extra bits that JPEG expects.
    const __m256i bits = _mm256_xor_si256(q, _mm256_srai_epi16(c, 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(magA + v * 8), _mm256_castsi256_si128(q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(magB + v * 8), _mm256_extracti128_si256(q, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bitsA + v * 8), _mm256_castsi256_si128(bits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bitsB + v * 8), _mm256_extracti128_si256(bits, 1));
    // Strictly greater: a magnitude equal to the threshold counts as zero, as in EncodeBlock.
    nz[v] = _mm256_cmpgt_epi16(a, th);
  }
  for (int v = 0; v < 8; v += 2) {
    // Bits 0..15: rows v and v + 1 of a; bits 16..31: the same rows of b.
    const auto bitsOf = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(nz[v], nz[v + 1])));
    // Puts coefficient (v, u) at bit v * 8 + u, the natural order that EmitBlock takes.
    ma |= static_cast<std::uint64_t>(bitsOf & 0xFFFFu) << (v * 8);
    mb |= static_cast<std::uint64_t>(bitsOf >> 16) << (v * 8);
  }
  mask[0] = ma;
  mask[1] = mb;
}

// Transform and quantise one block of samples (natural order out): the
// coefficients, the quantised magnitudes, their code bits (complemented for
// negative coefficients) and a mask of the coefficients above their threshold.
__attribute__((target("avx2"))) std::uint64_t DctQuantAvx2(const std::uint8_t* src, std::size_t stride,
                                                            const std::int32_t* multNat, const std::int32_t* threshNat,
                                                            std::int32_t* coef, std::int32_t* mag, std::int32_t* bits) {
  // The 32-bit form: 32-bit products leave room for multipliers above 32767, at the cost of one
  // row per vector instead of two.
  __m128i r[8];
  const __m128i k128 = _mm_set1_epi16(128);
  for (int i = 0; i < 8; ++i) {
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i * stride));
    r[i] = _mm_sub_epi16(_mm_cvtepu8_epi16(row), k128);
  }
  Transpose8x8(r);  // r[x]: column x down the rows
  Aan8x8(r);        // r[u]: horizontal frequency u of every row
  Transpose8x8(r);  // r[row]: the row's frequencies
  Aan8x8(r);        // r[v][u]: coefficient (v, u)
  std::uint64_t mask = 0;
  const __m256i round = _mm256_set1_epi32(16384), cap = _mm256_set1_epi32(1023);
  for (int v = 0; v < 8; ++v) {
    const __m256i c = _mm256_cvtepi16_epi32(r[v]);
    // The unquantised coefficients are kept because EmitBlock quantises the DC term itself, with
    // its sign, from the first of them.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + v * 8), c);
    const __m256i a = _mm256_abs_epi32(c);
    const __m256i th = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(threshNat + v * 8));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multNat + v * 8));
    const __m256i nz = _mm256_cmpgt_epi32(a, th);
    __m256i q = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a, m), round), 15);
    q = _mm256_min_epi32(q, cap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mag + v * 8), q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bits + v * 8), _mm256_xor_si256(q, _mm256_srai_epi32(c, 31)));
    // Collects the top bit of each of the eight comparison lanes, one byte of mask per row.
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(nz)))) << (v * 8);
  }
  return mask;
}

// The same with the quantisation in 16-bit lanes, for tables whose multipliers are all at
// most 32767: (a x m + 16384) >> 15 is then the rounded high product of a and m. Gives the
// DC coefficient, and the magnitudes and code bits in 16 bits.
__attribute__((target("avx2"))) std::uint64_t DctQuant16Avx2(const std::uint8_t* src, std::size_t stride,
                                                              const std::int16_t* multNat, const std::int16_t* threshNat,
                                                              std::int32_t* dc, std::int16_t* mag, std::int16_t* bits) {
  // Same steps as the two-block form, for the block left over from pairing or for an MCU of a
  // single block.
  __m128i r[8];
  const __m128i k128 = _mm_set1_epi16(128);
  for (int i = 0; i < 8; ++i) {
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i * stride));
    r[i] = _mm_sub_epi16(_mm_cvtepu8_epi16(row), k128);
  }
  Transpose8x8(r);
  Aan8x8(r);
  Transpose8x8(r);
  Aan8x8(r);
  *dc = static_cast<std::int16_t>(_mm_extract_epi16(r[0], 0));
  std::uint64_t mask = 0;
  const __m256i cap = _mm256_set1_epi16(1023), zero = _mm256_setzero_si256();
  for (int v = 0; v < 8; v += 2) {
    // Row v goes into the low half and row v + 1 into the high half, matching the 16 consecutive
    // table values loaded at v * 8.
    const __m256i c = _mm256_set_m128i(r[v + 1], r[v]);
    const __m256i a = _mm256_abs_epi16(c);
    const __m256i th = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(threshNat + v * 8));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multNat + v * 8));
    const __m256i q = _mm256_min_epi16(_mm256_mulhrs_epi16(a, m), cap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mag + v * 8), q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bits + v * 8), _mm256_xor_si256(q, _mm256_srai_epi16(c, 15)));
    // Bytes 0..7: row v, bytes 16..23: row v + 1.
    const unsigned nz =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(_mm256_cmpgt_epi16(a, th), zero)));
    // Moves the flags of row v + 1 from bits 16..23 to bits 8..15, so two rows fill 16 adjacent
    // bits of the mask.
    mask |= static_cast<std::uint64_t>((nz & 0xFFu) | ((nz >> 8) & 0xFF00u)) << (v * 8);
  }
  return mask;
}
#endif

// For each natural row v of a block and each byte of coded-coefficient flags of
// that row, the same flags at their zigzag positions.
struct ZigzagSpread {
  // Lets EmitBlock reorder a 64-bit mask with eight lookups instead of 64 tests. The table takes
  // 16 KiB.
  std::uint64_t bits[8][256];
  ZigzagSpread() {
    int pos[64];
    // Inverts kZigzag: natural index 8 is its entry 2, so pos[8] = 2, and flag 0 of row 1 ends up
    // as bit 2.
    for (int k = 0; k < 64; ++k) pos[kZigzag[k]] = k;
    for (int v = 0; v < 8; ++v)
      for (int byte = 0; byte < 256; ++byte) {
        std::uint64_t m = 0;
        for (int i = 0; i < 8; ++i)
          if (byte & (1 << i)) m |= std::uint64_t{1} << pos[v * 8 + i];
        bits[v][byte] = m;
      }
  }
};

// Built once, on first use, like DescaleFactors.
const ZigzagSpread& Spread() {
  static const ZigzagSpread s;
  return s;
}

#if FENRO_TRANSFORMS_X86
// Shuffle masks taking component k of pixels with a stride of 3 (every pixel) or
// 6 (every second pixel) out of 48 bytes held in three vectors.
struct ExtractMasks {
  std::int8_t every[3][3][16];   // [k][vector][byte]
  std::int8_t second[3][3][16];
  ExtractMasks() {
    for (int k = 0; k < 3; ++k)
      for (int v = 0; v < 3; ++v)
        for (int j = 0; j < 16; ++j) {
          const int a = 3 * j + k, b = 6 * j + k;
          // A byte that another vector supplies gets -1, which makes the shuffle write zero there,
          // so the three shuffled vectors can simply be ORed. For k = 1 and j = 5, a = 16: byte 0
          // of vector 1.
          every[k][v][j] = static_cast<std::int8_t>(a / 16 == v ? a % 16 : -1);
          // Sixteen pixels hold only eight second pixels, so the upper eight outputs stay zero.
          second[k][v][j] = static_cast<std::int8_t>(j < 8 && b / 16 == v ? b % 16 : -1);
        }
  }
};

const ExtractMasks& Masks() {
  static const ExtractMasks m;
  return m;
}

// Component k of every pixel (step 1) or every second pixel (step 2) of an
// interleaved three-component row; returns the pixels consumed.
__attribute__((target("avx2"))) std::uint32_t ExtractAvx2(const std::uint8_t* src, std::uint32_t pixels, int k,
                                                           int step, std::uint8_t* dst) {
  // Handles whole groups of 16 pixels and leaves the last pixels % 16 to the caller's scalar loop.
  // The count returned is a multiple of 16 and hence even, so with step 2 that loop goes on at the
  // right phase.
  const ExtractMasks& M = Masks();
  const std::int8_t(*mk)[16] = step == 1 ? M.every[k] : M.second[k];
  const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mk[0]));
  const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mk[1]));
  const __m128i m2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mk[2]));
  std::uint32_t x = 0;
  // Sixteen pixels are exactly the 48 bytes loaded, so nothing past the row is read.
  for (; x + 16 <= pixels; x += 16, src += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i out =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m0), _mm_shuffle_epi8(b, m1)), _mm_shuffle_epi8(c, m2));
    if (step == 1) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
      dst += 16;
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), out);
      dst += 8;
    }
  }
  return x;
}
#endif

// Worst case of one coded block in bytes: DC code and bits, 63 AC codes of 16
// bits with 10 extra bits each, every byte stuffed.
constexpr std::uint32_t kBlockWorstBytes = 2 * ((11 + 11 + 63 * (16 + 10) + 7) / 8);

// Writes the high byte first, the order of JPEG's 16-bit fields, and advances the caller's
// pointer.
void Put16(std::uint8_t*& p, std::uint32_t v) {
  *p++ = static_cast<std::uint8_t>(v >> 8);
  *p++ = static_cast<std::uint8_t>(v);
}

}  // namespace

// Holds the configuration, which stays from one Convert to the next, and the working state, which
// each Convert sets up afresh. Open replaces the whole object, so nothing set earlier outlives it.
struct CEncJpeg::Instance {
  // Configuration.
  ipTraits traits{};
  bool traitsSet = false;
  std::uint32_t pixelsPerRow = 0;
  std::int32_t rows = 0;
  std::uint32_t components = 0;
  std::int32_t xDensity = 0, yDensity = 0;
  // Scales in twentieths for the quantisation tables: high for the first ten zigzag positions, low
  // for the others. Zero selects the fallback in Convert.
  std::uint8_t qualityLow = 0, qualityHigh = 0;
  std::uint32_t item[ipSpec::kItems]{};
  // Borrowed, not owned: it is neither closed nor deleted here, and must stay open and alive
  // through Convert.
  ipXform* stage = nullptr;

  // Per-image state, set up by every Convert.
  std::uint8_t quant[2][64]{};  // zigzag order
  // Reciprocal divisors with 15 fractional bits, the DCT descaling included, in zigzag order.
  std::int32_t mult[2][64]{};
  // Largest coefficient magnitude that is coded as zero, matching mult entry by entry.
  std::int32_t thresh[2][64]{};
  std::int32_t multNat[2][64]{};  // the same, natural order
  std::int32_t threshNat[2][64]{};
  std::int32_t mag[64]{}, bits[64]{};
  std::int16_t multNat16[2][64]{};  // the natural-order multipliers and thresholds in 16 bits
  std::int16_t threshNat16[2][64]{};
  bool quant16 = false;  // every multiplier fits them
  std::int16_t multPair16[2][2][128]{};  // [table of a][table of b]: row v of a's, then of b's
  std::int16_t threshPair16[2][2][128]{};
  alignas(32) std::int16_t mag16[2][64]{};
  alignas(32) std::int16_t bits16[2][64]{};
  int H[4]{}, V[4]{}, maxH = 1, maxV = 1;
  std::uint32_t mcuW = 8, mcuH = 8, mcusPerRow = 0;
  // Sample values for the parts of the planes that no input reaches.
  std::uint8_t fill[4]{};
  HuffCodes dc[2], ac[2];
  // Each plane holds one MCU row of a component: H * 8 * mcusPerRow samples wide and 8 * V rows
  // high.
  std::vector<std::uint8_t> plane[4];
  std::uint32_t planeW[4]{};
  // Quantised DC of the previous block of each component. Blocks must be coded in stream order for
  // the differences to be right.
  int pred[4]{};
  std::int32_t block[64]{};

  // Bit writer: bits held in the low end of acc, bounded output.
  std::uint64_t acc = 0;
  // Stays below 32 between calls of Put. The longest Put is 26 bits (a 16-bit code with 10 extra
  // bits), so at most 57 bits are pending in the 64-bit acc.
  int nbits = 0;
  std::uint8_t* out = nullptr;

  // Writes the oldest 32 pending bits. Bits already written remain above them in acc, and the cast
  // to 32 bits cuts them off.
  inline void Flush32() {
    nbits -= 32;
    const std::uint32_t w = static_cast<std::uint32_t>(acc >> nbits);
    const std::uint32_t inv = ~w;
    // Tests all four bytes at once: an FF byte in w is a zero byte in inv. For w = 12FF3456 it
    // takes the slow path, which writes 12 FF 00 34 56.
    if (((inv - 0x01010101u) & ~inv & 0x80808080u) == 0) {  // no FF byte
      out[0] = static_cast<std::uint8_t>(w >> 24);
      out[1] = static_cast<std::uint8_t>(w >> 16);
      out[2] = static_cast<std::uint8_t>(w >> 8);
      out[3] = static_cast<std::uint8_t>(w);
      out += 4;
    } else {
      for (int s = 24; s >= 0; s -= 8) {
        const std::uint8_t byte = static_cast<std::uint8_t>(w >> s);
        *out++ = byte;
        // A zero after FF tells the decoder that this is data and not a marker.
        if (byte == 0xFF) *out++ = 0;
      }
    }
  }
  // bits must have nothing set above its low n bits, since it is ORed in unmasked. There is no
  // bounds check here; encodeMcuRow makes sure of the room beforehand.
  inline void Put(std::uint32_t bits, int n) {
    acc = (acc << n) | bits;
    nbits += n;
    if (nbits >= 32) Flush32();
  }
  // Fills the last byte with 1 bits, as JPEG requires, and writes what is left: 13 pending bits
  // get 3 more and give two bytes. Markers may follow only after this, as they start on a byte
  // boundary.
  void FlushFinal() {
    const int pad = (8 - (nbits & 7)) & 7;
    if (pad) Put((1u << pad) - 1, pad);
    while (nbits >= 8) {
      nbits -= 8;
      const std::uint8_t byte = static_cast<std::uint8_t>(acc >> nbits);
      *out++ = byte;
      if (byte == 0xFF) *out++ = 0;
    }
  }

  // Scalar coder for the block in st.block, still unquantised and in natural order. It must
  // produce the same bits as EmitBlock does for the vector paths.
  void EncodeBlock(int table, int comp) {
    const std::int32_t* m = mult[table];
    const std::int32_t* th = thresh[table];
    const HuffCodes& dct = dc[table];
    const HuffCodes& act = ac[table];
    // Rounds with the sign in place: -1792 with divisor 16 (multiplier 256) gives -442368 >> 15 =
    // -14, which is -224 / 16.
    std::int32_t q = static_cast<std::int32_t>((static_cast<std::int64_t>(block[0]) * m[0] + 16384) >> 15);
    // Size 11 is the largest the DC tables have. With 8-bit samples q lies in -1024..1016, so a
    // difference is at most 2040 in magnitude and passes unchanged; pred can therefore take q
    // itself.
    std::int32_t diff = std::clamp(q - pred[comp], -2047, 2047);
    pred[comp] = q;
    {
      const std::uint32_t a = static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
      const int cat = std::bit_width(a);
      // Negative values are sent as diff - 1 cut to cat bits: -5 has size 3 and -6 ends in 010.
      // The top bit of the field thus tells the decoder the sign. A difference of 0 has size 0 and
      // sends no extra bits.
      const std::uint32_t v = static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << cat) - 1);
      Put((static_cast<std::uint32_t>(dct.code[cat]) << cat) | v, dct.len[cat] + cat);
    }
    int run = 0;
    for (int k = 1; k < 64; ++k) {
      const std::int32_t c = block[kZigzag[k]];
      const std::int32_t a = c < 0 ? -c : c;
      // Coefficients past the threshold quantise to at least 1, so their size is never 0 and their
      // symbols cannot collide with 0x00 or 0xF0.
      if (a <= th[k]) {
        ++run;
        continue;
      }
      // A symbol holds runs up to 15. A run of 35 becomes two 0xF0 codes and a run of 3. This
      // happens only ahead of a coded coefficient; zeros at the end of the block are left to the
      // end-of-block code.
      while (run >= 16) {
        Put(act.code[0xF0], act.len[0xF0]);
        run -= 16;
      }
      std::int32_t mag = static_cast<std::int32_t>((static_cast<std::int64_t>(a) * m[k] + 16384) >> 15);
      mag = std::min(mag, 1023);
      const int cat = std::bit_width(static_cast<std::uint32_t>(mag));
      const std::uint32_t v = static_cast<std::uint32_t>(c < 0 ? ~mag : mag) & ((1u << cat) - 1);
      // Run 3 with a magnitude of size 2 gives symbol 0x32.
      const int sym = run * 16 + cat;
      Put((static_cast<std::uint32_t>(act.code[sym]) << cat) | v, act.len[sym] + cat);
      run = 0;
    }
    // An end-of-block code after a coded last coefficient would be read as the
    // next block's DC code, so it is written only when zeros end the block.
    if (run != 0) Put(act.code[0x00], act.len[0x00]);
  }

  // Codes a block already transformed and quantised: its DC coefficient, a mask of the
  // coded coefficients (natural order) and their magnitudes and code bits.
  template <typename T>
  void EmitBlock(int table, int comp, std::int32_t dcCoef, std::uint64_t natMask, const T* mag, const T* bits) {
    // Visits only the coded coefficients, through the mask, instead of walking all 63. mag and
    // bits must come from the same transform call as the mask; DC is quantised here because it
    // keeps its sign and has no threshold.
    const std::int32_t* m = mult[table];
    const HuffCodes& dct = dc[table];
    const HuffCodes& act = ac[table];
    std::int32_t q = static_cast<std::int32_t>((static_cast<std::int64_t>(dcCoef) * m[0] + 16384) >> 15);
    std::int32_t diff = std::clamp(q - pred[comp], -2047, 2047);
    pred[comp] = q;
    {
      const std::uint32_t a = static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
      const int cat = std::bit_width(a);
      const std::uint32_t v = static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << cat) - 1);
      Put((static_cast<std::uint32_t>(dct.code[cat]) << cat) | v, dct.len[cat] + cat);
    }
    // DC has been coded already, so its flag must not appear among the AC coefficients.
    natMask &= ~std::uint64_t{1};
    if (natMask == 0) {
      Put(act.code[0x00], act.len[0x00]);
      return;
    }
    const ZigzagSpread& spread = Spread();
    std::uint64_t zz = 0;
    // Reorders the mask a row at a time, so that ascending bit numbers are zigzag positions.
    for (int v = 0; v < 8; ++v) zz |= spread.bits[v][(natMask >> (8 * v)) & 0xFF];
    int last = 0;
    while (zz) {
      const int k = std::countr_zero(zz);
      zz &= zz - 1;
      // last starts at 0, the DC position. A first coefficient at k = 20 gives a run of 19: one
      // 0xF0 and a run of 3.
      int run = k - last - 1;
      while (run >= 16) {
        Put(act.code[0xF0], act.len[0xF0]);
        run -= 16;
      }
      const int n = kZigzag[k];
      const int cat = std::bit_width(static_cast<std::uint32_t>(mag[n]));
      // The complemented bits of a negative value are sign-extended ones above cat, so they must
      // be masked before they join the code.
      const std::uint32_t v = static_cast<std::uint32_t>(bits[n]) & ((1u << cat) - 1);
      const int sym = run * 16 + cat;
      Put((static_cast<std::uint32_t>(act.code[sym]) << cat) | v, act.len[sym] + cat);
      last = k;
    }
    // After position 63 the decoder knows that the block is over, and an end-of-block code would
    // be misread.
    if (last != 63) Put(act.code[0x00], act.len[0x00]);
  }
};

CEncJpeg::CEncJpeg() = default;
// Defined here because the unique_ptr can delete an Instance only where that type is complete.
CEncJpeg::~CEncJpeg() = default;

// Must come first: the setters and Convert return IP_FATAL without an Instance. A second Open
// drops the traits, items and row stage set before.
ipStatus CEncJpeg::Open() {
  m_pInst = std::make_unique<Instance>();
  return IP_DONE;
}

// Checks everything before storing anything, so refused traits leave the previous ones in force.
ipStatus CEncJpeg::SetInputTraits(const ipTraits* pTraits) {
  if (!m_pInst || !pTraits) return IP_FATAL;
  Instance& st = *m_pInst;
  const std::int32_t rows = SignedRows(*pTraits);
  // Only the low byte counts: 0x103 is taken as 3 components.
  const std::uint32_t comps = pTraits->components & 0xFF;
  // Frame dimensions are 16-bit fields of the stream.
  if (pTraits->pixelsPerRow < 1 || pTraits->pixelsPerRow > 0xFFFF || rows > 0xFFFF || comps < 1 || comps > 4)
    return IP_FATAL;
  st.traits = *pTraits;
  st.pixelsPerRow = pTraits->pixelsPerRow;
  st.rows = rows;
  st.components = comps;
  st.xDensity = ResolutionDpi(pTraits->xResolution);
  st.yDensity = ResolutionDpi(pTraits->yResolution);
  // A negative result means no usable resolution for the header, and 300 dpi stands in.
  if (st.xDensity < 0) st.xDensity = 300;
  if (st.yDensity < 0) st.yDensity = 300;
  st.traitsSet = true;
  return IP_DONE;
}

ipStatus CEncJpeg::SetSpec(const ipSpec* pSpec) {
  if (!m_pInst || !pSpec) return IP_FATAL;
  Instance& st = *m_pInst;
  // Items are only stored here; Convert interprets and checks them. An encoder whose spec was
  // never set has zeros, which select the defaults.
  for (int i = 0; i < ipSpec::kItems; ++i) st.item[i] = pSpec->Low(i);
  st.qualityLow = static_cast<std::uint8_t>(st.item[kQuality]);
  // 0x0A14 gives a low scale of 20 and a high scale of 10.
  st.qualityHigh = static_cast<std::uint8_t>(st.item[kQuality] >> 8);
  return IP_DONE;
}

ipStatus CEncJpeg::GetHeaderSize(std::uint32_t* pdwSize) {
  if (!pdwSize) return IP_FATAL;
  *pdwSize = 0;
  return IP_DONE;
}

// Both results are the traits given to SetInputTraits, whatever the header will say about the
// rows.
ipStatus CEncJpeg::GetOutputTraits(std::uint32_t, std::uint32_t, std::uint32_t* pdwCount1, std::uint32_t* pdwCount2,
                                   ipTraits* pTraits1, ipTraits* pTraits2) {
  if (!m_pInst || !pdwCount1 || !pdwCount2 || !pTraits1 || !pTraits2) return IP_FATAL;
  *pdwCount1 = 0;
  *pdwCount2 = 0;
  *pTraits1 = m_pInst->traits;
  *pTraits2 = m_pInst->traits;
  return IP_OUTPUT_TRAITS;
}

ipStatus CEncJpeg::GetBufferSizes(std::uint32_t* pdwInput, std::uint32_t* pdwOutput) {
  if (!m_pInst || !m_pInst->traitsSet || !pdwInput || !pdwOutput) return IP_FATAL;
  *pdwInput = m_pInst->components * m_pInst->pixelsPerRow;
  *pdwOutput = 3648;
  return IP_DONE;
}

namespace {

// Must agree byte for byte with the header writing in Convert, which relies on this one check.
// Three components with APP0 give 2 + 18 + 19 + 138 + 420 + 14 = 611 bytes.
std::uint32_t HeaderSize(std::uint32_t comps, bool g3fax, bool altAc) {
  auto dhtCounts = [](const std::uint8_t* bits) {
    std::uint32_t n = 0;
    for (int i = 0; i < 16; ++i) n += bits[i];
    return n;
  };
  std::uint32_t size = 2;                  // SOI
  size += g3fax ? 2 + 12 : 2 + 16;         // APP1 or APP0
  size += 2 + 8 + 3 * comps;               // SOF0
  size += (comps > 1 ? 2 : 1) * (2 + 67);  // DQT
  std::uint32_t dht = 2 + 17 * (comps > 1 ? 4 : 2) + dhtCounts(kDcLumaBits) +
                      dhtCounts(altAc ? kAcLumaAltBits : kAcLumaBits);
  if (comps > 1) dht += dhtCounts(kDcChromaBits) + dhtCounts(kAcChromaBits);
  size += 2 + dht;                // DHT
  size += 2 + 6 + 2 * comps;      // SOS
  return size;
}

}  // namespace

ipStatus CEncJpeg::Convert(std::uint32_t dwInAvail, std::uint8_t* pbyIn, std::uint32_t* pdwInUsed,
                           std::uint32_t* pdwInPos, std::uint32_t dwOutAvail, std::uint8_t* pbyOut,
                           std::uint32_t* pdwOutWritten, std::uint32_t* pdwOutPos) {
  // Traits are required, a spec is not. The four result pointers are checked before they are
  // cleared below.
  if (!m_pInst || !m_pInst->traitsSet || !pdwInUsed || !pdwInPos || !pdwOutWritten || !pdwOutPos) return IP_FATAL;
  if ((dwInAvail && !pbyIn) || !pbyOut) return IP_FATAL;
  Instance& st = *m_pInst;
  *pdwInUsed = 0;
  *pdwInPos = 0;
  *pdwOutWritten = 0;
  *pdwOutPos = 0;
  const std::uint32_t nc = st.components;

  // Quantisation tables, multipliers and thresholds.
  const int low = st.qualityLow ? st.qualityLow : 20;
  // Without a high scale, one scale serves the whole table.
  const int high = st.qualityHigh ? st.qualityHigh : low;
  const Descale& ds = DescaleFactors();
  for (int t = 0; t < 2; ++t) {
    const std::uint8_t* base = t == 0 ? kLumaQuant : kChromaQuant;
    for (int k = 0; k < 64; ++k) {
      const int f = k < 10 ? high : low;
      // Scale 20 keeps the example tables, 10 halves them with rounding: 11 gives (110 + 10) / 20
      // = 6. The clamp avoids a divisor of 0 and fits the 8-bit entries of the header.
      st.quant[t][k] = static_cast<std::uint8_t>(std::clamp((base[kZigzag[k]] * f + 10) / 20, 1, 255));
    }
    // The last position has the only descaling factor above 1, about 1.642. With divisor 1 its
    // multiplier would be about 53,809, too large for 16 bits; divisor 2 brings it to about
    // 26,905. This runs before the multipliers and the header are made, so both see the same
    // divisor.
    if (st.quant[t][63] < 2) st.quant[t][63] = 2;
    for (int k = 0; k < 64; ++k) {
      const float m = ds.f[kZigzag[k]] / static_cast<float>(st.quant[t][k]) * 32768.0f;
      // Adding 0.5 before the cut rounds to nearest, as m is positive.
      st.mult[t][k] = static_cast<std::int32_t>(static_cast<double>(m) + 0.5);
      // For multiplier 268 the threshold is 61: 61 * 268 + 16384 = 32732 is still below 32768 and
      // gives 0, while 62 gives 33000 and so 1. The other branch avoids dividing by zero.
      st.thresh[t][k] = st.mult[t][k] ? 16384 / st.mult[t][k] : 32767;
      st.multNat[t][kZigzag[k]] = st.mult[t][k];
      st.threshNat[t][kZigzag[k]] = st.thresh[t][k];
    }
  }
  st.quant16 = true;
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 64; ++k) {
      st.quant16 = st.quant16 && st.mult[t][k] <= 32767;
      // The limit only keeps the narrowing defined; these copies are used only when quant16 holds,
      // and then it changes nothing.
      st.multNat16[t][k] = static_cast<std::int16_t>(std::min(st.multNat[t][k], 32767));
      st.threshNat16[t][k] = static_cast<std::int16_t>(std::min(st.threshNat[t][k], 32767));
    }
  // Lays out the tables for each pairing of blocks, since a pair may be luma with luma, luma with
  // chroma or chroma with chroma.
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int v = 0; v < 8; ++v)
        for (int x = 0; x < 8; ++x) {
          st.multPair16[a][b][v * 16 + x] = st.multNat16[a][v * 8 + x];
          st.multPair16[a][b][v * 16 + 8 + x] = st.multNat16[b][v * 8 + x];
          st.threshPair16[a][b][v * 16 + x] = st.threshNat16[a][v * 8 + x];
          st.threshPair16[a][b][v * 16 + 8 + x] = st.threshNat16[b][v * 8 + x];
        }

  // Sampling factors.
  std::uint32_t sampling = st.item[kSampling];
  // Four horizontal factors, then four vertical ones, one hex digit each: 0x21102110 gives the
  // first component 2x2 and the next two 1x1. Its fourth digit is 0, so four components need
  // explicit factors.
  if (sampling == 0) sampling = nc == 1 ? 0x10001000u : 0x21102110u;
  st.maxH = st.maxV = 1;
  int blocksPerMcu = 0;
  for (std::uint32_t c = 0; c < 4; ++c) {
    st.H[c] = static_cast<int>((sampling >> (28 - 4 * c)) & 0xF);
    st.V[c] = static_cast<int>((sampling >> (12 - 4 * c)) & 0xF);
    // Factors of absent components are read but neither checked nor counted.
    if (c >= nc) continue;
    if (st.H[c] < 1 || st.H[c] > 4 || st.V[c] < 1 || st.V[c] > 4) return IP_FATAL;
    st.maxH = std::max(st.maxH, st.H[c]);
    st.maxV = std::max(st.maxV, st.V[c]);
    blocksPerMcu += st.H[c] * st.V[c];
  }
  if (blocksPerMcu > 10) return IP_FATAL;  // the baseline limit of one MCU
  if (nc == 1) {
    // A single component is not interleaved: its MCU is one block whatever the factors say.
    st.H[0] = st.V[0] = st.maxH = st.maxV = 1;
    blocksPerMcu = 1;
  }
  st.mcuW = 8u * st.maxH;
  st.mcuH = 8u * st.maxV;
  // Rounds up to whole MCUs: 1700 pixels with 16-pixel MCUs give 107, covering 1712.
  st.mcusPerRow = (st.pixelsPerRow + st.mcuW - 1) / st.mcuW;
  // Room for one MCU at its worst, so that the bit writer can go unchecked within it. Six blocks
  // need 6 * 416 + 16 = 2512 bytes; the extra 16 cover bits still pending from the previous MCU.
  const std::uint32_t mcuRoom = std::max<std::uint32_t>(kMinMcuRoom, blocksPerMcu * kBlockWorstBytes + 16);
  bool allOne = true;
  for (std::uint32_t c = 0; c < nc; ++c) allOne = allOne && st.H[c] == 1 && st.V[c] == 1;
  // With all factors at 1 nothing is subsampled, and the input is read as ordinary rows.
  const bool preSub = st.item[kPreSubsampled] != 0 && !allOne;

  static constexpr std::uint8_t kFill[4] = {255, 128, 128, 255};
  for (int c = 0; c < 4; ++c) st.fill[c] = kFill[c];

  const bool altAc = st.item[kAltLumaAc] != 0;
  // The codes come from the same counts that the header writes below; a decoder rebuilds them from
  // there, so both must pick the same AC luma row.
  st.dc[0].Build({kDcLumaBits, kDcValues, 12});
  st.ac[0].Build({altAc ? kAcLumaAltBits : kAcLumaBits, kAcLumaValues, 162});
  st.dc[1].Build({kDcChromaBits, kDcValues, 12});
  st.ac[1].Build({kAcChromaBits, kAcChromaValues, 162});

  // Input unit: one row, or one group of max V subsampled rows.
  std::uint64_t unit64;
  if (preSub) {
    // A pre-subsampled group is padded to whole MCUs. At 1700 pixels and 2x2, 1x1, 1x1 it takes 8
    // * 107 * 6 = 5136 bytes for two rows, against 1700 * 3 = 5100 for one plain RGB row.
    unit64 = 8ull * st.mcusPerRow * static_cast<std::uint64_t>(blocksPerMcu);
  } else {
    unit64 = static_cast<std::uint64_t>(st.pixelsPerRow) * nc;
  }
  const std::uint32_t rowsPerUnit = preSub ? static_cast<std::uint32_t>(st.maxV) : 1u;

  // Header.
  std::uint8_t* const outEnd = pbyOut + dwOutAvail;
  std::uint8_t* p = pbyOut;
  std::uint32_t sofRowsAt = 0;
  // With a non-zero item, that many bytes at the start of pbyOut are left untouched and the coded
  // data follows them; no tables are written, so they have to match the ones used here.
  const bool ownHeader = st.item[kHeaderBytes] == 0;
  if (ownHeader) {
    const bool g3 = st.item[kG3Fax] != 0;
    // The only bounds check for the header; everything written down to the start of the scan
    // relies on it.
    if (HeaderSize(nc, g3, altAc) > dwOutAvail) return IP_FATAL;
    *p++ = 0xFF, *p++ = 0xD8;
    if (!g3) {
      static constexpr std::uint8_t app0[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x00, 0x01};
      std::memcpy(p, app0, sizeof app0);
      p += sizeof app0;
      Put16(p, static_cast<std::uint32_t>(st.xDensity));
      Put16(p, static_cast<std::uint32_t>(st.yDensity));
      *p++ = 0, *p++ = 0;
    } else {
      static constexpr std::uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x0C, 'G', '3', 'F', 'A', 'X', 0x00, 0x07, 0xCA};
      std::memcpy(p, app1, sizeof app1);
      p += sizeof app1;
      // Rounds the horizontal resolution to the nearest hundred: 204 becomes 200.
      Put16(p, static_cast<std::uint32_t>((st.xDensity + 50) / 100 * 100));
    }
    *p++ = 0xFF, *p++ = 0xC0;
    Put16(p, 8 + 3 * nc);
    *p++ = 8;
    // Remembered so that the row count can be corrected once the input has ended.
    sofRowsAt = static_cast<std::uint32_t>(p - pbyOut);
    // An unknown count goes out as 0 for now.
    Put16(p, st.rows < 0 ? 0u : static_cast<std::uint32_t>(st.rows));
    Put16(p, st.pixelsPerRow);
    *p++ = static_cast<std::uint8_t>(nc);
    for (std::uint32_t c = 0; c < nc; ++c) {
      *p++ = static_cast<std::uint8_t>(c);
      *p++ = static_cast<std::uint8_t>(st.H[c] * 16 + st.V[c]);
      *p++ = c == 0 ? 0 : 1;
    }
    for (std::uint32_t t = 0; t < (nc > 1 ? 2u : 1u); ++t) {
      *p++ = 0xFF, *p++ = 0xDB, *p++ = 0x00, *p++ = 0x43;
      *p++ = static_cast<std::uint8_t>(t);
      // Already in zigzag order, as the segment requires.
      std::memcpy(p, st.quant[t], 64);
      p += 64;
    }
    struct Tab {
      std::uint8_t cls;
      const std::uint8_t* bits;
      const std::uint8_t* values;
    };
    // The high digit of cls is 1 for AC tables, the low digit is the table number. A single
    // component needs only the first two entries.
    const Tab tabs[4] = {{0x00, kDcLumaBits, kDcValues},
                         {0x10, altAc ? kAcLumaAltBits : kAcLumaBits, kAcLumaValues},
                         {0x01, kDcChromaBits, kDcValues},
                         {0x11, kAcChromaBits, kAcChromaValues}};
    const int ntabs = nc > 1 ? 4 : 2;
    // All tables share one segment, so its length has to be known before the first is written: 2,
    // plus 17 and the symbol count for each.
    std::uint32_t dhtLen = 2;
    for (int i = 0; i < ntabs; ++i) {
      dhtLen += 17;
      for (int l = 0; l < 16; ++l) dhtLen += tabs[i].bits[l];
    }
    *p++ = 0xFF, *p++ = 0xC4;
    Put16(p, dhtLen);
    for (int i = 0; i < ntabs; ++i) {
      *p++ = tabs[i].cls;
      std::uint32_t n = 0;
      for (int l = 0; l < 16; ++l) n += tabs[i].bits[l];
      std::memcpy(p, tabs[i].bits, 16);
      p += 16;
      std::memcpy(p, tabs[i].values, n);
      p += n;
    }
    *p++ = 0xFF, *p++ = 0xDA;
    Put16(p, 6 + 2 * nc);
    *p++ = static_cast<std::uint8_t>(nc);
    for (std::uint32_t c = 0; c < nc; ++c) {
      *p++ = static_cast<std::uint8_t>(c);
      *p++ = c == 0 ? 0x00 : 0x11;
    }
    *p++ = 0, *p++ = 63, *p++ = 0;
  } else {
    if (st.item[kHeaderBytes] > dwOutAvail) return IP_FATAL;
    p = pbyOut + st.item[kHeaderBytes];
  }
  *pdwOutWritten = static_cast<std::uint32_t>(p - pbyOut);

  // Row buffers: one plane of 8 x V rows per component.
  try {
    for (std::uint32_t c = 0; c < 4; ++c) {
      // Swapping with an empty vector frees the memory of an earlier Convert before the new planes
      // are allocated; clear would keep it.
      std::vector<std::uint8_t>().swap(st.plane[c]);
      st.planeW[c] = 0;
    }
    for (std::uint32_t c = 0; c < nc; ++c) {
      st.planeW[c] = static_cast<std::uint32_t>(st.H[c]) * 8u * st.mcusPerRow;
      // 1700 pixels at 2x2 make a first plane of 1712 * 16 = 27392 bytes.
      st.plane[c].resize(static_cast<std::size_t>(st.planeW[c]) * 8u * static_cast<std::uint32_t>(st.V[c]));
    }
  } catch (const std::bad_alloc&) {
    return IP_FATAL;
  }

  // Clears the bit writer and predictions, so that each Convert starts a scan of its own.
  st.acc = 0;
  st.nbits = 0;
  st.out = p;
  for (int& v : st.pred) v = 0;

#if FENRO_TRANSFORMS_X86
  const bool vec = VectorPathsEnabled();
#endif
  // Set by the row loop below and used up by encodeMcuRow, which shares them by reference.
  const std::uint8_t* prefetchFrom = nullptr;
  std::uint64_t prefetchLeft = 0, prefetchStep = 0;
  // Codes the planes as one MCU row. False means that room ran out; the MCUs already coded stay in
  // the output, and the caller must stop.
  auto encodeMcuRow = [&]() -> bool {
    for (std::uint32_t j = 0; j < st.mcusPerRow; ++j) {
      if (static_cast<std::uint64_t>(outEnd - st.out) < mcuRoom) return false;
      // Spreads the fetching over the MCUs of the row, a cache line at a time. It is only a hint
      // to the processor and does not affect the output.
      for (std::uint64_t k = 0; k < prefetchStep && prefetchLeft > 0; k += 64) {
        // Asks for write access, because a row stage converts the input in place.
        __builtin_prefetch(prefetchFrom, 1);
        const std::uint64_t step = std::min<std::uint64_t>(64, prefetchLeft);
        prefetchFrom += step;
        prefetchLeft -= step;
      }
#if FENRO_TRANSFORMS_X86
      if (vec && st.quant16 && blocksPerMcu > 1) {
        // The MCU's blocks in coding order, transformed two at a time.
        struct Block {
          const std::uint8_t* src;
          std::uint32_t stride;
          // Ten entries suffice: Convert has refused larger MCUs.
          int table, comp;
        } blocks[10];
        int n = 0;
        for (std::uint32_t c = 0; c < nc; ++c) {
          const std::uint32_t w = st.planeW[c];
          // JPEG's order within an MCU: component by component, and the blocks of each from left
          // to right and top to bottom.
          for (int v = 0; v < st.V[c]; ++v)
            for (int h = 0; h < st.H[c]; ++h)
              blocks[n++] = {st.plane[c].data() + static_cast<std::size_t>(8 * v) * w + 8u * (j * st.H[c] + h), w,
                             c == 0 ? 0 : 1, static_cast<int>(c)};
        }
        int i = 0;
        for (; i + 1 < n; i += 2) {
          const Block& a = blocks[i];
          const Block& b = blocks[i + 1];
          std::int32_t dcs[2];
          std::uint64_t masks[2];
          DctQuant16x2Avx2(a.src, a.stride, b.src, b.stride, st.multPair16[a.table][b.table],
                           st.threshPair16[a.table][b.table], dcs, masks, st.mag16[0], st.bits16[0], st.mag16[1],
                           st.bits16[1]);
          // a before b: the DC differences and the bit stream both depend on the coding order.
          st.EmitBlock(a.table, a.comp, dcs[0], masks[0], st.mag16[0], st.bits16[0]);
          st.EmitBlock(b.table, b.comp, dcs[1], masks[1], st.mag16[1], st.bits16[1]);
        }
        // An odd count leaves one block, as with three components at 1x1.
        if (i < n) {
          const Block& a = blocks[i];
          std::int32_t dcCoef = 0;
          const std::uint64_t mask = DctQuant16Avx2(a.src, a.stride, st.multNat16[a.table], st.threshNat16[a.table],
                                                    &dcCoef, st.mag16[0], st.bits16[0]);
          st.EmitBlock(a.table, a.comp, dcCoef, mask, st.mag16[0], st.bits16[0]);
        }
        continue;
      }
#endif
      // Taken by single-block MCUs, by multipliers beyond 16 bits and by machines without the
      // vector paths.
      for (std::uint32_t c = 0; c < nc; ++c) {
        const int table = c == 0 ? 0 : 1;
        const std::uint32_t w = st.planeW[c];
        for (int v = 0; v < st.V[c]; ++v) {
          for (int h = 0; h < st.H[c]; ++h) {
            const std::uint8_t* src =
                st.plane[c].data() + static_cast<std::size_t>(8 * v) * w + 8u * (j * st.H[c] + h);
#if FENRO_TRANSFORMS_X86
            if (vec && st.quant16) {
              std::int32_t dcCoef = 0;
              const std::uint64_t mask = DctQuant16Avx2(src, w, st.multNat16[table], st.threshNat16[table], &dcCoef,
                                                        st.mag16[0], st.bits16[0]);
              st.EmitBlock(table, static_cast<int>(c), dcCoef, mask, st.mag16[0], st.bits16[0]);
              continue;
            }
            if (vec) {
              const std::uint64_t mask =
                  DctQuantAvx2(src, w, st.multNat[table], st.threshNat[table], st.block, st.mag, st.bits);
              st.EmitBlock(table, static_cast<int>(c), st.block[0], mask, st.mag, st.bits);
              continue;
            }
#endif
            std::int32_t* b = st.block;
            // Copies the block out of the plane and centres the samples on zero, as the vector
            // functions do while loading.
            for (int r = 0; r < 8; ++r, src += w, b += 8)
              for (int x = 0; x < 8; ++x) b[x] = static_cast<std::int32_t>(src[x]) - 128;
            ForwardDct(st.block);
            st.EncodeBlock(table, static_cast<int>(c));
          }
        }
      }
    }
    return true;
  };
  auto fillPlanes = [&]() {
    // Run before each MCU row, so that columns beyond the image and missing rows at the bottom
    // hold the fill values and not samples from the row before.
    for (std::uint32_t c = 0; c < nc; ++c) std::memset(st.plane[c].data(), st.fill[c], st.plane[c].size());
  };

  ipStatus status = IP_DONE;
  std::uint64_t used = 0;
  std::uint32_t rowsInMcuRow = 0;
  std::uint32_t total = 0;
  // Unknown rows end at the largest count the frame header can carry.
  const std::uint32_t rowLimit =
      st.rows >= 0 ? static_cast<std::uint32_t>(st.rows) : 0xFFFFu / rowsPerUnit * rowsPerUnit;
  const std::uint32_t W = st.pixelsPerRow;
  bool spaceOut = false, stageFailed = false;
  // Only whole units are taken; a shorter remainder is left for the caller. Input beyond the
  // declared rows is not consumed.
  while (dwInAvail - used >= unit64 && unit64 > 0 && total < rowLimit) {
    if (rowsInMcuRow == 0) fillPlanes();
    std::uint8_t* const row = pbyIn + used;
    const std::uint8_t* src = row;
    if (!preSub && st.stage) {
      std::uint32_t sUsed = 0, sPos = 0, sWritten = 0, sOutPos = 0;
      const auto n = static_cast<std::uint32_t>(unit64);
      // The stage reads and writes the same row and must consume and produce exactly its length.
      // When it fails, the row is not counted as used.
      if (st.stage->Convert(n, row, &sUsed, &sPos, n, row, &sWritten, &sOutPos) != IP_DONE || sUsed != n ||
          sWritten != n) {
        stageFailed = true;
        break;
      }
    }
    if (!preSub) {
      const std::uint32_t r = rowsInMcuRow;
      // Position of the row within its group of maxV rows. At 2x2, row 5 has ph 1 and g 2: the
      // first component stores it as row 2 * 2 + 1 = 5.
      const int ph = static_cast<int>(r % static_cast<std::uint32_t>(st.maxV));
      const std::uint32_t g = r / static_cast<std::uint32_t>(st.maxV);
      if (nc == 1) {
        std::memcpy(st.plane[0].data() + static_cast<std::size_t>(r) * st.planeW[0], src, W);
      } else {
        for (std::uint32_t c = 0; c < nc; ++c) {
          // Components with fewer rows keep the first V[c] of each group and skip the rest;
          // nothing is averaged.
          if (ph >= st.V[c]) continue;
          std::uint8_t* dst =
              st.plane[c].data() + static_cast<std::size_t>(st.V[c] * g + ph) * st.planeW[c];
          const std::uint8_t* s = src + c;
          if (st.H[c] == st.maxH) {
            std::uint32_t x = 0;
#if FENRO_TRANSFORMS_X86
            if (vec && nc == 3) {
              x = ExtractAvx2(src, W, static_cast<int>(c), 1, dst);
              s += 3 * x;
            }
#endif
            // Finishes the pixels that the vector loop left, or does all of them.
            for (; x < W; ++x, s += nc) dst[x] = *s;
          } else if (st.H[c] == 1 && st.maxH == 2) {
            const std::uint32_t step = 2 * nc;
            std::uint32_t x = 0;
#if FENRO_TRANSFORMS_X86
            if (vec && nc == 3) {
              x = ExtractAvx2(src, W, static_cast<int>(c), 2, dst);
              s += 3 * x;
            }
#endif
            // Keeps the even pixels. With an odd width the last pixel is even-numbered and still
            // gets its sample.
            for (; x < W; x += 2, s += step) dst[x >> 1] = *s;
          } else {
            const std::uint32_t mh = static_cast<std::uint32_t>(st.maxH), hc = static_cast<std::uint32_t>(st.H[c]);
            for (std::uint32_t x = 0; x < W; ++x, s += nc) {
              const std::uint32_t ph2 = x % mh;
              // Keeps the first hc of every mh pixels: with mh = 4 and hc = 2, pixel 5 goes to 1 *
              // 2 + 1 = 3, and pixels 6 and 7 are dropped.
              if (ph2 < hc) dst[(x / mh) * hc + ph2] = *s;
            }
          }
        }
      }
    } else {
      const std::uint32_t g = rowsInMcuRow / static_cast<std::uint32_t>(st.maxV);
      const std::uint32_t units = 8u * st.mcusPerRow;
      const std::uint8_t* s = src;
      // Each unit covers maxH by maxV pixels and lists the samples of one component after the
      // other: at 2x2, 1x1, 1x1 four of the first, then one of each other.
      for (std::uint32_t u = 0; u < units; ++u) {
        for (std::uint32_t c = 0; c < nc; ++c) {
          const std::uint32_t hc = static_cast<std::uint32_t>(st.H[c]);
          for (int v = 0; v < st.V[c]; ++v) {
            std::uint8_t* dst = st.plane[c].data() + static_cast<std::size_t>(st.V[c] * g + v) * st.planeW[c] + u * hc;
            for (std::uint32_t h = 0; h < hc; ++h) dst[h] = *s++;
          }
        }
      }
    }
    used += unit64;
    rowsInMcuRow += rowsPerUnit;
    total += rowsPerUnit;
    // mcuH is 8 * maxV, a multiple of rowsPerUnit, so the count meets it exactly and never
    // overshoots the planes.
    if (rowsInMcuRow >= st.mcuH) {
      rowsInMcuRow = 0;
      // The next MCU row's input is fetched into the cache while this one is coded.
      const std::uint64_t ahead = std::min<std::uint64_t>(unit64 * (st.mcuH / rowsPerUnit), dwInAvail - used);
      prefetchFrom = pbyIn + used;
      // Share of each MCU, rounded up to whole cache lines: 81600 bytes over 107 MCUs are 762
      // each, so 768.
      prefetchStep = (ahead / st.mcusPerRow + 63) / 64 * 64;
      prefetchLeft = ahead;
      if (!encodeMcuRow()) {
        spaceOut = true;
        break;
      }
    }
  }
  // Codes a last MCU row that is only partly filled; its missing rows show the fill values.
  if (!spaceOut && !stageFailed && rowsInMcuRow > 0 && !encodeMcuRow()) spaceOut = true;

  // Report what was taken; the rest of the input goes to the front once.
  const std::uint32_t used32 = static_cast<std::uint32_t>(used);
  // Source and destination may overlap, hence memmove. With nothing used or nothing left there is
  // nothing to move.
  if (used32 > 0 && used32 < dwInAvail) std::memmove(pbyIn, pbyIn + used32, dwInAvail - used32);
  *pdwInUsed = used32;
  *pdwInPos = used32;

  if (spaceOut || stageFailed) {
    status = IP_FATAL;
  } else if (total == 0) {
    status = IP_FATAL;  // no image to close
  } else {
    // A header supplied from outside cannot be patched here, so such an image always counts as
    // complete.
    const bool complete = (st.rows >= 0 && total >= static_cast<std::uint32_t>(st.rows)) || !ownHeader;
    // 16 bytes cover the pending bits, which take at most 8 even when stuffed; then 6 for the DNL
    // segment if asked for, and 2 for the end marker.
    const std::uint32_t trailer = 16 + (st.item[kDnl] ? 6u : 0u) + 2;
    if (static_cast<std::uint64_t>(outEnd - st.out) < trailer) {
      status = IP_FATAL;
    } else {
      if (!complete) {
        std::uint8_t* q = pbyOut + sofRowsAt;
        // Replaces the height in the header by the rows really coded: 2200 declared with input for
        // 2000 ends as 2000, and the status tells the caller so.
        Put16(q, total);
        status = IP_ROWS_FROM_INPUT;
      }
      // Has to precede the markers, or the last bits would land behind them.
      st.FlushFinal();
      // The DNL segment states the line count after the scan: length 4, then the rows.
      if (st.item[kDnl]) {
        std::uint8_t* q = st.out;
        *q++ = 0xFF, *q++ = 0xDC, *q++ = 0x00, *q++ = 0x04;
        Put16(q, total);
        st.out = q;
      }
      *st.out++ = 0xFF;
      *st.out++ = 0xD9;
    }
  }
  *pdwOutWritten = static_cast<std::uint32_t>(st.out - pbyOut);
  *pdwOutPos = 0;
  return status;
}

// Has no effect before Open. A null pointer removes the stage; otherwise it runs on each plain row
// during Convert, just before the row is split into planes.
void CEncJpeg::SetRowStage(ipXform* pStage) {
  if (m_pInst) m_pInst->stage = pStage;
}

ipStatus CEncJpeg::ReportDone() { return IP_DONE; }
ipStatus CEncJpeg::ReportFatal() { return IP_FATAL; }

// Frees the tables and planes and forgets the configuration; Open must be called before the
// encoder can be used again.
ipStatus CEncJpeg::Close() {
  m_pInst.reset();
  return IP_DONE;
}

}  // namespace FNIPLib
