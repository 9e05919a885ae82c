/*
 * Converts rows of 24-bit pixels between colour spaces with integer arithmetic and lookup tables;
 * rows of other depths are copied unchanged. Tables() builds one ColorTables for the process,
 * whose constructor also searches for multipliers that reproduce some tables exactly, so that the
 * AVX2 row functions give the same bytes as the table loop. Open must come first, since it creates
 * the Instance holding the settings. SetInputTraits then fixes the row size and SetSpec the mode
 * and gamma curve, in either order, and Convert walks its input row by row. Close drops the
 * Instance and its settings.
 */
#include "imaging/transforms/color.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// Defined for x86-64 builds alone. Elsewhere the name is undefined, which #if reads as 0, and the
// table loop in RowRgbToYCbCr converts the whole row.
#define FENRO_TRANSFORMS_X86 1
#endif

#include "imaging/transforms/vector_paths.h"

namespace FNIPLib {

namespace {

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Conversion tables shared by every colour transform of the process.
struct ColorTables {
  // Entries are truncated, not rounded: YR[255] is 1236, from 1236.89. Users add three entries
  // plus 8 and shift right by 4, so rounding happens once, on the sum.
  std::int32_t YR[256], YG[256], YB[256];  // luma weights in sixteenths
  std::int32_t CrR[256], CbB[256];         // chroma to colour difference
  std::int32_t CbG[256], CrG[256];         // chroma to green, in sixteenths
  // Index d + 255 covers d = -255..255, the full span of a byte minus a clamped luma. Steps of 4
  // or less are stored as neutral: in CbD, d = 7 gives step 4 and so 128, while d = 8 gives step 5
  // and so 133.
  std::uint8_t CbD[511], CrD[511];         // colour difference (d + 255) to chroma
  std::uint8_t Lt[256];                    // luminance to L
  std::uint8_t YL[256];                    // L to luminance
  // Runs from 563 at index 0 to 4080 (255 * 16) at index 255; differences of two entries keep four
  // fractional bits.
  std::int32_t F[256];                     // cube-root function in sixteenths
  std::uint8_t C3[256];                    // cube
  std::uint8_t Stretch[256];               // highlight stretch (identity below 210)

  // The luma weights and the chroma steps as exact fixed-point products:
  // table[i] == (i * K + R) >> 18 for every index, found and checked below.
  struct Fit {
    std::int32_t K = 0, R = 0;
  };
  static constexpr int kFitShift = 18;
  Fit fitR, fitG, fitB, fitCb, fitCr;
  // True only when all five searches succeed. The chain of && stops at the first failure and
  // leaves later fits at 0, so the Fit values must not be used while this is false.
  bool fitsExact = false;

  // The same in 16-bit lanes: a luma weight as n * i + ((i * K) >> 16) for i in [0, 255],
  // a chroma step as (d * K + 2^14) >> 15 for d in [-255, 255].
  struct Fit16 {
    std::int32_t n = 0, K = 0;
  };
  Fit16 fit16R, fit16G, fit16B, fit16Cb, fit16Cr;
  bool fits16Exact = false;

  // Looks for a 16-bit multiplier that reproduces a weight table and accepts it only after
  // comparing all 256 entries. The slope merely says where to start, so rounding in it cannot let
  // a wrong multiplier through.
  template <typename Target>
  static bool FitWeight16(Target target, double slope, Fit16& fit) {
    // Entry 1 is the whole part of the slope, and K carries the fraction. For YR the slope is
    // 4.8505, so n = 4 and k0 = 55741; index 255 then gives 1020 + 216 = 1236, the same as the
    // table.
    fit.n = static_cast<std::int32_t>(target(1));
    const std::int64_t k0 = std::llround((slope - fit.n) * 65536.0);
    for (int step = 0; step <= 256; ++step) {
      // Walks outwards from k0 with offsets 0, -1, +1, -2, +2 and so on up to 128 either way, so a
      // multiplier close to the true slope is found first.
      const std::int64_t k = k0 + ((step & 1) ? -(step + 1) / 2 : step / 2);
      // K has to fit an unsigned 16-bit lane, because the vector code forms (i * K) >> 16 with an
      // unsigned high multiply.
      if (k < 0 || k > 65535) continue;
      bool fits = true;
      for (int i = 0; i <= 255 && fits; ++i) fits = fit.n * i + ((i * k) >> 16) == target(i);
      if (fits) {
        fit.K = static_cast<std::int32_t>(k);
        return true;
      }
    }
    return false;
  }

  template <typename Target>
  static bool FitStep16(Target target, double slope, Fit16& fit) {
    // For Cb the slope 1 / 1.77243 gives k0 = 18488. With d = 8 that yields (147904 + 16384) >> 15
    // = 5, equal to the target.
    const std::int64_t k0 = std::llround(slope * 32768.0);
    for (int step = 0; step <= 256; ++step) {
      const std::int64_t k = k0 + ((step & 1) ? -(step + 1) / 2 : step / 2);
      // Here K is the signed operand of a 16-bit rounding multiply, so it must stay positive and
      // at most 32767.
      if (k < 1 || k > 32767) continue;
      bool fits = true;
      for (int d = -255; d <= 255 && fits; ++d) fits = ((d * k + 16384) >> 15) == target(d);
      if (fits) {
        fit.K = static_cast<std::int32_t>(k);
        return true;
      }
    }
    return false;
  }

  // Finds K and R with floor((i * K + R) / 2^18) == target(i) for i in [lo, hi].
  template <typename Target>
  static bool FitFloor(Target target, int lo, int hi, double slope, Fit& fit) {
    // Works in units of 2^18. For a given K, each index limits R to an interval, and K is usable
    // when all those intervals overlap.
    const std::int64_t one = std::int64_t{1} << kFitShift;
    const std::int64_t k0 = std::llround(slope * static_cast<double>(one));
    for (int step = 0; step <= 128; ++step) {
      const std::int64_t k = k0 + ((step & 1) ? -(step + 1) / 2 : step / 2);
      std::int64_t rlo = INT64_MIN, rhi = INT64_MAX;
      for (int i = lo; i <= hi; ++i) {
        const std::int64_t t = target(i);
        // From t * 2^18 <= i * k + R <= (t + 1) * 2^18 - 1, solved for R. Keeping the largest
        // lower bound and the smallest upper bound leaves the values that suit all indexes seen so
        // far.
        rlo = std::max(rlo, t * one - i * k);
        rhi = std::min(rhi, (t + 1) * one - 1 - i * k);
      }
      if (rlo > rhi) continue;
      // Any R between the bounds is exact; the middle one is taken.
      const std::int64_t r = rlo + (rhi - rlo) / 2;
      bool fits = true;
      for (int i = lo; i <= hi && fits; ++i) {
        // The vector code adds and shifts in 32-bit lanes, so a K and R whose result leaves the
        // int32 range at any index are rejected even though they are exact in 64 bits.
        const std::int64_t p = i * k + r;
        fits = p >= INT32_MIN && p <= INT32_MAX;
      }
      if (!fits) continue;
      fit.K = static_cast<std::int32_t>(k);
      fit.R = static_cast<std::int32_t>(r);
      return true;
    }
    return false;
  }

  // The order matters: the weight tables are filled first because the fits at the end read them
  // back as their targets.
  ColorTables() {
    for (int i = 0; i < 256; ++i) {
      YR[i] = static_cast<std::int32_t>(i * 0.3031589673913043 * 16);
      YG[i] = static_cast<std::int32_t>(i * 0.5905694169960474 * 16);
      YB[i] = static_cast<std::int32_t>(i * 0.11417675395256917 * 16);
      CrR[i] = static_cast<std::int32_t>(std::floor((i - 128) * 1.39946 + 0.5));
      CbB[i] = static_cast<std::int32_t>(std::floor((i - 128) * 1.77243 + 0.5));
      CbG[i] = static_cast<std::int32_t>((i - 128) * -0.344228 * 16);
      CrG[i] = static_cast<std::int32_t>((i - 128) * -0.717202 * 16);

      // The ratio passes through float before the double arithmetic, so the entries below carry
      // that rounding. Changing the type can change table values.
      const float t = static_cast<float>(i) / 255.0f;
      const double td = t;
      const double cube_root = std::pow(td, 1.0 / 3.0);
      // The cube-root branch starts at i = 3 (3 / 255 = 0.0118); entries 0 to 2 use the straight
      // line. The factor 2.55 stretches L from 0..100 to a byte, so i = 128 gives 194.28 and is
      // stored as 194.
      double l = (t > 0.008856f ? 116.0 * cube_root - 16.0 : 903.3 * td) * 2.55;
      l = std::clamp(l, 0.0, 255.0);
      Lt[i] = static_cast<std::uint8_t>(l + 0.5);
      // The cubic undoes the Lt formula: i = 194 gives 127.54, which rounds back to 128. Entries 0
      // to 7 follow a straight line and come out as 0 or 1.
      if (i > 7) {
        const double u = (td * 100.0 + 16.0) / 116.0;
        YL[i] = static_cast<std::uint8_t>(255.0 * u * u * u + 0.5);
      } else {
        YL[i] = static_cast<std::uint8_t>(i * 0.1107052 + 0.5);
      }
      const double f = t > 0.008856f ? cube_root : 7.7867 * td + 0.13793103;
      F[i] = static_cast<std::int32_t>(f * 255.0 * 16.0 + 0.5);
      C3[i] = static_cast<std::uint8_t>(255.0 * td * td * td);
      Stretch[i] = static_cast<std::uint8_t>(i);
    }
    for (int d = -255; d <= 255; ++d) {
      // Rounds to nearest before the dead zone is applied. At d = 255 the step is 144, and 144 +
      // 128 = 272 is why the sum needs clamping before it is stored as a byte.
      int cb = static_cast<int>(std::floor(d / 1.77243 + 0.5));
      int cr = static_cast<int>(std::floor(d / 1.39946 + 0.5));
      if (cb >= -4 && cb <= 4) cb = 0;
      if (cr >= -4 && cr <= 4) cr = 0;
      CbD[d + 255] = static_cast<std::uint8_t>(Clamp255(cb + 128));
      CrD[d + 255] = static_cast<std::uint8_t>(Clamp255(cr + 128));
    }
    static constexpr std::uint8_t kHighlights[38] = {210, 212, 213, 214, 215, 216, 217, 218, 219, 220,
                                                     221, 223, 224, 225, 226, 228, 230, 232, 233, 234,
                                                     235, 237, 238, 239, 240, 242, 243, 244, 245, 246,
                                                     247, 248, 249, 250, 251, 252, 253, 254};
    // The 38 values replace entries 210 to 247, and the next loop sends 248 and above to 255. The
    // curve never decreases, so brightness order is kept.
    for (int i = 0; i < 38; ++i) Stretch[210 + i] = kHighlights[i];
    for (int i = 248; i < 256; ++i) Stretch[i] = 255;

    // The same rounding as in CbD and CrD but without the dead zone or the offset, which no single
    // multiply could express. The vector paths apply those two afterwards.
    auto cbStep = [](int d) { return static_cast<std::int64_t>(std::floor(d / 1.77243 + 0.5)); };
    auto crStep = [](int d) { return static_cast<std::int64_t>(std::floor(d / 1.39946 + 0.5)); };
    fitsExact = FitFloor([this](int i) { return std::int64_t{YR[i]}; }, 0, 255, 0.3031589673913043 * 16, fitR) &&
                FitFloor([this](int i) { return std::int64_t{YG[i]}; }, 0, 255, 0.5905694169960474 * 16, fitG) &&
                FitFloor([this](int i) { return std::int64_t{YB[i]}; }, 0, 255, 0.11417675395256917 * 16, fitB) &&
                FitFloor(cbStep, -255, 255, 1 / 1.77243, fitCb) && FitFloor(crStep, -255, 255, 1 / 1.39946, fitCr);
    fits16Exact =
        FitWeight16([this](int i) { return std::int64_t{YR[i]}; }, 0.3031589673913043 * 16, fit16R) &&
        FitWeight16([this](int i) { return std::int64_t{YG[i]}; }, 0.5905694169960474 * 16, fit16G) &&
        FitWeight16([this](int i) { return std::int64_t{YB[i]}; }, 0.11417675395256917 * 16, fit16B) &&
        FitStep16(cbStep, 1 / 1.77243, fit16Cb) && FitStep16(crStep, 1 / 1.39946, fit16Cr);
  }
};

// Built once, on first use, by whichever thread comes first.
const ColorTables& Tables() {
  // Initialisation of a local static is thread-safe in C++, and the object is const afterwards, so
  // concurrent converters can share it without a lock.
  static const ColorTables tables;
  return tables;
}

constexpr std::int32_t kRgbToXyz[3][3] = {{31828, 23233, 10750}, {14458, 45935, 3486}, {410, 4011, 61625}};
constexpr std::int32_t kXyzToRgb[3][3] = {{196558, -106018, -26473}, {-61383, 125598, 1808}, {4514, -15012, 75832}};

// Multiplies one matrix row in 16.16 fixed point; adding 32768 rounds to nearest. The result can
// be negative or above 255, so callers clamp it before using it as an index.
inline int MatRow(const std::int32_t (&m)[3], int a, int b, int c) {
  return static_cast<int>((static_cast<std::int64_t>(m[0]) * a + static_cast<std::int64_t>(m[1]) * b +
                           static_cast<std::int64_t>(m[2]) * c + 32768) >> 16);
}

// One-pixel form of the row conversion, used by LabToYcc. The channels index 256-entry tables, so
// they must already lie in 0..255. For white the sum is 1236 + 2409 + 465 + 8 = 4118, and 4118 >>
// 4 = 257 shows why y is clamped.
inline void RgbToYCbCr(const ColorTables& T, int r, int g, int b, std::uint8_t* out) {
  const int y = Clamp255((T.YG[g] + T.YR[r] + T.YB[b] + 8) >> 4);
  out[0] = static_cast<std::uint8_t>(y);
  out[1] = T.CbD[b - y + 255];
  out[2] = T.CrD[r - y + 255];
}

#if FENRO_TRANSFORMS_X86
// Eight pixels at a time with the exact fixed-point forms of the tables; returns
// the pixels done (the rest are left to the table loop).
__attribute__((target("avx2"))) std::uint32_t RowRgbToYCbCrAvx2(const ColorTables& T, const std::uint8_t* src,
                                                                 std::uint8_t* dst, std::uint32_t pixels) {
  // Repeats dword 3 so that each 128-bit half starts on a pixel: the byte shuffles below cannot
  // cross halves, and pixel 4 begins at byte 12.
  const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
  // Bytes 0..11 of each half hold four pixels: each channel to its own 32-bit lanes.
  const __m256i takeR = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1, 0, -1, -1, -1, 3,
                                         -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
  const __m256i takeG = _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 1, -1, -1, -1, 4,
                                         -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
  const __m256i takeB = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 2, -1, -1, -1, 5,
                                         -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  const __m256i kR = _mm256_set1_epi32(T.fitR.K), rR = _mm256_set1_epi32(T.fitR.R);
  const __m256i kG = _mm256_set1_epi32(T.fitG.K), rG = _mm256_set1_epi32(T.fitG.R);
  const __m256i kB = _mm256_set1_epi32(T.fitB.K), rB = _mm256_set1_epi32(T.fitB.R);
  const __m256i kCb = _mm256_set1_epi32(T.fitCb.K), rCb = _mm256_set1_epi32(T.fitCb.R);
  const __m256i kCr = _mm256_set1_epi32(T.fitCr.K), rCr = _mm256_set1_epi32(T.fitCr.R);
  const __m256i eight = _mm256_set1_epi32(8), max8 = _mm256_set1_epi32(255);
  const __m256i four = _mm256_set1_epi32(4), mid = _mm256_set1_epi32(128);
  // After the packs each half holds Y0..3, Cb0..3, Cr0..3 and four zeros: interleave them.
  const __m256i weave = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1, 0, 4, 8, 1, 5, 9, 2, 6,
                                         10, 3, 7, 11, -1, -1, -1, -1);
  // Joins the 12 useful bytes of each half into 24 consecutive ones and moves the two zero dwords
  // to the end.
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  constexpr int S = ColorTables::kFitShift;
  // Eleven pixels are 33 bytes and cover the 32-byte load; ten would be only 30. Up to ten pixels
  // are therefore left for the caller's loop.
  std::uint32_t x = 0;
  // Each step loads 32 bytes for its 24: stop while that stays inside the row.
  for (; x + 11 <= pixels; x += 8, src += 24, dst += 24) {
    // Bytes 0..15 to the low half, 12..27 to the high half.
    const __m256i v = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), spread);
    const __m256i r = _mm256_shuffle_epi8(v, takeR);
    const __m256i g = _mm256_shuffle_epi8(v, takeG);
    const __m256i b = _mm256_shuffle_epi8(v, takeB);
    const __m256i yr = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, kR), rR), S);
    const __m256i yg = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(g, kG), rG), S);
    const __m256i yb = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, kB), rB), S);
    __m256i y = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(yg, yr), yb), eight), 4);
    // Must come before the differences: the chroma fits were checked for d in [-255, 255] only,
    // and an unclamped y of 257 could leave that range.
    y = _mm256_min_epi32(y, max8);
    __m256i cb = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(b, y), kCb), rCb), S);
    __m256i cr = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(r, y), kCr), rCr), S);
    // Steps of 4 or less round to neutral; then the offset, and the packs clamp to 0..255.
    cb = _mm256_add_epi32(_mm256_and_si256(cb, _mm256_cmpgt_epi32(_mm256_abs_epi32(cb), four)), mid);
    cr = _mm256_add_epi32(_mm256_and_si256(cr, _mm256_cmpgt_epi32(_mm256_abs_epi32(cr), four)), mid);
    // Signed input saturates in two stages, so -16 becomes 0 in the first pack and 272 becomes 255
    // in the second, matching Clamp255 in the tables. cr is packed twice to fill the register, and
    // weave does not pick the second copy.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(y, cb), _mm256_packus_epi32(cr, cr));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, weave), gather);
    // Exactly 24 bytes: in place, the bytes after them are input not yet read.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(packed, 1));
  }
  return x;
}

// Sixteen pixels at a time in 16-bit lanes with the 16-bit forms of the tables; returns the
// pixels done. Each 128-bit half takes eight pixels (24 bytes).
__attribute__((target("avx2"))) std::uint32_t RowRgbToYCbCr16Avx2(const ColorTables& T, const std::uint8_t* src,
                                                                   std::uint8_t* dst, std::uint32_t pixels) {
  // Shuffle masks computed once from the pixel layout. An index of -1 makes the shuffle write
  // zero, so two shuffled sources can be joined with OR.
  struct Masks {
    std::int8_t fromA[3][32], fromB[3][32];  // channel bytes to 16-bit lanes
    std::int8_t lowA[32], lowB[32], highA[32], highB[32];  // (Y, Cb) and Cr bytes to 24 bytes
    Masks() {
      for (int ch = 0; ch < 3; ++ch)
        for (int half = 0; half < 2; ++half)
          for (int k = 0; k < 8; ++k) {
            // Byte at of a 24-byte group comes from a when below 8 and otherwise from b, which
            // starts 8 bytes later. Green of pixel 3 is byte 10, so it is byte 2 of b. The odd
            // output byte stays zero, which widens the value to 16 bits.
            const int at = 3 * k + ch, o = 16 * half + 2 * k;
            fromA[ch][o] = static_cast<std::int8_t>(at < 8 ? at : -1);
            fromB[ch][o] = static_cast<std::int8_t>(at >= 8 ? at - 8 : -1);
            fromA[ch][o + 1] = fromB[ch][o + 1] = -1;
          }
      for (int half = 0; half < 2; ++half)
        for (int j = 0; j < 16; ++j) {
          const int o = 16 * half + j;
          const int p = j, q = 16 + j;  // output positions of the low and the high store
          // Position p holds channel p % 3 of pixel p / 3. For p = 7 that is Cb of pixel 2, found
          // at byte 8 + 2 = 10 of the (Y, Cb) register; Cr positions are left zero here and filled
          // through lowB.
          lowA[o] = static_cast<std::int8_t>(p % 3 == 0 ? p / 3 : (p % 3 == 1 ? 8 + p / 3 : -1));
          lowB[o] = static_cast<std::int8_t>(p % 3 == 2 ? p / 3 : -1);
          highA[o] = static_cast<std::int8_t>(j >= 8 ? -1 : (q % 3 == 0 ? q / 3 : (q % 3 == 1 ? 8 + q / 3 : -1)));
          highB[o] = static_cast<std::int8_t>(j >= 8 || q % 3 != 2 ? -1 : q / 3);
        }
    }
  };
  static const Masks M;
#define FENRO_MASK(m) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m))
  const __m256i aR = FENRO_MASK(M.fromA[0]), bR = FENRO_MASK(M.fromB[0]);
  const __m256i aG = FENRO_MASK(M.fromA[1]), bG = FENRO_MASK(M.fromB[1]);
  const __m256i aB = FENRO_MASK(M.fromA[2]), bB = FENRO_MASK(M.fromB[2]);
  const __m256i lowA = FENRO_MASK(M.lowA), lowB = FENRO_MASK(M.lowB);
  const __m256i highA = FENRO_MASK(M.highA), highB = FENRO_MASK(M.highB);
#undef FENRO_MASK
  const __m256i nR = _mm256_set1_epi16(static_cast<std::int16_t>(T.fit16R.n));
  const __m256i nG = _mm256_set1_epi16(static_cast<std::int16_t>(T.fit16G.n));
  const __m256i nB = _mm256_set1_epi16(static_cast<std::int16_t>(T.fit16B.n));
  // The cast keeps the bit pattern: a K of 55741 is stored as -9795 and read as 55741 again by the
  // unsigned multiply.
  const __m256i kR = _mm256_set1_epi16(static_cast<std::int16_t>(T.fit16R.K));
  const __m256i kG = _mm256_set1_epi16(static_cast<std::int16_t>(T.fit16G.K));
  const __m256i kB = _mm256_set1_epi16(static_cast<std::int16_t>(T.fit16B.K));
  const __m256i kCb = _mm256_set1_epi16(static_cast<std::int16_t>(T.fit16Cb.K));
  const __m256i kCr = _mm256_set1_epi16(static_cast<std::int16_t>(T.fit16Cr.K));
  const __m256i eight = _mm256_set1_epi16(8), max8 = _mm256_set1_epi16(255);
  const __m256i four = _mm256_set1_epi16(4), mid = _mm256_set1_epi16(128);
  std::uint32_t x = 0;
  for (; x + 16 <= pixels; x += 16, src += 48, dst += 48) {
    // a: bytes 0..15 of each half's 24, b: bytes 8..23.
    const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(src + 24), reinterpret_cast<const __m128i*>(src));
    const __m256i b =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(src + 32), reinterpret_cast<const __m128i*>(src + 8));
    const __m256i r = _mm256_or_si256(_mm256_shuffle_epi8(a, aR), _mm256_shuffle_epi8(b, bR));
    const __m256i g = _mm256_or_si256(_mm256_shuffle_epi8(a, aG), _mm256_shuffle_epi8(b, bG));
    const __m256i bl = _mm256_or_si256(_mm256_shuffle_epi8(a, aB), _mm256_shuffle_epi8(b, bB));
    // Evaluates n * i + ((i * K) >> 16), the form FitWeight16 checked. The largest sum with the
    // rounding term is 4118, well inside a 16-bit lane.
    const __m256i yr = _mm256_add_epi16(_mm256_mullo_epi16(r, nR), _mm256_mulhi_epu16(r, kR));
    const __m256i yg = _mm256_add_epi16(_mm256_mullo_epi16(g, nG), _mm256_mulhi_epu16(g, kG));
    const __m256i yb = _mm256_add_epi16(_mm256_mullo_epi16(bl, nB), _mm256_mulhi_epu16(bl, kB));
    __m256i y = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(yg, yr), yb), eight), 4);
    y = _mm256_min_epi16(y, max8);
    // This instruction computes (d * K + 2^14) >> 15, also for negative d, which is the expression
    // FitStep16 compared with the table.
    __m256i cb = _mm256_mulhrs_epi16(_mm256_sub_epi16(bl, y), kCb);
    __m256i cr = _mm256_mulhrs_epi16(_mm256_sub_epi16(r, y), kCr);
    // Steps of 4 or less round to neutral; then the offset, and the packs clamp to 0..255.
    cb = _mm256_add_epi16(_mm256_and_si256(cb, _mm256_cmpgt_epi16(_mm256_abs_epi16(cb), four)), mid);
    cr = _mm256_add_epi16(_mm256_and_si256(cr, _mm256_cmpgt_epi16(_mm256_abs_epi16(cr), four)), mid);
    const __m256i yc = _mm256_packus_epi16(y, cb);  // each half: Y0..7, Cb0..7
    const __m256i crs = _mm256_packus_epi16(cr, cr);
    const __m256i low = _mm256_or_si256(_mm256_shuffle_epi8(yc, lowA), _mm256_shuffle_epi8(crs, lowB));
    const __m256i high = _mm256_or_si256(_mm256_shuffle_epi8(yc, highA), _mm256_shuffle_epi8(crs, highB));
    // Exactly 48 bytes, every one of them read above.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_castsi256_si128(high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24), _mm256_extracti128_si256(low, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 40), _mm256_extracti128_si256(high, 1));
  }
  return x;
}
#endif

// The page path's hot loop: table pointers held locally so that the byte stores
// do not force them to be reloaded. Works in place (src == dst).
void RowRgbToYCbCr(const ColorTables& T, const std::uint8_t* src, std::uint8_t* dst, std::uint32_t pixels) {
  const std::int32_t* const yr = T.YR;
  const std::int32_t* const yg = T.YG;
  const std::int32_t* const yb = T.YB;
  // Pointing at the middle entry lets the loop index with the signed difference itself, from -255
  // to 255.
  const std::uint8_t* const cbd = T.CbD + 255;
  const std::uint8_t* const crd = T.CrD + 255;
  std::uint32_t x = 0;
#if FENRO_TRANSFORMS_X86
  // The paths run from widest to narrowest, and each hands its remainder on. A row of 29 pixels
  // takes 16 here, 8 in the next path and 5 in the table loop. The output is the same whichever
  // path runs, because the fits are exact.
  if (T.fits16Exact && VectorPathsEnabled()) {
    x = RowRgbToYCbCr16Avx2(T, src, dst, pixels);
    src += 3 * x;
    dst += 3 * x;
  }
  if (T.fitsExact && VectorPathsEnabled()) {
    const std::uint32_t n = RowRgbToYCbCrAvx2(T, src, dst, pixels - x);
    x += n;
    src += 3 * n;
    dst += 3 * n;
  }
#endif
  for (; x < pixels; ++x, src += 3, dst += 3) {
    const int r = src[0], g = src[1], b = src[2];
    int y = (yg[g] + yr[r] + yb[b] + 8) >> 4;
    y = y > 255 ? 255 : y;  // the weights sum above 1; the sum is never negative
    const std::uint8_t cb = cbd[b - y], cr = crd[r - y];
    dst[0] = static_cast<std::uint8_t>(y);
    dst[1] = cb;
    dst[2] = cr;
  }
}

inline void YCbCrToRgb(const ColorTables& T, int y, int cb, int cr, int* rgb) {
  rgb[0] = Clamp255(y + T.CrR[cr]);
  // The two green terms are summed in sixteenths and rounded together; luma is added after the
  // shift because it is a whole number.
  rgb[1] = Clamp255(((T.CbG[cb] + T.CrG[cr] + 8) >> 4) + y);
  rgb[2] = Clamp255(y + T.CbB[cb]);
}

// Goes from YCbCr to RGB, through the gamma table to XYZ, then to Lab, after brightening
// highlights and snapping near-grey pixels to grey. Bytes come out as L, a, b with neutral at a =
// 128 and b = 96.
void YccToLab(const ColorTables& T, const std::uint8_t* gamma, const std::uint8_t* in, std::uint8_t* out) {
  int y = in[0], c1 = in[1], c2 = in[2];
  if (y >= 210) y = T.Stretch[y];
  const int a = std::abs(c1 - 128), b = std::abs(c2 - 128);
  bool neutral = false;
  // The chroma tolerance and the new luma depend on the stretched y. With y = 236 and chroma (130,
  // 127), the stretch gives 243, both distances are below 4, and the pixel becomes pure white.
  // Below 61 chroma is left as it is.
  if (y == 255) {
    neutral = a < 5 && b < 5;
  } else if (y >= 241) {
    if (a < 4 && b < 4) neutral = true, y = 255;
  } else if (y >= 231) {
    if (a < 3 && b < 3) neutral = true, y = 250;
  } else if (y >= 221) {
    if (a < 3 && b < 3) neutral = true, y = 240;
  } else if (y >= 61) {
    neutral = a < 3 && b < 3;
  }
  if (neutral) c1 = c2 = 128;
  int rgb[3];
  YCbCrToRgb(T, y, c1, c2, rgb);
  const int r = gamma[rgb[0]], g = gamma[rgb[1]], bl = gamma[rgb[2]];
  // The first row's weights sum to 65811, above 65536, so white gives 256 here and would overrun
  // the F table without the clamp.
  const int X = Clamp255(MatRow(kRgbToXyz[0], r, g, bl));
  const int Y = Clamp255(MatRow(kRgbToXyz[1], r, g, bl));
  const int Z = Clamp255(MatRow(kRgbToXyz[2], r, g, bl));
  int L = T.Lt[Y];
  int fX = T.F[X];
  const int fY = T.F[Y], fZ = T.F[Z];
  // 1544 is 96 * 16 + 8: the neutral offset in sixteenths plus half a unit for rounding.
  const int b0 = ((fY - fZ) + 1544) >> 4;
  // A b below zero cannot be stored, so part of the excess moves into the other channels. With fY
  // - fZ = -1700, b0 is -10: fX drops by 60, L rises by 5 and b is written as 0.
  if (b0 < 0) {
    fX += 6 * b0;
    L = Clamp255(L - (b0 >> 1));
  }
  const int d = fX - fY;
  out[0] = static_cast<std::uint8_t>(L);
  // Scales d by 2.9375 (3 - 1/16) in sixteenths; 2056 is 128 * 16 + 8, the neutral value plus
  // rounding.
  out[1] = static_cast<std::uint8_t>(Clamp255((3 * d - (d >> 4) + 2056) >> 4));
  out[2] = static_cast<std::uint8_t>(Clamp255(b0));
}

// Walks back from L to luminance, gets X and Z by cubing offsets from its cube root, and ends in
// RgbToYCbCr. The excess that YccToLab moves out of a negative b is not restored.
void LabToYcc(const ColorTables& T, const std::uint8_t* gamma, const std::uint8_t* in, std::uint8_t* out) {
  const int L = in[0], a = in[1], b = in[2];
  const int y = T.YL[L];
  const int fy = (T.F[y] + 8) >> 4;
  // 22282 / 65536 is about 0.34, close to 1 / 2.9375. At a = 128 the bracket is 32768, which
  // shifts to 0, so neutral adds nothing. The clamp keeps the index within C3.
  const int X = T.C3[Clamp255(fy + ((a * 22282 - 2819328) >> 16))];
  const int Z = T.C3[Clamp255(fy - (b - 96))];
  const int r = gamma[Clamp255(MatRow(kXyzToRgb[0], X, y, Z))];
  const int g = gamma[Clamp255(MatRow(kXyzToRgb[1], X, y, Z))];
  const int bl = gamma[Clamp255(MatRow(kXyzToRgb[2], X, y, Z))];
  RgbToYCbCr(T, r, g, bl, out);
}

// Writes L, H, S in that order, with hue as 256 steps around the circle. For (200, 100, 50), l =
// 125, d = 150 and sum = 250, giving s = 153 and h = 14.
void RgbToHls(const std::uint8_t* in, std::uint8_t* out) {
  const int r = in[0], g = in[1], b = in[2];
  const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const int l = (mx + mn) >> 1;
  const int d = mx - mn;
  int h = 0, s = 0;
  // Channels differing by less than 2 count as grey, with hue and saturation 0. This also keeps
  // both divisors from being zero: sum is at least d in either half of the lightness range.
  if (d >= 2) {
    int sum = mx + mn;
    if (l > 127) sum = 510 - sum;
    s = ((d * 510 / sum) + 1) >> 1;
    int hue, offset;
    if (r == mx) {
      hue = g - b, offset = 0;
    } else if (g == mx) {
      hue = b - r, offset = 1365;
    } else {
      hue = r - g, offset = 2730;
    }
    // Hue is computed on a circle of 4096 steps, where 1365 and 2730 are its thirds, then rounded
    // to 256. Red with more blue than green gives a negative value, which the mask below wraps
    // round to the top of the range.
    h = (((hue * 2048) / (3 * d)) + offset + 8) >> 4;
  }
  out[0] = static_cast<std::uint8_t>(l);
  out[1] = static_cast<std::uint8_t>(h & 0xFF);
  out[2] = static_cast<std::uint8_t>(Clamp255(s));
}

// Works in sixty-fourths of a level. The result of RgbToHls above, (125, 14, 153), gives m2 =
// 12825, m1 = 3207 and f = 84, hence (200, 99, 50); one level of green is lost to rounding.
void HlsToRgb(const std::uint8_t* in, std::uint8_t* out) {
  const int L = in[0], H = in[1], S = in[2];
  const int l = (L << 6) | 16;
  const int p = (S << 6) * l;
  // Adding p >> 8 before the shift makes this l * S / 255 without a division.
  const int q = ((p >> 8) + p) >> 14;
  // The test holds for L up to 127, where 127 * 64 + 16 = 8144, the same split between halves that
  // RgbToHls uses.
  const int m2 = ((L << 6) + 16 < 8145) ? q + l : S * 64 - q + l;
  const int m1 = 2 * l - m2;
  const int h6 = H * 6;
  const int sextant = h6 >> 8;
  int f = h6 & 255;
  // In odd sextants the middle channel falls instead of rising, so the fraction is mirrored.
  if (h6 & 256) f = 256 - f;
  const int mid = Clamp255(((((m2 - m1) * f) >> 8) + m1 + 32) >> 6);
  const int hi = Clamp255((m2 + 32) >> 6);
  const int lo = Clamp255((m1 + 32) >> 6);
  int r, g, b;
  switch (sextant) {
    case 0: r = hi, g = mid, b = lo; break;
    case 1: r = mid, g = hi, b = lo; break;
    case 2: r = lo, g = hi, b = mid; break;
    case 3: r = lo, g = mid, b = hi; break;
    case 4: r = mid, g = lo, b = hi; break;
    default: r = hi, g = lo, b = mid; break;
  }
  out[0] = static_cast<std::uint8_t>(r);
  out[1] = static_cast<std::uint8_t>(g);
  out[2] = static_cast<std::uint8_t>(b);
}

// Convert asks this before its first row; otherwise an unknown mode would reach the default branch
// of its switch and have its channels swapped.
bool KnownMode(std::uint32_t mode) { return mode <= 5 || mode == CColor::kSwap02; }

}  // namespace

struct CColor::Instance {
  ipTraits traits{};
  std::uint32_t mode = 0;
  std::uint8_t gamma[256]{};
  std::uint32_t rowsConverted = 0;
  std::uint32_t inConsumed = 0;
  std::uint64_t outSinceOpen = 0;
  std::uint32_t rowBytes = 0;
  bool traitsSet = false;
};

CColor::CColor() = default;
CColor::~CColor() = default;

// A second Open replaces the Instance, so traits and spec have to be set again. The gamma table
// starts as the identity, and the colour tables are built here rather than during the first
// Convert.
ipStatus CColor::Open() {
  Tables();
  m_bTablesBuilt = true;
  m_pInst = std::make_unique<Instance>();
  for (int i = 0; i < 256; ++i) m_pInst->gamma[i] = static_cast<std::uint8_t>(i);
  return IP_DONE;
}

ipStatus CColor::SetInputTraits(const ipTraits* pTraits) {
  if (!m_pInst || !pTraits) return IP_FATAL;
  if (pTraits->bitsPerPixel > 24 || pTraits->bitsPerPixel < 1 || pTraits->pixelsPerRow < 1) return IP_FATAL;
  // Rounds up to whole bytes, so 10 pixels of 1 bit take 2 bytes. The product is formed in 64 bits
  // so that a row too large for 32 bits is refused instead of wrapping.
  const std::uint64_t row = (static_cast<std::uint64_t>(pTraits->bitsPerPixel) * pTraits->pixelsPerRow + 7) / 8;
  if (row > 0xFFFFFFFFu) return IP_FATAL;
  m_pInst->traits = *pTraits;
  m_pInst->rowBytes = static_cast<std::uint32_t>(row);
  m_pInst->traitsSet = true;
  return IP_DONE;
}

// Reads the mode from the first word and gamma from the second as 16.16 fixed point, with 0
// meaning 2.2. The mode is stored unchecked; Convert rejects an unknown one when it has 24-bit
// data to process.
ipStatus CColor::SetSpec(const ipSpec* pSpec) {
  if (!m_pInst || !pSpec) return IP_FATAL;
  Instance& in = *m_pInst;
  in.mode = pSpec->Low(0);
  const std::uint32_t g16 = pSpec->Low(1);
  const double g = g16 == 0 ? 2.2 : g16 / 65536.0;
  double value = 1.0;
  if (in.mode == kYccToLab) value = 1.0 / g;
  else if (in.mode == kLabToYcc) value = g;
  // Resetting first means a mode without gamma does not keep the curve of an earlier SetSpec.
  for (int i = 0; i < 256; ++i) in.gamma[i] = static_cast<std::uint8_t>(i);
  if (value != 1.0) {
    const double e = 1.0 / value;
    for (int i = 0; i < 256; ++i) {
      double v = std::pow(i / 255.0, e) * 255.0 + 0.5;
      int entry = static_cast<int>(v);
      // Limits the steep start of a brightening curve to a slope of 4. With gamma 2.2, entry 1
      // would be 21 and becomes 4.
      if (e < 1.0) entry = std::min(entry, 4 * i);
      in.gamma[i] = static_cast<std::uint8_t>(Clamp255(entry));
    }
  }
  return IP_DONE;
}

ipStatus CColor::GetHeaderSize(std::uint32_t* pdwSize) {
  if (!pdwSize) return IP_FATAL;
  *pdwSize = 0;
  return IP_DONE;
}

// Input and output have the same layout, so the input traits are returned twice with both counts
// at 0.
ipStatus CColor::GetOutputTraits(std::uint32_t, std::uint32_t, std::uint32_t* pdwCount1, std::uint32_t* pdwCount2,
                                 ipTraits* pTraits1, ipTraits* pTraits2) {
  if (!m_pInst || !pdwCount1 || !pdwCount2 || !pTraits1 || !pTraits2) return IP_FATAL;
  *pdwCount1 = 0;
  *pdwCount2 = 0;
  *pTraits1 = m_pInst->traits;
  *pTraits2 = m_pInst->traits;
  return IP_OUTPUT_TRAITS;
}

// One row each way is enough for Convert to make progress.
ipStatus CColor::GetBufferSizes(std::uint32_t* pdwInput, std::uint32_t* pdwOutput) {
  if (!m_pInst || !pdwInput || !pdwOutput || !m_pInst->traitsSet) return IP_FATAL;
  *pdwInput = m_pInst->rowBytes;
  *pdwOutput = m_pInst->rowBytes;
  return IP_DONE;
}

// Converts whole rows until the input is used up. Once the pointer checks pass, the counts are
// written even when the status is IP_FATAL, so the caller can see which rows were finished.
ipStatus CColor::Convert(std::uint32_t dwInAvail, std::uint8_t* pbyIn, std::uint32_t* pdwInUsed,
                         std::uint32_t* pdwInPos, std::uint32_t dwOutAvail, std::uint8_t* pbyOut,
                         std::uint32_t* pdwOutWritten, std::uint32_t* pdwOutPos) {
  if (!m_pInst || !m_pInst->traitsSet || !pdwInUsed || !pdwInPos || !pdwOutWritten || !pdwOutPos) return IP_FATAL;
  if ((dwInAvail && !pbyIn) || (dwOutAvail && !pbyOut)) return IP_FATAL;
  Instance& st = *m_pInst;
  const ColorTables& T = Tables();
  const std::uint32_t row = st.rowBytes;
  const std::uint32_t pixels = st.traits.pixelsPerRow;
  const bool fullColour = st.traits.bitsPerPixel == 24;

  ipStatus status = IP_DONE;
  std::uint32_t used = 0, written = 0;
  if (fullColour && !KnownMode(st.mode) && dwInAvail > 0) status = IP_FATAL;
  while (status == IP_DONE && used < dwInAvail) {
    // A partial row or a full output buffer ends the call with IP_FATAL, but earlier rows stand.
    // With 300-byte rows and 700 bytes on both sides, two rows are converted, 600 bytes are
    // reported and 100 remain. Subtracting, rather than adding row to used, cannot overflow.
    if (dwInAvail - used < row || dwOutAvail - written < row) {
      status = IP_FATAL;
      break;
    }
    const std::uint8_t* src = pbyIn + used;
    std::uint8_t* dst = pbyOut + written;
    if (!fullColour) {
      std::memmove(dst, src, row);
    } else {
      switch (st.mode) {
        case kRgbToYCbCr:
          RowRgbToYCbCr(T, src, dst, pixels);
          break;
        case kYCbCrToRgb:
          for (std::uint32_t x = 0; x < pixels; ++x, src += 3, dst += 3) {
            int rgb[3];
            YCbCrToRgb(T, src[0], src[1], src[2], rgb);
            dst[0] = static_cast<std::uint8_t>(rgb[0]);
            dst[1] = static_cast<std::uint8_t>(rgb[1]);
            dst[2] = static_cast<std::uint8_t>(rgb[2]);
          }
          break;
        case kYccToLab:
          for (std::uint32_t x = 0; x < pixels; ++x, src += 3, dst += 3) {
            std::uint8_t px[3] = {src[0], src[1], src[2]};
            YccToLab(T, st.gamma, px, dst);
          }
          break;
        case kLabToYcc:
          for (std::uint32_t x = 0; x < pixels; ++x, src += 3, dst += 3) {
            std::uint8_t px[3] = {src[0], src[1], src[2]};
            LabToYcc(T, st.gamma, px, dst);
          }
          break;
        case kRgbToHls:
          for (std::uint32_t x = 0; x < pixels; ++x, src += 3, dst += 3) {
            std::uint8_t px[3] = {src[0], src[1], src[2]};
            RgbToHls(px, dst);
          }
          break;
        case kHlsToRgb:
          for (std::uint32_t x = 0; x < pixels; ++x, src += 3, dst += 3) {
            std::uint8_t px[3] = {src[0], src[1], src[2]};
            HlsToRgb(px, dst);
          }
          break;
        default:  // kSwap02
          for (std::uint32_t x = 0; x < pixels; ++x, src += 3, dst += 3) {
            // All three bytes are read before the first is written, so the swap also works in
            // place.
            const std::uint8_t b0 = src[0], b1 = src[1], b2 = src[2];
            dst[0] = b2, dst[1] = b1, dst[2] = b0;
          }
          break;
      }
    }
    used += row;
    written += row;
    ++st.rowsConverted;
  }
  // What is left (less than a row) goes to the front of the caller's buffer, once.
  if (used > 0 && used < dwInAvail) std::memmove(pbyIn, pbyIn + used, dwInAvail - used);
  st.inConsumed = used;
  st.outSinceOpen += written;
  *pdwInUsed = used;
  *pdwInPos = used;
  *pdwOutWritten = written;
  *pdwOutPos = static_cast<std::uint32_t>(st.outSinceOpen);
  return status;
}

ipStatus CColor::ReportDone() { return IP_DONE; }
ipStatus CColor::ReportFatal() { return IP_FATAL; }

ipStatus CColor::Close() {
  m_pInst.reset();
  return IP_DONE;
}

// The pointer refers to storage inside the Instance: it is null before Open and dangles after
// Close or another Open. SetSpec rewrites the same array in place.
const std::uint8_t* CColor::GammaTable() const { return m_pInst ? m_pInst->gamma : nullptr; }

}  // namespace FNIPLib
